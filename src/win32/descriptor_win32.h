// Handles and C library descriptors that end with their owner, however the
// code that holds them returns.
#ifndef EOLCONV_DESCRIPTOR_WIN32_H_
#define EOLCONV_DESCRIPTOR_WIN32_H_

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdint>

class unique_handle {
 public:
  explicit unique_handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  ~unique_handle() {
    if (valid()) CloseHandle(handle_);
  }
  unique_handle(const unique_handle&) = delete;
  unique_handle& operator=(const unique_handle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }
  HANDLE release() {
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
  }
  void reset(HANDLE handle = INVALID_HANDLE_VALUE) {
    if (valid()) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_;
};

// A descriptor of the C library over a file handle, so that the copy runs
// through the same code as elsewhere; closing it closes the handle.
class crt_file {
 public:
  crt_file() = default;
  ~crt_file() { reset(); }
  crt_file(const crt_file&) = delete;
  crt_file& operator=(const crt_file&) = delete;
  // Takes `handle` over; false (with the handle closed) when it cannot.
  bool adopt(HANDLE handle, int flags) {
    fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
    if (fd_ < 0) CloseHandle(handle);
    return fd_ >= 0;
  }
  int fd() const { return fd_; }
  void reset() {
    if (fd_ >= 0) _close(fd_);
    fd_ = -1;
  }
  HANDLE handle() const { return reinterpret_cast<HANDLE>(_get_osfhandle(fd_)); }
  // 0, or the errno of a failed close.
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return _close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

#endif  // EOLCONV_DESCRIPTOR_WIN32_H_
