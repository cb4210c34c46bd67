// The files of a run in flight: prepared in order, synced side by side, put
// in place in order.
#include "batch.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>
#include <utility>

#include "quiet_threads.h"

struct batch::file {
  prepared_file prepared;
  enum { waiting, syncing, synced } state = waiting;  // under mutex_
  file_result sync_result;
  bool sync_out_of_memory = false;
  std::string name;  // for a failure that only this thread can name
};

batch::batch(bool unix_to_dos, std::function<void(const file_result&)> report,
             std::size_t copies_in_flight)
    : batch(unix_to_dos, std::move(report), copies_in_flight, descriptors_that_fit()) {}

batch::batch(bool unix_to_dos, std::function<void(const file_result&)> report,
             std::size_t copies_in_flight, descriptor_budget budget)
    : unix_to_dos_(unix_to_dos),
      report_(std::move(report)),
      copies_in_flight_(std::clamp<std::size_t>(copies_in_flight, 1, budget.copies_in_flight)),
      awaiting_limit_(budget.awaiting_directory_sync),
      // Half of them, so that one group is put in place while the one
      // before is being released.
      group_limit_(std::max<std::size_t>(awaiting_limit_ / 2, 1)) {
  // Room for every syncer and releaser now, so that a thread once started
  // is never lost to a failed allocation.
  syncers_.reserve(copies_in_flight_);
  releasers_.reserve(most_releasers);
}

batch::~batch() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    releaser_stopping_ = true;
  }
  work_.notify_all();
  release_work_.notify_all();
  // Every sync under way ends before the copies go (with in_flight_), and
  // every old file handed over is released.
  for (std::thread& syncer : syncers_) syncer.join();
  for (std::thread& releaser : releasers_) releaser.join();
}

bool batch::add(const std::string& file_name,
                const std::vector<std::string>& copies_seen,
                std::shared_ptr<const search_directory> directory) {
  if (failed_) return false;
  auto item = std::make_unique<file>();
  item->name = file_name;
  const auto prepare = [&] {
    try {
      item->prepared = prepare_file(file_name, unix_to_dos_, copies_seen, directory.get());
    } catch (const std::bad_alloc&) {
      // Whatever was made for this file went as the stack unwound.
      item->prepared = prepared_file(out_of_memory(file_name));
    }
  };
  prepare();
  // Fewer descriptors than the files in flight need (the limit was lowered,
  // or something else holds many): the run settles those, and goes on one
  // file at a time. Only a file that cannot be converted even alone fails.
  // Whether anything was in flight is not asked: a releasing thread may
  // have held the descriptors the open lacked and let them go since.
  if (out_of_descriptors(item->prepared.result)) {
    copies_in_flight_ = 1;
    while (!failed_ && !in_flight_.empty()) settle_first();
    if (!failed_)
      if (const file_result result = settle_directories();
          result.outcome != file_result::converted)
        end_run(result);
    if (failed_) return false;
    prepare();
  }
  return take(std::move(item));
}

bool batch::tell(const file_result& outcome) {
  if (failed_) return false;
  auto item = std::make_unique<file>();
  item->prepared = prepared_file(outcome);
  return take(std::move(item));
}

bool batch::take(std::unique_ptr<file> item) {
  file& added = *item;
  in_flight_.push_back(std::move(item));
  if (added.prepared.copy) submit(added);
  // A file that failed ends the run once the files before it are settled;
  // no later file is read meanwhile.
  const bool ends_the_run = added.prepared.result.outcome == file_result::failed;
  // Whatever is done at the front is settled now, so that a refusal is
  // reported soon; beyond that only as far as the bound asks.
  while (!failed_ && !in_flight_.empty()) {
    const file& first = *in_flight_.front();
    bool done = !first.prepared.copy;
    if (!done) {
      const std::lock_guard lock(mutex_);
      done = first.state == file::synced;
    }
    if (!done && !ends_the_run && in_flight_.size() < copies_in_flight_) break;
    settle_first();
  }
  return !failed_;
}

bool batch::finish() {
  while (!failed_ && !in_flight_.empty()) settle_first();
  if (!failed_)
    if (const file_result result = settle_directories();
        result.outcome != file_result::converted)
      end_run(result);
  return !failed_ && !refused_;
}

void batch::submit(file& item) {
  bool together;
  {
    const std::lock_guard lock(mutex_);
    together = syncing_together_;
  }
  if (!together || !syncs_with_others(*item.prepared.copy)) return enqueue({&item});
  if (!group_.empty() && !same_directory(*group_.front()->prepared.copy, *item.prepared.copy))
    send_group();
  group_.push_back(&item);
  // Half the copies in flight: one group is synced while the next gathers.
  if (group_.size() >= std::max<std::size_t>(copies_in_flight_ / 2, 1)) send_group();
}

