// The copy of one descriptor into another through the line-end rule.
#include "stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#ifdef _WIN32
#include <io.h>
#endif

#include "rule.h"

namespace {

// Large enough that the system calls cost little next to the copy itself.
constexpr std::size_t block_size = 256 * 1024;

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
  static constexpr off_t step = 8 * 1024 * 1024;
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
template <class Wanted>
stream_error copy_start(int in, int out, std::uint64_t size,
                        unsigned char* buffer, std::size_t buffer_size, Wanted wanted) {
  std::uint64_t done = 0;
#ifdef EOLCONV_HAVE_COPY_FILE_RANGE
  constexpr std::uint64_t piece = 64 * 1024 * 1024;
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
    // Not between these files (other file systems, an old kernel), or no
    // progress: the rest goes the ordinary way.
    if (copied == 0 || errno == EXDEV || errno == ENOSYS ||
        errno == EOPNOTSUPP || errno == EINVAL)
      break;
    return {stream_error::writing, errno};
  }
#endif
  while (done < size) {
    if (!wanted()) return {stream_error::given_up, 0};
    const long long got =
        read_at(in, buffer, std::min<std::uint64_t>(buffer_size, size - done), done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {stream_error::reading, errno};
    if (got == 0) return {stream_error::changed, 0};  // the file shrank
    if (const int error = write_all(out, buffer, static_cast<std::size_t>(got));
        error != 0)
      return {stream_error::writing, error};
    done += static_cast<std::uint64_t>(got);
  }
  return {};
}

}  // namespace

long long read_at(int fd, unsigned char* data, std::size_t size,
                  std::uint64_t offset) {
#ifdef _WIN32
  const long long here = _lseeki64(fd, 0, SEEK_CUR);
  if (here < 0 || _lseeki64(fd, static_cast<long long>(offset), SEEK_SET) < 0)
    return -1;
  const int got = _read(fd, data, static_cast<unsigned>(size));
  const int error = errno;
  if (_lseeki64(fd, here, SEEK_SET) < 0) return -1;
  errno = error;
  return got;
#else
  return pread(fd, data, size, static_cast<off_t>(offset));
#endif
}

// The two buffers are the program's only large allocations. They are
// asked for without an exception, so that running out of memory there,
// before any copy exists, is an error like a failed read even where memory
// is too short to throw.
text_stream::text_stream(int in, bool unix_to_dos)
    : in_(in),
      unix_to_dos_(unix_to_dos),
      input_(new (std::nothrow) unsigned char[block_size]),
      output_(new (std::nothrow) unsigned char[2 * block_size]) {}

