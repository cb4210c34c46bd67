// The copy of one descriptor into another through the line-end rule.
#include "stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "rule.h"

namespace {

// Large enough that the system calls cost little next to the copy itself.
constexpr std::size_t block_size = 256 * 1024;

// Starts writing the output to disk while the rest is still converted, so
// that the sync at the end has little left to wait for. Only a hint: where
// the system cannot do it, nothing changes but the speed.
class early_writeback {
 public:
  explicit early_writeback(int fd) : fd_(fd) {}
  void wrote(std::size_t size) {
#ifdef SYNC_FILE_RANGE_WRITE
    written_ += static_cast<off_t>(size);
    if (written_ - started_ < step) return;
    sync_file_range(fd_, started_, written_ - started_, SYNC_FILE_RANGE_WRITE);
    started_ = written_;
#else
    (void)fd_;
    (void)size;
#endif
  }

 private:
  static constexpr off_t step = 8 * 1024 * 1024;
  int fd_;
  off_t written_ = 0;
  off_t started_ = 0;
};

// Writes all of `data`, going on after short writes.
int write_all(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (written == 0) return EIO;  // no progress and no reason: never loop
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

}  // namespace

stream_error convert_stream(int in, int out, bool unix_to_dos) {
#ifdef POSIX_FADV_SEQUENTIAL
  posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);  // a hint: failure is harmless
#endif
  const auto input = std::make_unique_for_overwrite<unsigned char[]>(block_size);
  const auto output =
      std::make_unique_for_overwrite<unsigned char[]>(2 * block_size);
  early_writeback writeback(out);
  for (;;) {
    const ssize_t got = read(in, input.get(), block_size);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {stream_error::reading, errno};
    }
    if (got == 0) return {};
    const std::size_t size = convert_buffer(
        input.get(), static_cast<std::size_t>(got), output.get(), unix_to_dos);
    if (const int error = write_all(out, output.get(), size); error != 0)
      return {stream_error::writing, error};
    writeback.wrote(size);
  }
}
