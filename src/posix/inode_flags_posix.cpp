#include "posix/inode_flags_posix.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#if __has_include(<linux/fs.h>)
#include <linux/fs.h>
#endif

namespace {

#if defined(FS_IOC_GETFLAGS)
#define EOLCONV_INODE_FLAGS 1
// Linux's flags (chattr), read and set through the descriptor. Those of a
// regular file that its owner may set, which say how the file is to be
// kept, backed up or stored. Left out: those the file system keeps for
// itself (extents, inline data, encryption), those only a directory has,
// and those that protect a file, which refuse it up front.
constexpr unsigned owners_flags = FS_NODUMP_FL | FS_NOATIME_FL | FS_NOCOW_FL | FS_COMPR_FL |
                                  FS_NOCOMP_FL | FS_SYNC_FL | FS_SECRM_FL | FS_UNRM_FL |
                                  FS_NOTAIL_FL;
constexpr unsigned immutable_flags = FS_IMMUTABLE_FL;
constexpr unsigned append_only_flags = FS_APPEND_FL;

bool get_flags(int fd, unsigned& flags) {
  int value = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &value) != 0) return false;
  flags = static_cast<unsigned>(value);
  return true;
}

bool set_flags(int fd, unsigned flags) {
  int value = static_cast<int>(flags);
  return ioctl(fd, FS_IOC_SETFLAGS, &value) == 0;
}
#elif defined(UF_IMMUTABLE)
#define EOLCONV_INODE_FLAGS 1
// The BSD flags of macOS and FreeBSD (chflags), in the file's status. Kept:
// those of a regular file that its owner may set and that say how it is to
// be kept or shown; the user's and the system's immutable and append-only
// flags refuse it up front.
#if defined(UF_HIDDEN)
constexpr unsigned owners_flags = UF_NODUMP | UF_HIDDEN;
#else
constexpr unsigned owners_flags = UF_NODUMP;
#endif
constexpr unsigned immutable_flags = UF_IMMUTABLE | SF_IMMUTABLE;
constexpr unsigned append_only_flags = UF_APPEND | SF_APPEND;

bool get_flags(int fd, unsigned& flags) {
  struct stat status;
  if (fstat(fd, &status) != 0) return false;
  flags = static_cast<unsigned>(status.st_flags);
  return true;
}

bool set_flags(int fd, unsigned flags) { return fchflags(fd, flags) == 0; }
#endif

}  // namespace

inode_flags read_inode_flags(int fd, int directory) {
  inode_flags flags;
#if defined(EOLCONV_INODE_FLAGS)
  get_flags(fd, flags.file);
  get_flags(directory, flags.directory);
#else
  (void)fd;
  (void)directory;
#endif
  return flags;
}

const char* protected_by_flags(const inode_flags& flags) {
#if defined(EOLCONV_INODE_FLAGS)
  if (flags.file & immutable_flags) return "the file is immutable";
  if (flags.file & append_only_flags) return "the file is append-only";
  if (flags.directory & immutable_flags) return "its directory is immutable";
  if (flags.directory & append_only_flags) return "its directory is append-only";
#else
  (void)flags;
#endif
  return nullptr;
}

step_outcome keep_inode_flags(int copy_fd, const inode_flags& old_file,
                              const std::string& file_name) {
#if defined(EOLCONV_INODE_FLAGS)
  // A copy takes flags from nothing but its directory: where neither has
  // any of these, there is nothing to do.
  if (((old_file.file | old_file.directory) & owners_flags) == 0) return std::nullopt;
  const auto refused = [&](int error) {
    return file_result{file_result::refused, file_name,
                       std::string("its inode flags cannot be kept: ") + std::strerror(error)};
  };
  unsigned copy_flags = 0;
  if (!get_flags(copy_fd, copy_flags)) {
    // No flags here at all: only a file that had some loses anything.
    if ((old_file.file & owners_flags) == 0) return std::nullopt;
    return refused(errno);
  }
  const unsigned wanted = (copy_flags & ~owners_flags) | (old_file.file & owners_flags);
  if (wanted == copy_flags) return std::nullopt;
  if (!set_flags(copy_fd, wanted)) return refused(errno);
  // Some file systems take a flag they do not keep.
  if (!get_flags(copy_fd, copy_flags)) return refused(errno);
  if ((copy_flags & owners_flags) != (old_file.file & owners_flags)) return refused(EOPNOTSUPP);
#else
  (void)copy_fd;
  (void)old_file;
  (void)file_name;
#endif
  return std::nullopt;
}

bool same_inode_flags(int fd, const inode_flags& as_read) {
#if defined(EOLCONV_INODE_FLAGS)
  // Only the flags a run keeps or refuses a file for: those the file system
  // keeps for itself move by its own doing, as when an overlay copies the
  // file up from a lower layer's file system to its upper one.
  constexpr unsigned judged = owners_flags | immutable_flags | append_only_flags;
  unsigned now = 0;
  if (!get_flags(fd, now)) return (as_read.file & judged) == 0;
  return (now & judged) == (as_read.file & judged);
#else
  (void)fd;
  (void)as_read;
  return true;
#endif
}
