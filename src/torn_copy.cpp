/*
 * Tests whether one open file is a conversion of another in which some 512-byte pieces may read as
 * zeros. The file is read in chunks and converted into a string of expected text, against which
 * the copy's chunks are held piece by piece at the same offsets. Each direction starts both files
 * afresh from offset zero, and the first piece that fits neither way ends it.
 */
#include "torn_copy.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "rule.h"

namespace {

constexpr std::size_t piece = 512;
// A multiple of `piece`, so that each chunk of the copy starts on a piece boundary.
constexpr std::size_t chunk = 128 * piece;

// Reads up to `size` bytes at `offset`, fewer only at the end; the count,
// or -1 with errno set.
long long read_fully(int fd, unsigned char* data, std::size_t size, std::uint64_t offset) {
  // A short read is not yet the end, so reading goes on until the buffer is full; that keeps the
  // copy's offsets at multiples of 512.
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

// The check for one direction of the conversion.
stream_error torn_in_direction(int copy, int file, bool unix_to_dos, bool& torn) {
  const std::unique_ptr<unsigned char[]> read(new (std::nothrow) unsigned char[chunk]);
  const std::unique_ptr<unsigned char[]> converted(new (std::nothrow) unsigned char[2 * chunk]);
  const std::unique_ptr<unsigned char[]> copied(new (std::nothrow) unsigned char[chunk]);
  if (!read || !converted || !copied) return {stream_error::reading, ENOMEM};
  std::string expected;  // converted text from the copy's offset on, not yet compared
  std::uint64_t file_offset = 0, copy_offset = 0;
  bool file_ended = false;
  torn = false;
  for (;;) {
    // Afterwards `expected` holds at least a chunk or the file has ended, so a larger chunk of the
    // copy means it outruns the whole converted text.
    while (!file_ended && expected.size() < chunk) {
      const long long got = read_fully(file, read.get(), chunk, file_offset);
      if (got < 0) return {stream_error::reading, errno};
      file_ended = got == 0;
      file_offset += static_cast<std::uint64_t>(got);
      const std::size_t size =
          convert_buffer(read.get(), static_cast<std::size_t>(got), converted.get(), unix_to_dos);
      expected.append(reinterpret_cast<const char*>(converted.get()), size);
    }
    const long long got = read_fully(copy, copied.get(), chunk, copy_offset);
    if (got < 0) return {stream_error::reading, errno};
    // Every piece has passed. A copy cut short passes too, as do an empty one and an undamaged
    // conversion.
    if (got == 0) {
      torn = true;
      return {};
    }
    const std::size_t size = static_cast<std::size_t>(got);
    if (size > expected.size()) return {};  // longer than the converted text
    // A copy of 1300 bytes is compared as 512, 512 and 276 bytes.
    for (std::size_t at = 0; at < size; at += piece) {
      const std::size_t length = std::min(piece, size - at);
      if (std::memcmp(copied.get() + at, expected.data() + at, length) != 0 &&
          !all_zero(copied.get() + at, length))
        return {};
    }
    expected.erase(0, size);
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
