// Old files let go once the renames that replaced them, and the removal of
// the names they waited under, are durable: closed on threads of their own,
// shared among them. Closing a file frees its blocks, the costliest step of
// a small file (on a file system mounted with discard, each waits for the
// disk; several such waits overlap), and nothing after it waits for that.
#ifndef EOLCONV_RELEASE_POOL_H_
#define EOLCONV_RELEASE_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "convert.h"

class release_pool {
 public:
  // At most `awaiting_limit` old files held open, with `group_limit` more
  // gathering meanwhile.
  release_pool(std::size_t awaiting_limit, std::size_t group_limit);
  // Every old file handed over is released first.
  ~release_pool();
  release_pool(const release_pool&) = delete;
  release_pool& operator=(const release_pool&) = delete;

  // Takes the files put in place in one directory, in order, whose old
  // names are gone (remove_old_names); waits while the old files held open
  // would pass the bound. Where no thread can be had, releases them here
  // and now.
  void hand_over(std::vector<replacement_ptr> committed);
  // The first failure of a release since the last call, or converted.
  file_result take_failure();
  // The same, once every file handed over is released.
  file_result wait();

  // Measured with bench/run over 10,000 small files on ext4 mounted with
  // discard: with one thread closing the old files, the run waited 0.5 to
  // 0.8 s for it; with four, under 0.1 s.
  static constexpr std::size_t most_releasers = 4;

 private:
  struct release {
    std::vector<replacement_ptr> files;
    bool shared = false;  // a share of a group: split no further
  };
  void release_loop();
  void share_closing(release& group, std::size_t releasers);

  std::size_t awaiting_limit_;
  std::size_t group_limit_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable released_;
  std::deque<release> releases_;
  std::size_t files_releasing_ = 0;
  file_result failure_;
  bool stopping_ = false;
  std::vector<std::thread> releasers_;  // started by the owner's thread only
};

#endif  // EOLCONV_RELEASE_POOL_H_
