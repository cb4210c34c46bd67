// Descriptors and flocks that end with their owner, however the code that
// holds them returns, and the identity of a file behind a name.
#ifndef EOLCONV_DESCRIPTOR_POSIX_H_
#define EOLCONV_DESCRIPTOR_POSIX_H_

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

class unique_fd {
 public:
  explicit unique_fd(int fd = -1) : fd_(fd) {}
  ~unique_fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  unique_fd& operator=(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports how it went: on some file systems a failed close
  // is the first sign that written data did not reach the disk.
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// An flock held for the life of the object, where it could be taken: the
// one way this program holds a lock (bounded_flock waits for one first).
class flock_guard {
 public:
  flock_guard() = default;
  flock_guard(int fd, int operation) : fd_(flock(fd, operation) == 0 ? fd : -1) {}
  // The lock on `fd` that the caller took itself.
  static flock_guard already_held(int fd) {
    flock_guard guard;
    guard.fd_ = fd;
    return guard;
  }
  ~flock_guard() {
    if (fd_ >= 0) flock(fd_, LOCK_UN);
  }
  flock_guard(flock_guard&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  flock_guard& operator=(flock_guard&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) flock(fd_, LOCK_UN);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

inline bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// True when `name` in `directory` designates the file whose status is
// `opened` (a descriptor's file never changes, so its status taken once
// serves every later look).
inline bool names_file(int directory, const char* name, const struct stat& opened) {
  struct stat named;
  return fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, opened);
}

// True when `name` in `directory` designates the file open as `fd`.
inline bool names_file(int directory, const char* name, int fd) {
  struct stat opened;
  return fstat(fd, &opened) == 0 && names_file(directory, name, opened);
}

#endif  // EOLCONV_DESCRIPTOR_POSIX_H_
