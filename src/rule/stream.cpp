// The copy of one descriptor into another through the line-end rule.
#include "rule/stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#ifdef _WIN32
#include <io.h>
#endif

#include "rule/rule.h"

namespace {

// Large enough that the system calls cost little next to the copy itself.
constexpr std::size_t block_size = std::size_t{256} * 1024;

// Starts writing the output to disk while the rest is still converted, so
// that the sync at the end has little left to wait for. Only a hint: where
// the system cannot do it, nothing changes but the speed.
#ifdef SYNC_FILE_RANGE_WRITE
class early_writeback {
 public:
  explicit early_writeback(int fd) : fd_(fd) {}
  void wrote(std::uint64_t size) {
    written_ += static_cast<off_t>(size);
    if (written_ - started_ < step) return;
    sync_file_range(fd_, started_, written_ - started_, SYNC_FILE_RANGE_WRITE);
    started_ = written_;
  }

 private:
  static constexpr off_t step = off_t{8} * 1024 * 1024;
  int fd_;
  off_t written_ = 0;
  off_t started_ = 0;
};
#else
class early_writeback {
 public:
  explicit early_writeback(int) {}
  void wrote(std::uint64_t) {}
};
#endif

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

// Copies the first `size` bytes of `in` to `out` at its position. Inside the
// system where it can: the bytes then never pass through this program, and
// some file systems share them instead of copying. Otherwise through
// `buffer`, of `buffer_size` bytes.
// `wanted` is asked between pieces: of at most 64 MiB inside the system,
// and of `buffer_size` bytes through the buffer.
#ifdef EOLCONV_HAVE_COPY_FILE_RANGE
// The part of the copy the system makes itself, in pieces of at most
// 64 MiB, from `done` on; stops where it cannot go between these files
// (other file systems, an old kernel) or makes no progress, and the rest
// goes through the buffer.
template <class Wanted>
stream_error copy_start_in_the_system(int in, int out, std::uint64_t size, std::uint64_t& done,
                                      Wanted wanted) {
  constexpr std::uint64_t piece = std::uint64_t{64} * 1024 * 1024;
  while (done < size) {
    if (!wanted()) return {stream_error::given_up, 0};
    off_t from = static_cast<off_t>(done);
    const ssize_t copied =
        copy_file_range(in, &from, out, nullptr, std::min(size - done, piece), 0);
    if (copied > 0) {
      done += static_cast<std::uint64_t>(copied);
      continue;
    }
    if (copied < 0 && errno == EINTR) continue;
    if (copied == 0 || errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)
      return {};
    return {stream_error::writing, errno};
  }
  return {};
}
#endif

template <class Wanted>
stream_error copy_start(int in, int out, std::uint64_t size, unsigned char* buffer,
                        std::size_t buffer_size, Wanted wanted) {
  std::uint64_t done = 0;
#ifdef EOLCONV_HAVE_COPY_FILE_RANGE
  if (const stream_error error = copy_start_in_the_system(in, out, size, done, wanted);
      error.side != stream_error::none)
    return error;
#endif
  while (done < size) {
    if (!wanted()) return {stream_error::given_up, 0};
    const long long got =
        read_at(in, buffer, std::min<std::uint64_t>(buffer_size, size - done), done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {stream_error::reading, errno};
    if (got == 0) return {stream_error::changed, 0};  // the file shrank
    if (const int error = write_all(out, buffer, static_cast<std::size_t>(got)); error != 0)
      return {stream_error::writing, error};
    done += static_cast<std::uint64_t>(got);
  }
  return {};
}

}  // namespace

long long read_at(int fd, unsigned char* data, std::size_t size, std::uint64_t offset) {
#ifdef _WIN32
  const long long here = _lseeki64(fd, 0, SEEK_CUR);
  if (here < 0 || _lseeki64(fd, static_cast<long long>(offset), SEEK_SET) < 0) return -1;
  const int got = _read(fd, data, static_cast<unsigned>(size));
  const int error = errno;
  if (_lseeki64(fd, here, SEEK_SET) < 0) return -1;
  errno = error;
  return got;
#else
  return pread(fd, data, size, static_cast<off_t>(offset));
#endif
}

// Asked for without an exception, so that running out of memory there,
// before any copy exists, is an error like a failed read even where memory
// is too short to throw.
bool stream_buffers::ready() {
  if (!input_) input_.reset(new (std::nothrow) unsigned char[block_size]);
  if (!output_) output_.reset(new (std::nothrow) unsigned char[2 * block_size]);
  return input_ && output_;
}

text_stream::text_stream(int in, bool unix_to_dos, stream_buffers& buffers)
    : in_(in),
      unix_to_dos_(unix_to_dos),
      input_(buffers.ready() ? buffers.input() : nullptr),
      output_(buffers.ready() ? buffers.output() : nullptr) {}

stream_error text_stream::find_change(bool& needs_change) {
  if (!input_ || !output_) return {stream_error::reading, ENOMEM};
  bool after_lf = false;
  // The first block is read without asking: whoever watches the file has
  // just begun to, and a writer seen before the next read is seen in time.
  // Most files are that one block, and each question is a system call.
  bool first_block = true;
  for (;;) {
    if (!first_block && !wanted()) return {stream_error::given_up, 0};
    const long long got = read(in_, input_, block_size);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {stream_error::reading, errno};
    }
#ifdef POSIX_FADV_SEQUENTIAL
    // Only a file of more than one block is worth the hint.
    if (first_block && got == static_cast<long long>(block_size))
      posix_fadvise(in_, 0, 0, POSIX_FADV_SEQUENTIAL);  // a hint: failure is harmless
#endif
    first_block = false;
    const bool lf_before = after_lf;
    const auto size = static_cast<std::size_t>(got);
    if (got > 0 && in_target_form(input_, size, unix_to_dos_, after_lf)) {
      unchanged_ += size;
      continue;
    }
    // An LF that ended the part in form was waiting for a CR at the start of
    // this block, or at the end of the text; the rule gives it one either
    // way, so it goes through the rule with this block.
    needs_change = got > 0 || lf_before;
    held_block_ = size;
    held_lf_ = lf_before;
    unchanged_ -= lf_before;
    return {};
  }
}

stream_error text_stream::write_converted(int out) {
  if (!input_ || !output_) return {stream_error::reading, ENOMEM};
  early_writeback writeback(out);
  if (const stream_error error =
          copy_start(in_, out, unchanged_, output_, 2 * block_size, [this] { return wanted(); });
      error.side != stream_error::none)
    return error;
  writeback.wrote(unchanged_);
  const auto write_block = [&](const unsigned char* block, std::size_t size) {
    const std::size_t converted = convert_buffer(block, size, output_, unix_to_dos_);
    const int error = write_all(out, output_, converted);
    writeback.wrote(converted);
    return error;
  };
  static constexpr unsigned char lf[] = {'\n'};
  if (held_lf_)
    if (const int error = write_block(lf, 1); error != 0) return {stream_error::writing, error};
  if (const int error = write_block(input_, held_block_); error != 0)
    return {stream_error::writing, error};
  for (;;) {
    if (!wanted()) return {stream_error::given_up, 0};
    const long long got = read(in_, input_, block_size);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {stream_error::reading, errno};
    }
    if (got == 0) return {};
    if (const int error = write_block(input_, static_cast<std::size_t>(got)); error != 0)
      return {stream_error::writing, error};
  }
}
