#include "file/torn_copy.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "rule/rule.h"

namespace {

constexpr std::size_t piece = 512;
constexpr std::size_t chunk = 128 * piece;

// Reads up to `size` bytes at `offset`, fewer only at the end; the count,
// or -1 with errno set.
long long read_fully(int fd, unsigned char* data, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const long long got = read_at(fd, data + done, size - done, offset + done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<long long>(done);
}

bool all_zero(const unsigned char* data, std::size_t size) {
  return std::all_of(data, data + size, [](unsigned char c) { return c == 0; });
}

// Every piece of the `size` bytes at `copied` is the converted text at its
// offset (`expected`, at least as long) or all zero.
bool each_piece_converted_or_zero(const unsigned char* copied, std::size_t size,
                                  const std::string& expected) {
  for (std::size_t at = 0; at < size; at += piece) {
    const std::size_t length = std::min(piece, size - at);
    if (std::memcmp(copied + at, expected.data() + at, length) != 0 &&
        !all_zero(copied + at, length))
      return false;
  }
  return true;
}

// The file's text converted one way, read on as far as it is compared.
class converted_text {
 public:
  converted_text(int file, bool unix_to_dos) : file_(file), unix_to_dos_(unix_to_dos) {}
  bool allocated() const { return read_ && converted_; }
  // Reads on until a chunk is pending or the file ends: 0 or the error.
  int read_on() {
    while (!ended_ && pending_.size() < chunk) {
      const long long got = read_fully(file_, read_.get(), chunk, offset_);
      if (got < 0) return errno;
      ended_ = got == 0;
      offset_ += static_cast<std::uint64_t>(got);
      const std::size_t size = convert_buffer(read_.get(), static_cast<std::size_t>(got),
                                              converted_.get(), unix_to_dos_);
      pending_.append(reinterpret_cast<const char*>(converted_.get()), size);
    }
    return 0;
  }
  // From the copy's offset on, not yet compared.
  std::string& pending() { return pending_; }

 private:
  int file_;
  bool unix_to_dos_;
  std::unique_ptr<unsigned char[]> read_{new (std::nothrow) unsigned char[chunk]};
  std::unique_ptr<unsigned char[]> converted_{new (std::nothrow) unsigned char[2 * chunk]};
  std::string pending_;
  std::uint64_t offset_ = 0;
  bool ended_ = false;
};

// The check for one direction of the conversion.
stream_error torn_in_direction(int copy, int file, bool unix_to_dos, bool& torn) {
  torn = false;
  converted_text expected(file, unix_to_dos);
  const std::unique_ptr<unsigned char[]> copied(new (std::nothrow) unsigned char[chunk]);
  if (!expected.allocated() || !copied) return {stream_error::reading, ENOMEM};
  for (std::uint64_t copy_offset = 0;;) {
    if (const int error = expected.read_on(); error != 0) return {stream_error::reading, error};
    const long long got = read_fully(copy, copied.get(), chunk, copy_offset);
    if (got < 0) return {stream_error::reading, errno};
    if (got == 0) {
      torn = true;
      return {};
    }
    const std::size_t size = static_cast<std::size_t>(got);
    // Longer than the converted text, or other bytes than it in a piece.
    if (size > expected.pending().size() ||
        !each_piece_converted_or_zero(copied.get(), size, expected.pending()))
      return {};
    expected.pending().erase(0, size);
    copy_offset += size;
  }
}

}  // namespace

stream_error torn_conversion(int copy, int file, bool& torn) {
  for (const bool unix_to_dos : {false, true}) {
    if (const stream_error error = torn_in_direction(copy, file, unix_to_dos, torn);
        error.side != stream_error::none || torn)
      return error;
  }
  return {};
}
