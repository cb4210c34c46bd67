// Who owns a copy of the temporary form is told by locks, which die with
// their process however it ends:
//  - A run holds an exclusive flock on its copy from before anyone can rely
//    on the copy's name until after the rename has moved the copy over the
//    file: it closes the copy only then. An unnamed copy is locked before it
//    gets a name. A named copy is created and locked while its run holds a
//    shared flock on the directory, so the instant between the two is
//    covered by that lock.
//  - A run removes copies only while it holds an exclusive flock on the
//    directory, taken without waiting (when another run is making a copy
//    there, nothing is removed this time), and removes a copy only while it
//    holds that copy's lock itself and the name still designates the file
//    it locked.
// So while a run removes copies, every copy with a living owner is locked by
// that owner, or has already been renamed by it (its name designates another
// file, or none). A copy whose lock can be taken has no living owner. Where
// the file system has no locks, no run can take the directory's lock and
// nothing is removed.
// A killed run can also leave another program's file under a temporary name
// (one that its exchange displaced, in the instant before it put it back):
// only a copy of the file (judge_leftover) is removed. Names of another
// owner are none, and are passed over unread.
#include "posix/leftovers_posix.h"

#include <cstdint>
#include <list>
#include <map>
#include <utility>

#include "posix/descriptor_posix.h"
#include "file/leftover_verdict.h"

namespace {

// Whether a file of that status could be a copy of the file (`file`) that a
// run of this program made: owned as one, and no longer than a conversion of
// the file or the old file itself could be (twice its size, LF by LF then
// CR).
bool could_be_a_copy(const struct stat& candidate, const struct stat& file) {
  return owned_like_a_copy(candidate, file.st_uid) && candidate.st_size <= 2 * file.st_size;
}

// The file under `name`, opened and locked, where it could be a copy of the
// file whose status is `file_status` and no living run owns it (its lock
// could be had, and the name still holds it), for the caller to close;
// `opened` its status. -1 where it is no such copy, or is gone.
int open_without_owner(int directory, const std::string& name, const struct stat& file_status,
                       struct stat& opened) {
  unique_fd copy(openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!copy.valid() || fstat(copy.get(), &opened) != 0 || !could_be_a_copy(opened, file_status) ||
      flock(copy.get(), LOCK_EX | LOCK_NB) != 0 || !names_file(directory, name.c_str(), copy.get()))
    return -1;
  return copy.release();
}

}  // namespace

bool owned_like_a_copy(const struct stat& candidate, uid_t file_owner) {
  return S_ISREG(candidate.st_mode) &&
         (candidate.st_uid == geteuid() || candidate.st_uid == file_owner);
}

std::string remove_abandoned_copies(int directory, const std::vector<std::string>& copies, int file,
                                    bool name_cut_short) {
  std::string kept;
  struct stat file_status;
  if (copies.empty() || fstat(file, &file_status) != 0) return kept;
  const flock_guard no_copy_in_the_making(directory, LOCK_EX | LOCK_NB);
  if (!no_copy_in_the_making.held()) return kept;
  // One file under many names (hard links planted by whoever may write the
  // directory) is read and judged once: each further name gets its verdict,
  // a copy's while this run still holds the copy's lock.
  std::map<std::pair<dev_t, ino_t>, leftover> judged;
  std::list<unique_fd> copies_locked;
  for (const std::string& name : copies) {
    struct stat named;
    if (fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !could_be_a_copy(named, file_status))
      continue;
    if (const auto known = judged.find({named.st_dev, named.st_ino}); known != judged.end()) {
      if (known->second == leftover::copy_of_the_file && names_file(directory, name.c_str(), named))
        unlinkat(directory, name.c_str(), 0);
      continue;
    }
    struct stat opened;
    unique_fd copy(open_without_owner(directory, name, file_status, opened));
    if (!copy.valid()) continue;
    leftover verdict;
    if (judge_leftover(copy.get(), static_cast<std::uint64_t>(opened.st_size), file,
                       static_cast<std::uint64_t>(file_status.st_size), verdict)
                .side != stream_error::none ||
        verdict == leftover::not_looked_at)
      continue;
    judged[{opened.st_dev, opened.st_ino}] = verdict;
    if (verdict == leftover::other_text) {
      // A name cut short is shared with every file whose name starts the
      // same: such a copy may be another file's, whose own run sees to it.
      if (!name_cut_short) kept = name;
      continue;
    }
    unlinkat(directory, name.c_str(), 0);  // at worst it stays for the next run
    copies_locked.emplace_back(copy.release());
  }
  return kept;
}

// No other run can hold this lock (see above); where the file system has
// none, the copy goes without, and no run removes it.
void lock_own_copy(int fd) { flock(fd, LOCK_EX | LOCK_NB); }
