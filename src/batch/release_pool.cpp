#include "batch/release_pool.h"

#include <algorithm>
#include <new>
#include <utility>

#include "batch/quiet_threads.h"

release_pool::release_pool(std::size_t awaiting_limit, std::size_t group_limit)
    : awaiting_limit_(awaiting_limit), group_limit_(group_limit) {
  releasers_.reserve(most_releasers);
}

release_pool::~release_pool() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& releaser : releasers_) releaser.join();
}

void release_pool::hand_over(std::vector<replacement_ptr> committed, bool renames_synced) {
  const std::size_t count = committed.size();
  std::unique_lock lock(mutex_);
  while (releasers_.size() < std::min(most_releasers, count) &&
         start_another(releasers_, [this] { release_loop(); })) {
  }
  if (releasers_.empty()) {
    lock.unlock();
    std::vector<file_result> failures = remove_old_names(committed, renames_synced);
    if (file_result closed = release_old_files(committed); closed.outcome != file_result::converted)
      failures.push_back(std::move(closed));
    committed.clear();
    lock.lock();
    if (!record(std::move(failures))) throw std::bad_alloc();
    return;
  }
  // The old files held open, with the next group gathering meanwhile, stay
  // within the bound (each holds two descriptors and, while it waits under
  // a temporary name, a place in the record a termination signal goes by).
  released_.wait(lock, [&] {
    return files_releasing_ == 0 || files_releasing_ + count + group_limit_ <= awaiting_limit_;
  });
  files_releasing_ += count;
  ++removals_pending_;
  releases_.push_back({std::move(committed), renames_synced, false});
  lock.unlock();
  work_.notify_one();
}

std::vector<file_result> release_pool::removal_failures() {
  std::unique_lock lock(mutex_);
  released_.wait(lock, [this] { return removals_pending_ == 0; });
  return take_failures();
}

std::vector<file_result> release_pool::wait() {
  std::unique_lock lock(mutex_);
  released_.wait(lock, [this] { return files_releasing_ == 0; });
  return take_failures();
}

// Under the lock; false where the record could not grow.
bool release_pool::record(file_result failure) {
  try {
    failures_.push_back(std::move(failure));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool release_pool::record(std::vector<file_result> failures) {
  bool kept = true;
  for (file_result& failure : failures) kept &= record(std::move(failure));
  return kept;
}

// Under the lock. A failure whose line could not be made on a releasing
// thread is told on the owner's, as the memory it lacked.
std::vector<file_result> release_pool::take_failures() {
  if (std::exchange(memory_ran_out_, false)) throw std::bad_alloc();
  return std::exchange(failures_, {});
}

void release_pool::release_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !releases_.empty(); });
    if (releases_.empty()) return;  // stopping, with nothing left to release
    release job = std::move(releases_.front());
    releases_.pop_front();
    const std::size_t releasers = releasers_.size();
    lock.unlock();
    if (!job.names_removed) {
      std::vector<file_result> removal;
      bool out_of_memory = false;
      try {
        removal = remove_old_names(job.files, job.renames_synced);
      } catch (const std::bad_alloc&) {
        out_of_memory = true;  // the lines of a failure could not be made
      }
      lock.lock();
      memory_ran_out_ |= out_of_memory || !record(std::move(removal));
      --removals_pending_;
      released_.notify_all();
      lock.unlock();
      share_closing(job, releasers);
    }
    file_result closed = release_old_files(job.files);
    const std::size_t count = job.files.size();
    job.files.clear();  // their descriptors closed before the count drops
    lock.lock();
    files_releasing_ -= count;
    if (closed.outcome != file_result::converted) memory_ran_out_ |= !record(std::move(closed));
    released_.notify_all();
  }
}

// Leaves this thread its share of the group's old files to close, and
// hands the others theirs, one for each of `releasers`.
void release_pool::share_closing(release& group, std::size_t releasers) {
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
  work_.notify_all();
}
