#include "batch/sync_pool.h"

#include <chrono>
#include <new>
#include <utility>

#include "batch/quiet_threads.h"
#include "batch/tuning.h"

sync_pool::sync_pool(std::size_t most_syncers) : most_syncers_(most_syncers) {
  syncers_.reserve(most_syncers_);
}

sync_pool::~sync_pool() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& syncer : syncers_) syncer.join();
}

bool sync_pool::syncing_together() {
  const std::lock_guard lock(mutex_);
  return syncing_together_;
}

void sync_pool::enqueue(std::vector<copy_sync*> job) {
  {
    std::unique_lock lock(mutex_);
    if (to_sync_.size() + 1 > idle_syncers_ && syncers_.size() < most_syncers_ &&
        !start_another(syncers_, [this] { sync_loop(); }) && syncers_.empty()) {
      lock.unlock();
      sync_job(job);
      return;
    }
    to_sync_.push_back(std::move(job));
  }
  work_.notify_one();
}

bool sync_pool::synced(const copy_sync& item) {
  const std::lock_guard lock(mutex_);
  return item.synced;
}

void sync_pool::wait_until_synced(const copy_sync& item) {
  std::unique_lock lock(mutex_);
  synced_.wait(lock, [&] { return item.synced; });
}

void sync_pool::drop_waiting() {
  std::unique_lock lock(mutex_);
  to_sync_.clear();
  synced_.wait(lock, [this] { return jobs_under_way_ == 0; });
}

// Syncs the copies of `job`, taken by this thread, and
// marks them synced.
void sync_pool::sync_job(const std::vector<copy_sync*>& job) {
  std::vector<file_result> results;
  bool out_of_memory = false;
  try {
    std::vector<replacement*> copies;
    copies.reserve(job.size());
    for (const copy_sync* item : job) copies.push_back(item->copy);
    const auto start = std::chrono::steady_clock::now();
    bool synced_together = false;
    results = sync_copies(copies, synced_together);
    if (job.size() > 1) {
      // Small copies take a few milliseconds together; far longer means the
      // file system had much else to write, which every later sync of it
      // would wait for too.
      const bool slow = std::chrono::steady_clock::now() - start > tuning::slow_group_sync;
      if (!synced_together || slow) {
        const std::lock_guard lock(mutex_);
        syncing_together_ = false;
      }
    }
  } catch (const std::bad_alloc&) {
    // Told by the owner, which names the file; the copies are not synced
    // again.
    out_of_memory = true;
  }
  const std::lock_guard lock(mutex_);
  for (std::size_t n = 0; n < job.size(); ++n) {
    if (out_of_memory)
      job[n]->out_of_memory = true;
    else
      job[n]->result = std::move(results[n]);
    job[n]->synced = true;
  }
  synced_.notify_all();
}

void sync_pool::sync_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_syncers_;
    work_.wait(lock, [this] { return stopping_ || !to_sync_.empty(); });
    --idle_syncers_;
    if (stopping_) return;
    const std::vector<copy_sync*> job = std::move(to_sync_.front());
    to_sync_.pop_front();
    ++jobs_under_way_;
    lock.unlock();
    sync_job(job);
    lock.lock();
    --jobs_under_way_;
    synced_.notify_all();
  }
}
