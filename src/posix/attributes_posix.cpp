// Owner, mode and extended attributes carried from the old file to its copy.
#include "posix/attributes_posix.h"

#if __has_include(<sys/xattr.h>)
#include <sys/xattr.h>
#elif defined(__APPLE__)
// Headers that lack macOS's <sys/xattr.h> (a cross compiler's): its calls
// as the system documents them, so that macOS's branch is the one built.
#include <sys/types.h>
extern "C" {
ssize_t flistxattr(int fd, char* namebuf, size_t size, int options);
ssize_t fgetxattr(int fd, const char* name, void* value, size_t size, u_int32_t position,
                  int options);
int fsetxattr(int fd, const char* name, const void* value, size_t size, u_int32_t position,
              int options);
int fremovexattr(int fd, const char* name, int options);
}
#define XATTR_NOFOLLOW 0x0001
#endif
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "posix/access_list_posix.h"
#include "posix/outcome_posix.h"
#include "file/refusals.h"

namespace {

// The extended attribute calls of a descriptor: Linux's, macOS's (which
// take a position and options besides, and say ENOATTR for none), or none
// at all where the system has no such calls (then a file has none).
#if defined(XATTR_NOFOLLOW)
ssize_t list_attributes(int fd, char* names, std::size_t size) {
  return flistxattr(fd, names, size, 0);
}
ssize_t get_attribute(int fd, const char* name, void* value, std::size_t size) {
  return fgetxattr(fd, name, value, size, 0, 0);
}
int set_attribute(int fd, const char* name, const void* value, std::size_t size) {
  return fsetxattr(fd, name, value, size, 0, 0);
}
int remove_attribute(int fd, const char* name) { return fremovexattr(fd, name, 0); }
#elif __has_include(<sys/xattr.h>)
ssize_t list_attributes(int fd, char* names, std::size_t size) {
  return flistxattr(fd, names, size);
}
ssize_t get_attribute(int fd, const char* name, void* value, std::size_t size) {
  return fgetxattr(fd, name, value, size);
}
int set_attribute(int fd, const char* name, const void* value, std::size_t size) {
  return fsetxattr(fd, name, value, size, 0);
}
int remove_attribute(int fd, const char* name) { return fremovexattr(fd, name); }
#else
ssize_t list_attributes(int, char*, std::size_t) {
  errno = ENOTSUP;
  return -1;
}
ssize_t get_attribute(int, const char*, void*, std::size_t) {
  errno = ENOTSUP;
  return -1;
}
int set_attribute(int, const char*, const void*, std::size_t) {
  errno = ENOTSUP;
  return -1;
}
int remove_attribute(int, const char*) {
  errno = ENOTSUP;
  return -1;
}
#endif

// An attribute gone between its listing and its read.
bool no_such_attribute(int error) {
#ifdef ENOATTR
  if (error == ENOATTR) return true;
#endif
  return error == ENODATA;
}

constexpr char access_acl[] = "system.posix_acl_access";

// Without an access ACL the mode's group bits are the group's again; where
// the file system has no ACLs there is nothing to remove.
int remove_access_acl(int fd) {
  if (remove_attribute(fd, access_acl) == 0 || no_such_attribute(errno) || errno == ENOTSUP ||
      errno == ENOSYS)
    return 0;
  return errno;
}

}  // namespace

int make_private(int copy_fd) {
  // A directory's default ACL hands its entries to every file made in it;
  // the old file's own ACL, if it has one, is set again with the rest of
  // its attributes. The mode needs nothing: the copy is made with 0600,
  // which a umask or a default ACL can only narrow, and once the ACL is
  // gone its group bits (the ACL's mask, narrowed so) grant nothing.
  return access_lists_apart ? clear_inherited_access(copy_fd) : remove_access_acl(copy_fd);
}

step_outcome keep_owner(int copy_fd, const struct stat& copy, const struct stat& old_file,
                        const std::string& file_name) {
  if ((copy.st_uid != old_file.st_uid || copy.st_gid != old_file.st_gid) &&
      fchown(copy_fd, old_file.st_uid, old_file.st_gid) != 0)
    return refusal(file_name, owner_not_kept, errno);
  return std::nullopt;
}

