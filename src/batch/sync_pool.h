// Copies made durable on threads of their own, several at once, while the
// run reads and converts the next files; small copies of one directory
// together, by one sync of their file system, until that proves slow or
// impossible.
#ifndef EOLCONV_SYNC_POOL_H_
#define EOLCONV_SYNC_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "file/convert.h"

// One copy's sync, as the pool and its owner see it.
struct copy_sync {
  replacement* copy = nullptr;
  bool synced = false;  // under the pool's lock
  file_result result;
  bool out_of_memory = false;  // told by the owner, which names the file
};

class sync_pool {
 public:
  explicit sync_pool(std::size_t most_syncers);
  // Every sync under way ends first; jobs not yet taken are dropped.
  ~sync_pool();
  sync_pool(const sync_pool&) = delete;
  sync_pool& operator=(const sync_pool&) = delete;

  // Whether small copies are still synced together: off once the system
  // cannot sync a file system, or once such a sync took so long that other
  // programs' unwritten data must be behind it.
  bool syncing_together();
  // Syncs the copies of `job` (one copy, or small copies of one directory)
  // on a thread of the pool, or here where no thread can be had.
  void enqueue(std::vector<copy_sync*> job);
  bool synced(const copy_sync& item);
  void wait_until_synced(const copy_sync& item);
  // Drops the jobs no thread has taken, and waits until no sync is under
  // way: every copy not yet synced may then go.
  void drop_waiting();

 private:
  void sync_job(const std::vector<copy_sync*>& job);
  void sync_loop();

  std::size_t most_syncers_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable synced_;
  std::deque<std::vector<copy_sync*>> to_sync_;  // not yet taken by a syncer
  bool syncing_together_ = true;
  std::vector<std::thread> syncers_;
  std::size_t idle_syncers_ = 0;
  std::size_t jobs_under_way_ = 0;
  bool stopping_ = false;
};

#endif  // EOLCONV_SYNC_POOL_H_
