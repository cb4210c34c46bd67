#include "posix/temporary_copy_posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "posix/bounded_flock_posix.h"
#include "file/temporary_name.h"
#include "posix/leftovers_posix.h"
#include "file/names_left.h"
#include "posix/pending_posix.h"
#include "posix/system_posix.h"
#include "posix/unchanged_posix.h"
#include "batch/tuning.h"

namespace {

// linkat of the descriptor itself is the cheaper call, but needs a
// capability that most users lack; then the file is reached through /proc.
// Where the system links no file by its descriptor, no second name can be
// made (ENOTSUP).
int link_open_file(int fd, int directory, const char* name) {
#if !defined(EOLCONV_LINK_BY_DESCRIPTOR)
  (void)fd, (void)directory, (void)name;
  return ENOTSUP;
#else
  static bool by_descriptor = true;
  if (by_descriptor) {
    if (linkat(fd, "", directory, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return errno;
    by_descriptor = false;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return linkat(AT_FDCWD, self.c_str(), directory, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
#endif
}

// What a name just linked to the file open as `fd` is known by from now
// on. That is the file's own identity, except where the file system numbers
// names rather than files (FUSE), or shows a new name of a file copied up
// as the upper file (an overlay): there the new name shows an identity of
// its own, which stays with the name until it is removed or renamed over,
// so the name is known by it. Taken so only where the name shows
// everything else of the file; else the name was replaced in this very
// instant, and is known by the file's identity, which it does not hold.
struct stat identity_of_new_link(int fd, int directory, const char* name) {
  struct stat file {
  }, named{};
  if (fstat(fd, &file) != 0) return file;
  if (fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || same_file(named, file))
    return file;
  const bool shows_the_file = named.st_mode == file.st_mode && named.st_uid == file.st_uid &&
                              named.st_gid == file.st_gid && named.st_size == file.st_size &&
                              named.st_nlink == file.st_nlink &&
                              same_time(modified_at(named), modified_at(file));
  if (!shows_the_file) return file;
  if (named.st_dev == file.st_dev) return may_number_names(fd) ? named : file;
  return shows_new_names_apart(fd) ? named : file;
}

}  // namespace

int link_under_temporary_name(int fd, int directory, const std::string& base, std::string& name,
                              int& slot, struct stat& identity) {
  for (int attempt = 0; attempt < tuning::name_attempts; ++attempt) {
    const std::string candidate = temporary_name(base, random_name_part());
    const int error = link_open_file(fd, directory, candidate.c_str());
    if (error == 0) {
      name = candidate;
      slot = record_pending(directory, name);
      identity = identity_of_new_link(fd, directory, name.c_str());
      return 0;
    }
    if (error != EEXIST) return error;
  }
  return EEXIST;
}

temporary_file::~temporary_file() {
  if (name_.empty() && slot_ < 0) return;  // unnamed: it goes with its descriptor
  termination_block block;
  // Another program may have put a file of its own under the name since
  // (an editor's save, moved there by a rename), or written into the copy
  // while it stood under the file's name: that file, that text, stays.
  const bool named_as_written = as_named_.st_ino != 0
                                    ? holds_unwritten(directory_, name_.c_str(), as_named_)
                                    : names_file(directory_, name_.c_str(), fd_.get());
  if (!name_.empty() && ours_ && named_as_written) remove_name(name_);
  forget_pending(slot_);
}

void temporary_file::remove_name(const std::string& name) const {
  if (unlinkat(directory_, name.c_str(), 0) != 0 && errno != ENOENT) name_left(shown(name), errno);
}

int temporary_file::open() {
#if defined(EOLCONV_UNNAMED_COPIES)
  fd_ = openat(directory_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd_.valid()) {
    lock_own_copy(fd_.get());
    return 0;
  }
#endif
  // No unnamed files here: create a fresh name, never an existing file
  // and never through a symbolic link planted in its place.
  const bounded_flock making_a_copy(directory_, LOCK_SH);
  if (making_a_copy.busy()) return EWOULDBLOCK;
  int error = EEXIST;
  for (int attempt = 0; attempt < tuning::name_attempts && error == EEXIST; ++attempt) {
    last_attempt_ = temporary_name(base_, random_name_part());
    termination_block block;
    fd_ = openat(directory_, last_attempt_.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_.valid()) {
      name_ = last_attempt_;
      slot_ = record_pending(directory_, name_);
      lock_own_copy(fd_.get());
      return 0;
    }
    error = errno;
  }
  return error;
}

int temporary_file::give_name() {
  if (!name_.empty()) return fstat(fd_.get(), &as_named_) == 0 ? 0 : errno;
  termination_block block;
  return link_under_temporary_name(fd_.get(), directory_, base_, name_, slot_, as_named_);
}

bool temporary_file::keep_if_written() {
  struct stat named;
  if (name_.empty() || !ours_ || as_named_.st_ino == 0 ||
      fstatat(directory_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(named, as_named_) || same_unwritten_file(named, as_named_))
    return false;
  name_given_up();
  return true;
}

void temporary_file::name_given_up() {
  ours_ = false;
  forget_pending(slot_);
  slot_ = -1;
}

int temporary_file::name_handed_over() {
  ours_ = false;
  const int slot = slot_;
  slot_ = -1;
  return slot;
}