namespace {

// Where access lists are kept apart, Linux's ACL attributes are theirs.
bool kept_as_access_list(const char* name) {
  return access_lists_apart &&
         (std::strcmp(name, access_acl) == 0 || std::strcmp(name, "system.posix_acl_default") == 0);
}

// The access list, where it is kept apart, as one more attribute whose name
// (the empty one) no attribute can have.
int read_access_list_into(int fd, extended_attributes& attributes) {
  std::string list;
  if (const int error = read_access_list(fd, list); error != 0) return error;
  if (!list.empty()) attributes.emplace_back(std::string(), std::move(list));
  return 0;
}

// The names of the file's attributes, NUL after each; none where the file
// system keeps none.
int list_attribute_names(int fd, std::vector<char>& names) {
  names.clear();
  for (;;) {
    const ssize_t size = list_attributes(fd, nullptr, 0);
    if (size < 0 && (errno == ENOTSUP || errno == ENOSYS)) return 0;  // none here
    if (size < 0) return errno;
    if (size == 0) return 0;  // the usual case
    names.resize(static_cast<std::size_t>(size));
    const ssize_t got = list_attributes(fd, names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return errno;  // grew meanwhile: again
  }
}

// The value of the attribute `name`; ENODATA where it is gone.
int read_attribute(int fd, const std::string& name, std::string& value) {
  for (;;) {
    ssize_t size = get_attribute(fd, name.c_str(), nullptr, 0);
    if (size >= 0) {
      value.resize(static_cast<std::size_t>(size));
      size = get_attribute(fd, name.c_str(), value.data(), value.size());
    }
    if (size >= 0) {
      value.resize(static_cast<std::size_t>(size));
      return 0;
    }
    if (no_such_attribute(errno)) return ENODATA;
    if (errno != ERANGE) return errno;  // grew meanwhile: again
  }
}

// One listing of the attributes and a read of each; ENODATA where one was
// removed between the listing and its read.
int read_attributes_once(int fd, extended_attributes& attributes) {
  attributes.clear();
  std::vector<char> names;
  if (const int error = list_attribute_names(fd, names); error != 0) return error;
  for (std::size_t at = 0; at < names.size(); at += std::strlen(&names[at]) + 1) {
    if (kept_as_access_list(&names[at])) continue;
    std::string name(&names[at]);
    std::string value;
    if (const int error = read_attribute(fd, name, value); error != 0) return error;
    attributes.emplace_back(std::move(name), std::move(value));
  }
  return read_access_list_into(fd, attributes);
}

}  // namespace

int read_extended_attributes(int fd, extended_attributes& attributes) {
  // Anyone who may write the file may add and remove attributes while they
  // are read: a listing that names one gone by its read is taken again, as
  // often as that happens within reason.
  int error = ENODATA;
  for (int attempt = 0; attempt < 16 && error == ENODATA; ++attempt)
    error = read_attributes_once(fd, attributes);
  return error;
}

// The mode comes before the extended attributes, since an access ACL sets
// the group bits of the mode as it was saved with it.
step_outcome keep_attributes(int copy_fd, const struct stat& old_file,
                             const extended_attributes& attributes, const std::string& file_name) {
  // The mode last: until the ACL is in place, a mode that lets the group or
  // others read would let in a user the ACL shuts out (a user:N:--- entry),
  // so the copy stays its owner's alone until then.
  const std::string* access_list = nullptr;
  for (const auto& [name, value] : attributes) {
    if (name.empty()) {
      access_list = &value;
      if (const int error = set_access_list(copy_fd, value); error != 0)
        return refusal(file_name, access_list_not_kept + std::string(": ") + std::strerror(error));
    } else if (set_attribute(copy_fd, name.c_str(), value.data(), value.size()) != 0) {
      return refusal(file_name,
                     "its attribute " + name + " cannot be kept: " + std::strerror(errno));
    }
  }
  if (fchmod(copy_fd, old_file.st_mode & 07777) != 0) return failure(file_name, errno);
  // A change of mode may rewrite an access list (an NFSv4 one): what the
  // copy ends with is looked at.
  if (std::string now;
      access_lists_apart && (read_access_list(copy_fd, now) != 0 ||
                             now != (access_list != nullptr ? *access_list : std::string())))
    return refusal(file_name, access_list_not_kept);
  // A change of mode drops nothing silently but the set-group-ID bit (and
  // an access ACL may set the group bits): only then is it looked at.
  if ((old_file.st_mode & (S_ISUID | S_ISGID)) == 0 && attributes.empty()) return std::nullopt;
  struct stat now;
  if (fstat(copy_fd, &now) != 0) return failure(file_name, errno);
  if ((now.st_mode & 07777) != (old_file.st_mode & 07777))
    return refusal(file_name, "its set-user-ID or set-group-ID bit cannot be kept");
  return std::nullopt;
}

bool same_attributes(int fd, const struct stat& as_read, const extended_attributes& read) {
  struct stat now;
  extended_attributes attributes_now;
  return fstat(fd, &now) == 0 && (now.st_mode & 07777) == (as_read.st_mode & 07777) &&
         now.st_uid == as_read.st_uid && now.st_gid == as_read.st_gid &&
         read_extended_attributes(fd, attributes_now) == 0 && attributes_now == read;
}
