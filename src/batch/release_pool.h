// Old files let go once the renames that replaced them are durable, on
// threads of their own: the names they waited under removed and that
// removal synced, then the files closed, shared among the threads. Closing
// a file frees its blocks, the costliest step of a small file (on a file
// system mounted with discard, each waits for the disk; several such waits
// overlap), and nothing after it waits for that. Until the renames are on
// the disk, the disk may still name the old files, so they are held open.
// The removal's sync runs while the next files are read and converted, and
// its outcome is asked before the next file is put in place.
#ifndef EOLCONV_RELEASE_POOL_H_
#define EOLCONV_RELEASE_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "file/convert.h"

class release_pool {
 public:
  // At most `awaiting_limit` old files held open, with `group_limit` more
  // gathering meanwhile.
  release_pool(std::size_t awaiting_limit, std::size_t group_limit);
  // Every old file handed over is released first.
  ~release_pool();
  release_pool(const release_pool&) = delete;
  release_pool& operator=(const release_pool&) = delete;

  // Takes the files put in place in one directory, in order, whose renames
  // were synced (`renames_synced`) or not; waits while the old files held
  // open would pass the bound. Where no thread can be had, releases them
  // here and now.
  void hand_over(std::vector<replacement_ptr> committed, bool renames_synced);
  // The failures met since the last call, in order, once the old names of
  // every group handed over are removed and that removal synced: what the
  // run must know before it puts another file in place.
  std::vector<file_result> removal_failures();
  // The failures met since the last call, in order, once every file handed
  // over is released.
  std::vector<file_result> wait();

  // Measured with bench/run over 10,000 small files on ext4 mounted with
  // discard: with one thread closing the old files, the run waited 0.5 to
  // 0.8 s for it; with four, under 0.1 s.
  static constexpr std::size_t most_releasers = 4;

 private:
  struct release {
    std::vector<replacement_ptr> files;
    bool renames_synced;
    bool names_removed;  // a share of a group: only the closing is left
  };
  bool record(file_result failure);
  bool record(std::vector<file_result> failures);
  std::vector<file_result> take_failures();
  void release_loop();
  void share_closing(release& group, std::size_t releasers);

  std::size_t awaiting_limit_;
  std::size_t group_limit_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable released_;
  std::deque<release> releases_;
  std::size_t files_releasing_ = 0;
  std::size_t removals_pending_ = 0;  // groups whose old names are not yet removed
  std::vector<file_result> failures_;
  bool memory_ran_out_ = false;
  bool stopping_ = false;
  std::vector<std::thread> releasers_;  // started by the owner's thread only
};

#endif  // EOLCONV_RELEASE_POOL_H_
