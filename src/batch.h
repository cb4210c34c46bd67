// The files of a run, converted in the order they were found, with the syncs
// of several copies under way at once: while one copy is being synced, the
// next files are read and converted, and the file system can commit the
// syncs of several files together.
#ifndef EOLCONV_BATCH_H_
#define EOLCONV_BATCH_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "convert.h"

// The outcome of every file, in order: what a sequential run would have
// seen. Files before a failed one are in place and durable; the failed one
// and every later one are left as they were, and their copies removed.
class batch {
 public:
  // `report` gets every file that was not converted, in order.
  batch(bool unix_to_dos, std::function<void(const file_result&)> report,
        std::size_t copies_in_flight = default_copies_in_flight);
  ~batch();
  batch(const batch&) = delete;
  batch& operator=(const batch&) = delete;

  // Takes the next file; false once the run has to end (a file failed).
  bool add(const std::string& file_name, const std::vector<std::string>& copies_seen,
           std::shared_ptr<const search_directory> directory = nullptr);

  // Ends the run with `failure` in its place after the files added so far.
  bool end_with(const file_result& failure);

  // Puts every file still in flight in its place and syncs the directories;
  // true when every file was converted.
  bool finish();

  // Measured with bench/run: 16 syncs under way at once take a small file
  // in about a fifth of the time of one after another.
  static constexpr std::size_t default_copies_in_flight = most_copies_in_flight;

 private:
  // The limit on open files is looked at once, here.
  batch(bool unix_to_dos, std::function<void(const file_result&)> report,
        std::size_t copies_in_flight, descriptor_budget budget);
  struct file;
  bool take(std::unique_ptr<file> item);
  void settle_first();
  void end_run(const file_result& failure);
  void submit(file& item);
  void sync_loop();
  file_result sync_last_directory();
  void hand_over(std::vector<replacement_ptr> committed, bool synced);
  void release_loop();
  file_result wait_for_releases();
  file_result settle_directories();  // both of the above
  bool releasing();

  bool unix_to_dos_;
  std::function<void(const file_result&)> report_;
  std::size_t copies_in_flight_;
  std::deque<std::unique_ptr<file>> in_flight_;
  // The files put in place since their directory was last synced, in
  // order, holding their old files until it is. With those the releaser
  // still holds, at most awaiting_limit_ old files are open.
  std::vector<replacement_ptr> in_place_;
  std::size_t awaiting_limit_;
  std::size_t group_limit_;  // files in place before their directory's sync
  bool failed_ = false;
  bool refused_ = false;

  // The syncs, on threads of their own.
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable synced_;
  std::deque<file*> to_sync_;  // not yet taken by a syncer
  std::vector<std::thread> syncers_;
  std::size_t idle_syncers_ = 0;
  bool stopping_ = false;

  // Once a directory's renames are synced, the names the old files waited
  // under are removed, that removal synced, and the old files closed, on a
  // thread of its own: closing a file frees its blocks, the costliest step
  // of a small file, and nothing after it waits for that.
  struct release {
    std::vector<replacement_ptr> files;
    bool renames_synced;
  };
  std::deque<release> releases_;  // under mutex_, like the rest below
  std::size_t files_releasing_ = 0;
  file_result release_failure_;
  bool releaser_started_ = false;
  bool releaser_stopping_ = false;
  std::condition_variable release_work_;
  std::condition_variable released_;
  std::thread releaser_;
};

#endif  // EOLCONV_BATCH_H_
