// The files of a run, converted in the order they were found, with the syncs
// of several copies under way at once: while copies are being synced, the
// next files are read and converted, and small copies of one directory are
// made durable together by one sync of their file system.
#ifndef EOLCONV_BATCH_H_
#define EOLCONV_BATCH_H_

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "file/convert.h"
#include "rule/stream.h"
#include "batch/descriptor_budget.h"
#include "batch/release_pool.h"
#include "batch/sync_pool.h"

// The outcome of every file, in order: what a sequential run would have
// seen. Files before a failed one are in place and durable, but for those
// whose own line says the sync that covered them failed; the failed one and
// every later one are left as they were, and their copies removed.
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
           std::shared_ptr<const search_directory> directory);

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

 private:
  // The limit on open files is looked at once, here.
  batch(bool unix_to_dos, std::function<void(const file_result&)> report,
        std::size_t copies_in_flight, descriptor_budget budget);
  struct file;
  bool take(std::unique_ptr<file> item);
  void settle_first();
  void end_run(const file_result& failure);
  void submit(file& item);
  void send_group();
  // Each returns the failures it met, in order; none when all went well.
  std::vector<file_result> sync_last_directory();
  // The last directory synced, every old file released.
  std::vector<file_result> settle_directories();
  // Ends the run with `failures`, the last in its place, if there are any.
  bool end_if_any(std::vector<file_result> failures);

  bool unix_to_dos_;
  // Lent to each file's stream as it is prepared, one file at a time.
  stream_buffers buffers_;
  std::function<void(const file_result&)> report_;
  std::size_t copies_in_flight_;
  std::deque<std::unique_ptr<file>> in_flight_;
  // Small copies gathered for the next sync of their file system together.
  std::vector<copy_sync*> group_;
  // The files put in place since their directory was last synced, in
  // order, holding their old files until it is. With those the releasers
  // still holds, at most awaiting_limit_ old files are open (two where that
  // is one: a run that then runs out of descriptors waits for the releases).
  std::vector<replacement_ptr> in_place_;
  std::size_t awaiting_limit_;
  std::size_t group_limit_;  // files in place before their directory's sync
  bool failed_ = false;
  bool refused_ = false;
  // Last, so that they end first: every sync under way ends before the
  // copies in flight go, and every old file handed over is released.
  release_pool releases_;
  sync_pool syncs_;
};

#endif  // EOLCONV_BATCH_H_
