// The files of a run in flight: prepared in order, synced side by side, put
// in place in order.
#include "batch/batch.h"

#include <algorithm>
#include <new>
#include <utility>

struct batch::file {
  prepared_file prepared;
  copy_sync sync;    // of prepared.copy, where there is one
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
      group_limit_(std::max<std::size_t>(awaiting_limit_ / 2, 1)),
      releases_(awaiting_limit_, group_limit_),
      syncs_(copies_in_flight_) {}

batch::~batch() = default;

bool batch::add(const std::string& file_name, const std::vector<std::string>& copies_seen,
                std::shared_ptr<const search_directory> directory) {
  if (failed_) return false;
  auto item = std::make_unique<file>();
  item->name = file_name;
  const auto prepare = [&] {
    try {
      item->prepared = prepare_file(file_name, unix_to_dos_, copies_seen, *directory, buffers_);
    } catch (const std::bad_alloc&) {
      // Whatever was made for this file went as the stack unwound.
      item->prepared = prepared_file(out_of_memory(file_name));
    }
  };
  prepare();
  // Fewer descriptors, less memory, space or inodes than the files in
  // flight need (a limit was lowered, the disk is nearly full): the run
  // settles those, which puts them in place and lets their old files go,
  // and goes on one file at a time. Only a file that cannot be converted
  // even alone fails. Whether anything was in flight is not asked: a
  // releasing thread may have held what the file lacked and let it go since.
  if (short_of_what_the_run_holds(item->prepared.result)) {
    copies_in_flight_ = 1;
    while (!failed_ && !in_flight_.empty()) settle_first();
    if (!failed_) end_if_any(settle_directories());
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
  added.sync.copy = added.prepared.copy.get();
  in_flight_.push_back(std::move(item));
  if (added.prepared.copy) submit(added);
  // A file that failed ends the run once the files before it are settled;
  // no later file is read meanwhile.
  const bool ends_the_run = added.prepared.result.outcome == file_result::failed;
  // Whatever is done at the front is settled now, so that a refusal is
  // reported soon; beyond that only as far as the bound asks.
  while (!failed_ && !in_flight_.empty()) {
    const file& first = *in_flight_.front();
    const bool done = !first.prepared.copy || syncs_.synced(first.sync);
    if (!done && !ends_the_run && in_flight_.size() < copies_in_flight_) break;
    settle_first();
  }
  return !failed_;
}

bool batch::finish() {
  while (!failed_ && !in_flight_.empty()) settle_first();
  if (!failed_) end_if_any(settle_directories());
  return !failed_ && !refused_;
}

void batch::submit(file& item) {
  if (!syncs_.syncing_together() || !syncs_with_others(*item.prepared.copy))
    return syncs_.enqueue({&item.sync});
  if (!group_.empty() && !same_directory(*group_.front()->copy, *item.prepared.copy)) send_group();
  group_.push_back(&item.sync);
  // Half the copies in flight: one group is synced while the next gathers.
  if (group_.size() >= std::max<std::size_t>(copies_in_flight_ / 2, 1)) send_group();
}

void batch::send_group() {
  if (group_.empty()) return;
  syncs_.enqueue(std::exchange(group_, {}));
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
  if (std::find(group_.begin(), group_.end(), &item->sync) != group_.end()) send_group();
  syncs_.wait_until_synced(item->sync);
  if (item->sync.out_of_memory) return end_run(out_of_memory(item->name));
  if (item->sync.result.outcome != file_result::converted) return end_run(item->sync.result);
  // The renames of one directory share its sync; it is due when the run
  // moves on to another directory, and at the end.
  if (!in_place_.empty() && !same_directory(*in_place_.back(), *item->prepared.copy))
    if (end_if_any(sync_last_directory())) return;
  // The sync of the last group's removed names went on while this file was
  // made; a failure of it ends the run before this file takes its place.
  if (end_if_any(releases_.removal_failures())) return;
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
  if (in_place_.size() >= group_limit_) end_if_any(sync_last_directory());
}

std::vector<file_result> batch::sync_last_directory() {
  if (in_place_.empty()) return {};
  std::vector<replacement_ptr> committed = std::move(in_place_);
  in_place_.clear();
  std::vector<file_result> failures = sync_renames(committed);
  releases_.hand_over(std::move(committed), failures.empty());
  return failures;
}

std::vector<file_result> batch::settle_directories() {
  std::vector<file_result> failures = sync_last_directory();
  std::vector<file_result> released = releases_.wait();
  failures.insert(failures.end(), released.begin(), released.end());
  return failures;
}

bool batch::end_if_any(std::vector<file_result> failures) {
  if (failures.empty()) return false;
  const file_result last = std::move(failures.back());
  failures.pop_back();
  for (const file_result& earlier : failures) report_(earlier);
  end_run(last);
  return true;
}

void batch::end_run(const file_result& failure) {
  failed_ = true;
  // The files before this one stay converted, and are made durable.
  for (const file_result& directory : settle_directories()) report_(directory);
  report_(failure);
  // Later files are left as they were: their copies go, once no syncer
  // works on them.
  group_.clear();
  syncs_.drop_waiting();
  in_flight_.clear();
}