void batch::send_group() {
  if (group_.empty()) return;
  enqueue(std::exchange(group_, {}));
}

void batch::enqueue(std::vector<file*> job) {
  {
    std::unique_lock lock(mutex_);
    if (to_sync_.size() + 1 > idle_syncers_ && syncers_.size() < copies_in_flight_) {
      try {
        syncers_.push_back(start_quiet_thread([this] { sync_loop(); }));
      } catch (const std::system_error&) {
        // No thread to be had (the memory or the thread limit): with none at
        // all, this run syncs its copies itself.
        if (syncers_.empty()) {
          for (file* item : job) item->state = file::syncing;
          lock.unlock();
          sync_job(job);
          return;
        }
      }
    }
    to_sync_.push_back(std::move(job));
  }
  work_.notify_one();
}

// Syncs the copies of `job`, taken by this thread (state syncing), and
// marks them synced.
void batch::sync_job(const std::vector<file*>& job) {
  std::vector<file_result> results;
  bool out_of_memory = false;
  try {
    std::vector<replacement*> copies;
    for (file* item : job) copies.push_back(item->prepared.copy.get());
    const auto start = std::chrono::steady_clock::now();
    bool synced_together = false;
    results = sync_copies(copies, synced_together);
    if (job.size() > 1) {
      // Small copies take a few milliseconds together; far longer means the
      // file system had much else to write, which every later sync of it
      // would wait for too.
      const bool slow =
          std::chrono::steady_clock::now() - start > std::chrono::milliseconds(200);
      if (!synced_together || slow) {
        const std::lock_guard lock(mutex_);
        syncing_together_ = false;
      }
    }
  } catch (const std::bad_alloc&) {
    // Told on the main thread, which names the file; the copies are not
    // synced again.
    out_of_memory = true;
  }
  const std::lock_guard lock(mutex_);
  for (std::size_t n = 0; n < job.size(); ++n) {
    if (out_of_memory)
      job[n]->sync_out_of_memory = true;
    else
      job[n]->sync_result = std::move(results[n]);
    job[n]->state = file::synced;
  }
  synced_.notify_all();
}

void batch::sync_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_syncers_;
    work_.wait(lock, [this] { return stopping_ || !to_sync_.empty(); });
    --idle_syncers_;
    if (stopping_) return;
    const std::vector<file*> job = std::move(to_sync_.front());
    to_sync_.pop_front();
    for (file* item : job) item->state = file::syncing;
    lock.unlock();
    sync_job(job);
    lock.lock();
  }
}

void batch::settle_first() {
  const std::unique_ptr<file> item = std::move(in_flight_.front());
  in_flight_.pop_front();
  if (!item->prepared.copy) {
    const file_result& result = item->prepared.result;
    if (result.outcome == file_result::refused) {
      report_(result);
      refused_ = true;
    } else if (result.outcome == file_result::failed) {
      end_run(result);
    }
    return;
  }
  // Copies still gathered are sent now: this one waits for its sync.
  if (std::find(group_.begin(), group_.end(), item.get()) != group_.end()) send_group();
  {
    std::unique_lock lock(mutex_);
    synced_.wait(lock, [&] { return item->state == file::synced; });
  }
  if (item->sync_out_of_memory) return end_run(out_of_memory(item->name));
  if (item->sync_result.outcome != file_result::converted)
    return end_run(item->sync_result);
  // The renames of one directory share its sync; it is due when the run
  // moves on to another directory, and at the end.
  if (!in_place_.empty() && !same_directory(*in_place_.back(), *item->prepared.copy))
    if (const file_result result = sync_last_directory();
        result.outcome != file_result::converted)
      return end_run(result);
  const file_result result = commit_copy(*item->prepared.copy);
  if (result.outcome == file_result::refused) {  // changed meanwhile: left as it is
    report_(result);
    refused_ = true;
    return;
  }
  // A copy whose rename failed never took the file's place: it has no
  // directory sync to wait for, and no line may call it converted.
  if (in_place(*item->prepared.copy)) in_place_.push_back(std::move(item->prepared.copy));
  if (result.outcome != file_result::converted) return end_run(result);
  // Each file in place holds its old file open until the directory's sync:
  // past the bound, the directory is synced now.
  if (in_place_.size() >= group_limit_)
    if (const file_result synced = sync_last_directory();
        synced.outcome != file_result::converted)
      end_run(synced);
}

