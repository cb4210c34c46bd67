// What this system offers beyond POSIX, known at compile time from what its
// headers declare (and, for calls no macro announces, from what CMake found
// them to declare), each with the path the program takes where it is
// missing. A build may turn each off (EOLCONV_WITHOUT_LEASES,
// EOLCONV_WITHOUT_EXCHANGE, EOLCONV_WITHOUT_UNNAMED_COPIES,
// EOLCONV_WITHOUT_SYNCFS, EOLCONV_WITHOUT_LINK_BY_DESCRIPTOR) to run here
// the paths that other systems take.
#ifndef EOLCONV_SYSTEM_POSIX_H_
#define EOLCONV_SYSTEM_POSIX_H_

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#if defined(__linux__)
#include <sys/syscall.h>
#include <sys/vfs.h>

// A C library that has no wrapper for renameat2 (musl) still runs on a
// kernel that has the call: the exchange goes through the call itself.
#if !defined(RENAME_EXCHANGE) && defined(SYS_renameat2)
#define RENAME_NOREPLACE (1 << 0)
#define RENAME_EXCHANGE (1 << 1)
inline int renameat2(int from_directory, const char* from, int to_directory, const char* to,
                     unsigned flags) {
  return static_cast<int>(syscall(SYS_renameat2, from_directory, from, to_directory, to, flags));
}
#endif
#endif

#if defined(F_SETLEASE) && defined(F_SETSIG) && !defined(EOLCONV_WITHOUT_LEASES)
#define EOLCONV_LEASES 1
#endif
#if (defined(RENAME_EXCHANGE) || defined(RENAME_SWAP)) && !defined(EOLCONV_WITHOUT_EXCHANGE)
#define EOLCONV_EXCHANGE 1
#endif
#if defined(EOLCONV_HAVE_SYNCFS) && !defined(EOLCONV_WITHOUT_SYNCFS)
#define EOLCONV_SYNCFS 1
#endif
#if defined(AT_EMPTY_PATH) && !defined(EOLCONV_WITHOUT_LINK_BY_DESCRIPTOR)
#define EOLCONV_LINK_BY_DESCRIPTOR 1
#endif
// An unnamed copy gets its name by a link of its descriptor.
#if defined(O_TMPFILE) && defined(EOLCONV_LINK_BY_DESCRIPTOR) && \
    !defined(EOLCONV_WITHOUT_UNNAMED_COPIES)
#define EOLCONV_UNNAMED_COPIES 1
#endif

// A directory is walked through, on the way to another, opened for its
// path alone where the system can (O_PATH, O_SEARCH).
#if defined(O_PATH)
inline constexpr int open_to_walk = O_PATH;
#elif defined(O_SEARCH)
inline constexpr int open_to_walk = O_SEARCH;
#else
inline constexpr int open_to_walk = O_RDONLY;
#endif

// A directory that may be searched and written but not read (mode 0733)
// cannot be synced on its own; its files are converted only where it can
// be opened for its path alone and its whole file system synced instead.
// Elsewhere its files are refused as the open of the directory refuses
// them.
#if (defined(O_PATH) || defined(O_SEARCH)) && defined(EOLCONV_SYNCFS)
inline constexpr int open_for_path_only = open_to_walk;
#else
inline constexpr int open_for_path_only = -1;
#endif

// Two names of one directory exchanged in one step: 0, or the error
// (ENOSYS where the system has no such call).
inline int exchange_names(int directory, const char* a, const char* b) {
#if defined(EOLCONV_EXCHANGE) && defined(RENAME_EXCHANGE)
  return renameat2(directory, a, directory, b, RENAME_EXCHANGE) == 0 ? 0 : errno;
#elif defined(EOLCONV_EXCHANGE)
  return renameatx_np(directory, a, directory, b, RENAME_SWAP) == 0 ? 0 : errno;
#else
  (void)directory, (void)a, (void)b;
  return ENOSYS;
#endif
}

// A rename that fails with EEXIST where `to` names anything: 0 or the
// error. Used only where names can be exchanged, which every system that
// can do that can do too.
inline int rename_unless_taken(int directory, const char* from, const char* to) {
#if defined(RENAME_NOREPLACE)
  return renameat2(directory, from, directory, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
#elif defined(RENAME_EXCL)
  return renameatx_np(directory, from, directory, to, RENAME_EXCL) == 0 ? 0 : errno;
#else
  (void)directory, (void)from, (void)to;
  return ENOSYS;
#endif
}

// One sync of the whole file system that `fd` is on: 0, or the error
// (ENOSYS where the system has none, and each file is synced alone).
inline int sync_file_system(int fd) {
#if defined(EOLCONV_SYNCFS)
  return syncfs(fd) == 0 ? 0 : errno;
#else
  (void)fd;
  return ENOSYS;
#endif
}

// Makes a file's data and its own records durable, through the drive's
// cache: where fsync stops at the drive (macOS), F_FULLFSYNC asks for the
// flush. A file system that takes no F_FULLFSYNC gets the fsync; a
// F_FULLFSYNC that fails otherwise is that failure, never tried again as
// an fsync that could report success for data it lost.
inline int sync_to_disk(int fd) {
#if defined(F_FULLFSYNC)
  if (fcntl(fd, F_FULLFSYNC) == 0) return 0;
  // Volumes that have no such flush answer ENOTSUP or EINVAL, and some
  // (ZFS, WebDAV) ENOTTY: each still has fsync.
  if (errno != ENOTSUP && errno != EINVAL && errno != ENOTTY) return errno;
#endif
  return fsync(fd) == 0 ? 0 : errno;
}

// Whether the file open as `fd` is on a file system that may number names
// rather than files: FUSE, whose library gives each name of a file a number
// of its own unless told to pass the file's on (`use_ino`). False where the
// system cannot tell.
// Whether the file open as `fd` is on a file system of the type `magic`
// (statfs's f_type, Linux); false where the system cannot tell.
inline bool on_file_system_of_type(int fd, long magic) {
#if defined(__linux__)
  struct statfs file_system;
  // The type's width and sign differ between C libraries.
  return fstatfs(fd, &file_system) == 0 && static_cast<long>(file_system.f_type) == magic;
#else
  (void)fd;
  (void)magic;
  return false;
#endif
}

inline bool may_number_names(int fd) {
  constexpr long fuse_magic = 0x65735546;
  return on_file_system_of_type(fd, fuse_magic);
}

// Whether the file open as `fd` is on an overlay, which shows a file copied
// up from its lower layer by the lower file's device and number through the
// names it had there, and by the upper file's through a name linked since
// (where the layers are on two file systems). False where the system cannot
// tell.
inline bool shows_new_names_apart(int fd) {
  constexpr long overlay_magic = 0x794c7630;
  return on_file_system_of_type(fd, overlay_magic);
}

// A file's modification and change times, wherever the system keeps them:
// st_mtim by POSIX; macOS names them st_mtimespec. FreeBSD has both, one a
// macro for the other, so the choice is the system's, not the members'.
inline const struct timespec& modified_at(const struct stat& status) {
#if defined(__APPLE__)
  return status.st_mtimespec;
#else
  return status.st_mtim;
#endif
}
inline const struct timespec& changed_at(const struct stat& status) {
#if defined(__APPLE__)
  return status.st_ctimespec;
#else
  return status.st_ctim;
#endif
}

#endif  // EOLCONV_SYSTEM_POSIX_H_
