// The files of a run, converted in the order they were found, with the syncs
// of several copies under way at once: while copies are being synced, the
// next files are read and converted, and small copies of one directory are
// made durable together by one sync of their file system.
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
#include "descriptor_budget.h"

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
  bool end_with(const file_result& failure) { return tell(failure); }
  // Reports `outcome` in its place after the files added so far; false
  // once the run has to end.
  bool tell(const file_result& outcome);

  // Puts every file still in flight in its place and syncs the directories;
  // true when every file was converted.
  bool finish();

  // Measured with bench/run over 10,000 small files: 64 copies in flight,
  // synced 32 at a time, take them in about 0.7 of the time of 16 synced
  // one by one, side by side.
  static constexpr std::size_t default_copies_in_flight = most_copies_in_flight;

  // Measured with bench/run over 10,000 small files on ext4 mounted with
  // discard: with one thread closing the old files, the run waited 0.5 to
  // 0.8 s for it; with four, under 0.1 s.
  static constexpr std::size_t most_releasers = 4;

 private:
  // The limit on open files is looked at once, here.
  batch(bool unix_to_dos, std::function<void(const file_result&)> report,
        std::size_t copies_in_flight, descriptor_budget budget);
  struct file;
  struct release;
  bool take(std::unique_ptr<file> item);
  void settle_first();
  void end_run(const file_result& failure);
  void submit(file& item);
  void send_group();
  void enqueue(std::vector<file*> job);
  void sync_job(const std::vector<file*>& job);
  void sync_loop();
  file_result sync_last_directory();
  void hand_over(std::vector<replacement_ptr> committed, bool synced);
  void release_loop();
  void share_closing(release& group, std::size_t releasers);
  file_result wait_for_releases();
  file_result settle_directories();  // both of the above

  bool unix_to_dos_;
  std::function<void(const file_result&)> report_;
  std::size_t copies_in_flight_;
  std::deque<std::unique_ptr<file>> in_flight_;
  // The files put in place since their directory was last synced, in
  // order, holding their old files until it is. With those the releasers
  // still holds, at most awaiting_limit_ old files are open (two where that
  // is one: a run that then runs out of descriptors waits for the releases).
  std::vector<replacement_ptr> in_place_;
  std::size_t awaiting_limit_;
  std::size_t group_limit_;  // files in place before their directory's sync
  bool failed_ = false;
  bool refused_ = false;

  // The syncs, on threads of their own.
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable synced_;
  // Not yet taken by a syncer: a file alone, or small copies of one
  // directory made durable together (one sync of their file system: far
  // fewer writes of the file system's records, and one flush of the disk's
  // cache, where syncs one by one make one each).
  std::deque<std::vector<file*>> to_sync_;
  // Small copies gathered for the next such sync; taken by this thread only.
  std::vector<file*> group_;
  // Off once the system cannot sync a file system, or once such a sync
  // took so long that other programs' unwritten data must be behind it:
  // from then on each copy is synced alone.
  bool syncing_together_ = true;
  std::vector<std::thread> syncers_;
  std::size_t idle_syncers_ = 0;
  bool stopping_ = false;

  // Once a directory's renames are synced, the names the old files waited
  // under are removed and that removal synced, on a thread of their own;
  // then the old files are closed, shared among all of them: closing a file
  // frees its blocks, the costliest step of a small file (on a file system
  // mounted with discard, each waits for the disk; several such waits
  // overlap), and nothing after it waits for that.
  struct release {
    std::vector<replacement_ptr> files;
    bool renames_synced;
    bool names_removed;  // only the closing is left
  };
  std::deque<release> releases_;  // under mutex_, like the rest below
  std::size_t files_releasing_ = 0;
  file_result release_failure_;
  bool releaser_stopping_ = false;
  std::condition_variable release_work_;
  std::condition_variable released_;
  std::vector<std::thread> releasers_;  // started by this thread only
};

#endif  // EOLCONV_BATCH_H_
