// Owner, mode and extended attributes carried from the old file to its copy.
#include "attributes_posix.h"

#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

#include <cerrno>
#include <cstring>
#include <vector>

#include "outcome_posix.h"

file_result keep_owner(int copy_fd, const struct stat& old_file,
                       const std::string& file_name) {
  struct stat new_file;
  if (fstat(copy_fd, &new_file) != 0) return failure(file_name, errno);
  if ((new_file.st_uid != old_file.st_uid || new_file.st_gid != old_file.st_gid) &&
      fchown(copy_fd, old_file.st_uid, old_file.st_gid) != 0)
    return refusal(file_name, errno);
  return {};
}

// Every extended attribute this process can read: ACLs, security labels,
// user.* (and trusted.* for root). The mode comes before the attributes,
// since an access ACL sets the group bits of the mode as it was saved with
// it.
file_result keep_attributes(int old_fd, int copy_fd, const struct stat& old_file,
                            const std::string& file_name) {
  if (fchmod(copy_fd, old_file.st_mode & 07777) != 0) return failure(file_name, errno);
  std::vector<char> names;
  for (;;) {
    const ssize_t size = flistxattr(old_fd, nullptr, 0);
    if (size < 0 && (errno == ENOTSUP || errno == ENOSYS)) break;  // none here
    if (size < 0) return failure(file_name, errno);
    names.resize(static_cast<std::size_t>(size));
    const ssize_t got = flistxattr(old_fd, names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      break;
    }
    if (errno != ERANGE) return failure(file_name, errno);  // grew meanwhile: again
  }
  std::vector<char> value;
  for (std::size_t at = 0; at < names.size(); at += std::strlen(&names[at]) + 1) {
    const char* name = &names[at];
    ssize_t size = fgetxattr(old_fd, name, nullptr, 0);
    if (size >= 0) {
      value.resize(static_cast<std::size_t>(size));
      size = fgetxattr(old_fd, name, value.data(), value.size());
    }
    if (size < 0) return failure(file_name, errno);
    if (fsetxattr(copy_fd, name, value.data(), static_cast<std::size_t>(size), 0) != 0)
      return refusal(file_name, std::string("its attribute ") + name +
                                    " cannot be kept: " + std::strerror(errno));
  }
  struct stat now;
  if (fstat(copy_fd, &now) != 0) return failure(file_name, errno);
  if ((now.st_mode & 07777) != (old_file.st_mode & 07777))
    return refusal(file_name, "its set-user-ID or set-group-ID bit cannot be kept");
  return {};
}

const char* protected_by_flags(int fd, int directory) {
#ifdef FS_IOC_GETFLAGS
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    if (flags & FS_IMMUTABLE_FL) return "the file is immutable";
    if (flags & FS_APPEND_FL) return "the file is append-only";
  }
  if (ioctl(directory, FS_IOC_GETFLAGS, &flags) == 0) {
    if (flags & FS_IMMUTABLE_FL) return "its directory is immutable";
    if (flags & FS_APPEND_FL) return "its directory is append-only";
  }
#else
  (void)fd;
  (void)directory;
#endif
  return nullptr;
}
