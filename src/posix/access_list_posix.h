// A file's access list where the system keeps it apart from the extended
// attributes (macOS's extended ACL; FreeBSD's NFSv4 or POSIX.1e ACL): the
// entries a copy inherits from its directory are taken off before any text
// is in it, and the file's own list is set on the copy exactly, or the file
// is refused. On Linux an ACL is an extended attribute and goes with the
// rest (attributes_posix); a build with EOLCONV_ACCESS_LIST_CALLS takes it
// through the POSIX.1e calls instead, as FreeBSD's UFS does, so that this
// path is tested there.
#ifndef EOLCONV_ACCESS_LIST_POSIX_H_
#define EOLCONV_ACCESS_LIST_POSIX_H_

#include <string>

#if defined(__APPLE__) || defined(__FreeBSD__) || defined(EOLCONV_ACCESS_LIST_CALLS)
inline constexpr bool access_lists_apart = true;
#else
inline constexpr bool access_lists_apart = false;
#endif

// Takes every entry the copy open as `fd` inherited from its directory off
// it: only its owner may then open it. Succeeds where the file system keeps
// no access lists.
int clear_inherited_access(int fd);

// The access list of the file open as `fd`, as text that names users and
// groups by number; empty where the file has none beyond its mode or the
// file system keeps none.
int read_access_list(int fd, std::string& text);

// Sets `text`, as read_access_list gave it, on the copy open as `fd`.
int set_access_list(int fd, const std::string& text);

#endif  // EOLCONV_ACCESS_LIST_POSIX_H_