stream_error text_stream::find_change(bool& needs_change) {
  if (!input_ || !output_) return {stream_error::reading, ENOMEM};
  bool after_lf = false;
  // The first block is read without asking: whoever watches the file has
  // just begun to, and a writer seen before the next read is seen in time.
  // Most files are that one block, and each question is a system call.
  bool first_block = true;
  for (;;) {
    if (!first_block && !wanted()) return {stream_error::given_up, 0};
    const long long got = read(in_, input_.get(), block_size);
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
    if (got > 0 && in_target_form(input_.get(), size, unix_to_dos_, after_lf)) {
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
  if (const stream_error error = copy_start(in_, out, unchanged_, output_.get(),
                                            2 * block_size, [this] { return wanted(); });
      error.side != stream_error::none)
    return error;
  writeback.wrote(unchanged_);
  const auto write_block = [&](const unsigned char* block, std::size_t size) {
    const std::size_t converted =
        convert_buffer(block, size, output_.get(), unix_to_dos_);
    const int error = write_all(out, output_.get(), converted);
    writeback.wrote(converted);
    return error;
  };
  static constexpr unsigned char lf[] = {'\n'};
  if (held_lf_)
    if (const int error = write_block(lf, 1); error != 0)
      return {stream_error::writing, error};
  if (const int error = write_block(input_.get(), held_block_); error != 0)
    return {stream_error::writing, error};
  for (;;) {
    if (!wanted()) return {stream_error::given_up, 0};
    const long long got = read(in_, input_.get(), block_size);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {stream_error::reading, errno};
    }
    if (got == 0) return {};
    if (const int error = write_block(input_.get(), static_cast<std::size_t>(got));
        error != 0)
      return {stream_error::writing, error};
  }
}

stream_error same_bytes(int a, int b, bool& same) {
  constexpr std::size_t chunk = 64 * 1024;
  same = false;
  const std::unique_ptr<unsigned char[]> left(new (std::nothrow) unsigned char[chunk]);
  const std::unique_ptr<unsigned char[]> right(new (std::nothrow) unsigned char[chunk]);
  if (!left || !right) return {stream_error::reading, ENOMEM};
  for (std::uint64_t offset = 0;;) {
    const long long got = read_at(a, left.get(), chunk, offset);
    if (got < 0) return {stream_error::reading, errno};
    const long long other = read_at(b, right.get(), chunk, offset);
    if (other < 0) return {stream_error::reading, errno};
    if (got != other) return {};
    if (got == 0) break;
    if (std::memcmp(left.get(), right.get(), static_cast<std::size_t>(got)) != 0) return {};
    offset += static_cast<std::uint64_t>(got);
  }
  same = true;
  return {};
}

// Both texts are read from their start with read_at, so neither
// descriptor's position matters or, where it is kept, moves.
stream_error same_text_apart_from_cr(int a, int b, bool& same, bool a_may_stop_short) {
  constexpr std::size_t chunk = 64 * 1024;
  struct side {
    int fd;
    std::uint64_t offset = 0;
    std::string pending;  // read, CRs dropped, not yet compared
    bool ended = false;
  };
  side sides[2] = {{a, 0, {}, false}, {b, 0, {}, false}};
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[chunk]);
  if (!buffer) return {stream_error::reading, ENOMEM};
  // Reads on until a chunk is pending or the file ends; 0 or the error.
  const auto fill = [&](side& s) {
    while (!s.ended && s.pending.size() < chunk) {
      const long long got =
          read_at(s.fd, reinterpret_cast<unsigned char*>(buffer.get()), chunk, s.offset);
      if (got < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      s.ended = got == 0;
      s.offset += static_cast<std::uint64_t>(got);
      std::remove_copy(buffer.get(), buffer.get() + got, std::back_inserter(s.pending), '\r');
    }
    return 0;
  };
  for (;;) {
    for (side& s : sides)
      if (const int error = fill(s); error != 0) return {stream_error::reading, error};
    const std::size_t common = std::min(sides[0].pending.size(), sides[1].pending.size());
    if (sides[0].pending.compare(0, common, sides[1].pending, 0, common) != 0) {
      // A copy cut short by a power cut may end in blocks that were never
      // written, which read as NUL bytes: that is still a start of the text.
      std::size_t at = 0;
      while (sides[0].pending[at] == sides[1].pending[at]) ++at;
      same = false;
      if (!a_may_stop_short) return {};
      side& a_side = sides[0];
      for (;;) {
        if (a_side.pending.find_first_not_of('\0', at) != std::string::npos) return {};
        if (a_side.ended) break;
        a_side.pending.clear();
        at = 0;
        if (const int error = fill(a_side); error != 0) return {stream_error::reading, error};
      }
      same = true;
      return {};
    }
    for (side& s : sides) s.pending.erase(0, common);
    const bool a_done = sides[0].ended && sides[0].pending.empty();
    const bool b_done = sides[1].ended && sides[1].pending.empty();
    if (a_done && b_done) {
      same = true;
      return {};
    }
    if (a_done && a_may_stop_short) {
      same = true;
      return {};
    }
    if ((a_done && !sides[1].pending.empty()) || (b_done && !sides[0].pending.empty())) {
      same = false;
      return {};
    }
  }
}
