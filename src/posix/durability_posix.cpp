// Copies reach the disk before they take their files' names: a large copy
// by its own sync, small ones of one file system together by one sync of
// that file system and one more of the oldest, and any copy whose shared
// sync failed by its own, so that each failure names its file.
#include <cerrno>
#include <optional>
#include <vector>

#include "file/convert.h"
#include "posix/outcome_posix.h"
#include "posix/replacement_posix.h"
#include "posix/system_posix.h"
#include "batch/tuning.h"

namespace {

file_result sync_copy(const replacement& file) {
  if (const int error = sync_to_disk(file.copy.fd()); error != 0)
    return failure(file.read.file_name, error);
  return {};
}

// Every copy in `copies` made durable by one sync of their file system, then
// the oldest copy's own sync: nothing where the system has no such sync.
// `oldest_synced` says whether that own sync was made.
std::optional<file_result> sync_together(const std::vector<replacement*>& copies,
                                         bool& oldest_synced) {
  // Through the oldest copy: a failed write-back anywhere on the file
  // system since it was opened, so of every copy here, is reported to it.
  replacement& oldest = *copies.front();
  oldest_synced = false;
  if (const int error = sync_file_system(oldest.copy.fd()); error != 0) {
    if (error == ENOSYS) return std::nullopt;
    return failure(oldest.read.file_name, error);
  }
  // A file system without a journal may write its own records (inode
  // tables, bitmaps) after the flush of the disk's cache that ends
  // syncfs; an fsync, with nothing left to write, flushes it once more.
  oldest_synced = true;
  if (const int error = sync_to_disk(oldest.copy.fd()); error != 0)
    return failure(oldest.read.file_name, error);
  return file_result{};
}

}  // namespace

bool syncs_with_others(const replacement& file) {
  return static_cast<std::size_t>(file.copy_as_made.st_size) <= tuning::small_copy_bytes;
}

std::vector<file_result> sync_copies(const std::vector<replacement*>& copies,
                                     bool& synced_together) {
  synced_together = false;
  if (copies.size() == 1) return {sync_copy(*copies.front())};
  bool oldest_synced = false;
  const std::optional<file_result> together = sync_together(copies, oldest_synced);
  if (together && together->outcome == file_result::converted) {
    synced_together = true;
    return std::vector<file_result>(copies.size());
  }
  // A failed sync of the file system names no file, and may be another
  // program's: each copy's own sync tells whether it is durable, and which
  // is not. The oldest copy, where its own sync failed, keeps that failure.
  std::vector<file_result> results;
  results.reserve(copies.size());
  for (const replacement* copy : copies)
    results.push_back(copy == copies.front() && oldest_synced ? *together : sync_copy(*copy));
  return results;
}
