#include "release_pool.h"

#include <algorithm>
#include <new>
#include <utility>

#include "quiet_threads.h"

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

void release_pool::hand_over(std::vector<replacement_ptr> committed) {
  const std::size_t count = committed.size();
  std::unique_lock lock(mutex_);
  while (releasers_.size() < std::min(most_releasers, count) &&
         start_another(releasers_, [this] { release_loop(); })) {
  }
  if (releasers_.empty()) {
    lock.unlock();
    file_result result = release_old_files(committed);
    committed.clear();
    lock.lock();
    if (failure_.outcome == file_result::converted) failure_ = std::move(result);
    return;
  }
  // The old files held open, with the next group gathering meanwhile, stay
  // within the bound (each holds two descriptors and, while it waits under
  // a temporary name, a place in the record a termination signal goes by).
  released_.wait(lock, [&] {
    return files_releasing_ == 0 || files_releasing_ + count + group_limit_ <= awaiting_limit_;
  });
  files_releasing_ += count;
  releases_.push_back({std::move(committed), false});
  lock.unlock();
  work_.notify_one();
}

file_result release_pool::take_failure() {
  const std::lock_guard lock(mutex_);
  return std::exchange(failure_, {});
}

file_result release_pool::wait() {
  std::unique_lock lock(mutex_);
  released_.wait(lock, [this] { return files_releasing_ == 0; });
  return std::exchange(failure_, {});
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
    if (!job.shared) share_closing(job, releasers);
    file_result result = release_old_files(job.files);
    const std::size_t count = job.files.size();
    job.files.clear();  // their descriptors closed before the count drops
    lock.lock();
    files_releasing_ -= count;
    if (failure_.outcome == file_result::converted) failure_ = std::move(result);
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
      others.push_back({{}, true});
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
