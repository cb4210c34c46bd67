#include "rule/text_compare.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>

namespace {

constexpr std::size_t chunk = std::size_t{64} * 1024;

// One side of a comparison apart from CRs: its text read on from where it
// was, CRs dropped, held until compared.
class text_without_cr {
 public:
  explicit text_without_cr(int fd) : fd_(fd) {}

  // Reads on until a chunk is pending or the text ends: 0 or the error.
  int fill(char* buffer) {
    while (!ended_ && pending_.size() < chunk) {
      const long long got = read_at(fd_, reinterpret_cast<unsigned char*>(buffer), chunk, offset_);
      if (got < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      ended_ = got == 0;
      offset_ += static_cast<std::uint64_t>(got);
      std::remove_copy(buffer, buffer + got, std::back_inserter(pending_), '\r');
    }
    return 0;
  }
  std::string& pending() { return pending_; }
  bool done() const { return ended_ && pending_.empty(); }
  bool ended() const { return ended_; }

 private:
  int fd_;
  std::uint64_t offset_ = 0;
  std::string pending_;  // read, CRs dropped, not yet compared
  bool ended_ = false;
};

// Whether `a` holds nothing but NUL bytes from `at` in what is pending to its
// end: the blocks of a copy that a power cut kept from being written.
stream_error only_nul_to_the_end(text_without_cr& a, std::size_t at, char* buffer, bool& same) {
  same = false;
  for (;;) {
    if (a.pending().find_first_not_of('\0', at) != std::string::npos) return {};
    if (a.ended()) break;
    a.pending().clear();
    at = 0;
    if (const int error = a.fill(buffer); error != 0) return {stream_error::reading, error};
  }
  same = true;
  return {};
}

}  // namespace

stream_error same_bytes(int a, int b, bool& same) {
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

namespace {

stream_error compare_apart_from_cr(int a, int b, bool& same, bool a_may_stop_short) {
  same = false;
  text_without_cr sides[2] = {text_without_cr(a), text_without_cr(b)};
  text_without_cr& left = sides[0];
  text_without_cr& right = sides[1];
  const std::unique_ptr<char[]> buffer(new (std::nothrow) char[chunk]);
  if (!buffer) return {stream_error::reading, ENOMEM};
  for (;;) {
    for (text_without_cr& side : sides)
      if (const int error = side.fill(buffer.get()); error != 0)
        return {stream_error::reading, error};
    const auto common =
        static_cast<std::ptrdiff_t>(std::min(left.pending().size(), right.pending().size()));
    const auto differ = std::mismatch(left.pending().begin(), left.pending().begin() + common,
                                      right.pending().begin());
    if (differ.first != left.pending().begin() + common) {
      if (!a_may_stop_short) return {};
      // A copy cut short by a power cut may end in blocks that were never
      // written, which read as NUL bytes: that is still a start of the text.
      return only_nul_to_the_end(left,
                                 static_cast<std::size_t>(differ.first - left.pending().begin()),
                                 buffer.get(), same);
    }
    for (text_without_cr& side : sides) side.pending().erase(0, static_cast<std::size_t>(common));
    if ((left.done() && right.done()) || (left.done() && a_may_stop_short)) {
      same = true;
      return {};
    }
    // One text ended while the other has more: different.
    if ((left.done() && !right.pending().empty()) || (right.done() && !left.pending().empty()))
      return {};
  }
}

}  // namespace

stream_error same_text_apart_from_cr(int a, int b, bool& same, bool a_may_stop_short) {
  // Memory short for the texts held is an error like a failed read, never
  // an exception through a caller in the middle of putting a file in place.
  try {
    return compare_apart_from_cr(a, b, same, a_may_stop_short);
  } catch (const std::bad_alloc&) {
    same = false;
    return {stream_error::reading, ENOMEM};
  }
}