file_result batch::sync_last_directory() {
  if (in_place_.empty()) {
    const std::lock_guard lock(mutex_);
    return std::exchange(release_failure_, {});
  }
  std::vector<replacement_ptr> committed = std::move(in_place_);
  in_place_.clear();
  file_result result = sync_renames(committed);
  const bool synced = result.outcome == file_result::converted;
  hand_over(std::move(committed), synced);
  if (synced) {
    const std::lock_guard lock(mutex_);
    result = std::exchange(release_failure_, {});
  }
  return result;
}

void batch::hand_over(std::vector<replacement_ptr> committed, bool synced) {
  const std::size_t count = committed.size();
  std::unique_lock lock(mutex_);
  while (releasers_.size() < std::min(most_releasers, count)) {
    try {
      releasers_.push_back(start_quiet_thread([this] { release_loop(); }));
    } catch (const std::system_error&) {
      break;
    }
  }
  if (releasers_.empty()) {
    // No thread to be had: the old files are released here and now.
    lock.unlock();
    file_result result = remove_old_names(committed, synced);
    if (file_result closed = release_old_files(committed);
        result.outcome == file_result::converted)
      result = std::move(closed);
    committed.clear();
    lock.lock();
    if (release_failure_.outcome == file_result::converted)
      release_failure_ = std::move(result);
    return;
  }
  // The old files held open, with the next group gathering meanwhile, stay
  // within the bound (each holds two descriptors and, while it waits under
  // a temporary name, a place in the record a termination signal goes by).
  released_.wait(lock, [&] {
    return files_releasing_ == 0 || files_releasing_ + count + group_limit_ <= awaiting_limit_;
  });
  files_releasing_ += count;
  releases_.push_back({std::move(committed), synced, false});
  lock.unlock();
  release_work_.notify_one();
}

void batch::release_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    release_work_.wait(lock, [this] { return releaser_stopping_ || !releases_.empty(); });
    if (releases_.empty()) return;  // stopping, with nothing left to release
    release job = std::move(releases_.front());
    releases_.pop_front();
    const std::size_t releasers = releasers_.size();
    lock.unlock();
    file_result result;
    if (!job.names_removed) {
      result = remove_old_names(job.files, job.renames_synced);
      share_closing(job, releasers);
    }
    if (file_result closed = release_old_files(job.files);
        result.outcome == file_result::converted)
      result = std::move(closed);
    const std::size_t count = job.files.size();
    job.files.clear();  // their descriptors closed before the count drops
    lock.lock();
    files_releasing_ -= count;
    if (release_failure_.outcome == file_result::converted)
      release_failure_ = std::move(result);
    released_.notify_all();
  }
}

// Leaves this thread its share of the group's old files to close, and
// hands the others theirs, one for each of `releasers`.
void batch::share_closing(release& group, std::size_t releasers) {
  const std::size_t shares = std::min(releasers, group.files.size());
  if (shares < 2) return;
  const std::size_t each = (group.files.size() + shares - 1) / shares;
  std::vector<release> others;
  try {
    others.reserve(shares - 1);
    for (std::size_t first = each; first < group.files.size(); first += each) {
      others.push_back({{}, group.renames_synced, true});
      others.back().files.reserve(each);
    }
  } catch (const std::bad_alloc&) {
    return;  // this thread closes them all
  }
  // Nothing below allocates but the queue; what it cannot take goes back
  // to the group, within the room it had.
  for (std::size_t n = each; n < group.files.size(); ++n)
    others[n / each - 1].files.push_back(std::move(group.files[n]));
  group.files.resize(each);
  {
    const std::lock_guard lock(mutex_);
    std::size_t queued = 0;
    try {
      for (; queued < others.size(); ++queued) releases_.push_back(std::move(others[queued]));
    } catch (const std::bad_alloc&) {
      for (std::size_t n = queued; n < others.size(); ++n)
        for (replacement_ptr& file : others[n].files) group.files.push_back(std::move(file));
    }
  }
  release_work_.notify_all();
}

file_result batch::settle_directories() {
  file_result result = sync_last_directory();
  if (result.outcome == file_result::converted) result = wait_for_releases();
  return result;
}

file_result batch::wait_for_releases() {
  std::unique_lock lock(mutex_);
  released_.wait(lock, [this] { return files_releasing_ == 0; });
  return std::exchange(release_failure_, {});
}

void batch::end_run(const file_result& failure) {
  failed_ = true;
  // The files before this one stay converted, and are made durable.
  if (const file_result directory = settle_directories();
      directory.outcome != file_result::converted)
    report_(directory);
  report_(failure);
  // Later files are left as they were: their copies go, once no syncer
  // works on them.
  {
    std::unique_lock lock(mutex_);
    to_sync_.clear();
    group_.clear();
    synced_.wait(lock, [this] {
      for (const auto& item : in_flight_)
        if (item->prepared.copy && item->state == file::syncing) return false;
      return true;
    });
  }
  in_flight_.clear();
}
