#include "inode_flags_posix.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#if __has_include(<linux/fs.h>)
#include <linux/fs.h>
#endif

namespace {

#ifdef FS_IOC_GETFLAGS
// The flags of a regular file that its owner may set, which say how the file
// is to be kept, backed up or stored. Left out: those the file system keeps
// for itself (extents, inline data, encryption), those only a directory
// has, and those that protect a file, which refuse it up front.
constexpr unsigned owners_flags = FS_NODUMP_FL | FS_NOATIME_FL | FS_NOCOW_FL | FS_COMPR_FL |
                                  FS_NOCOMP_FL | FS_SYNC_FL | FS_SECRM_FL | FS_UNRM_FL |
                                  FS_NOTAIL_FL;

bool get_flags(int fd, unsigned& flags) {
  int value = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &value) != 0) return false;
  flags = static_cast<unsigned>(value);
  return true;
}
#endif

}  // namespace

inode_flags read_inode_flags(int fd, int directory) {
  inode_flags flags;
#ifdef FS_IOC_GETFLAGS
  get_flags(fd, flags.file);
  get_flags(directory, flags.directory);
#else
  (void)fd;
  (void)directory;
#endif
  return flags;
}

const char* protected_by_flags(const inode_flags& flags) {
#ifdef FS_IOC_GETFLAGS
  if (flags.file & FS_IMMUTABLE_FL) return "the file is immutable";
  if (flags.file & FS_APPEND_FL) return "the file is append-only";
  if (flags.directory & FS_IMMUTABLE_FL) return "its directory is immutable";
  if (flags.directory & FS_APPEND_FL) return "its directory is append-only";
#else
  (void)flags;
#endif
  return nullptr;
}

file_result keep_inode_flags(int copy_fd, const inode_flags& old_file,
                             const std::string& file_name) {
#ifdef FS_IOC_GETFLAGS
  // A copy takes flags from nothing but its directory: where neither has
  // any of these, there is nothing to do.
  if (((old_file.file | old_file.directory) & owners_flags) == 0) return {};
  const auto refused = [&](int error) {
    return file_result{file_result::refused, file_name,
                       std::string("its inode flags cannot be kept: ") + std::strerror(error)};
  };
  unsigned copy_flags = 0;
  if (!get_flags(copy_fd, copy_flags)) {
    // No flags here at all: only a file that had some loses anything.
    if ((old_file.file & owners_flags) == 0) return {};
    return refused(errno);
  }
  const unsigned wanted = (copy_flags & ~owners_flags) | (old_file.file & owners_flags);
  if (wanted == copy_flags) return {};
  int value = static_cast<int>(wanted);
  if (ioctl(copy_fd, FS_IOC_SETFLAGS, &value) != 0) return refused(errno);
  // Some file systems take a flag they do not keep.
  if (!get_flags(copy_fd, copy_flags)) return refused(errno);
  if ((copy_flags & owners_flags) != (old_file.file & owners_flags)) return refused(EOPNOTSUPP);
#else
  (void)copy_fd;
  (void)old_file;
  (void)file_name;
#endif
  return {};
}

bool same_inode_flags(int fd, const inode_flags& as_read) {
#ifdef FS_IOC_GETFLAGS
  unsigned now = 0;
  if (!get_flags(fd, now)) return as_read.file == 0;
  return now == as_read.file;
#else
  (void)fd;
  (void)as_read;
  return true;
#endif
}
