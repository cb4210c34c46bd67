// The comparison of two texts apart from CRs, and byte for byte, must say
// what a plain comparison of the two strings says, for texts that cross the
// comparison's read chunks: a conversion of the other text in either
// direction, one cut short, one cut short with NUL bytes after it (blocks a
// power cut kept from being written), or any other text.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rule/text_compare.h"

namespace {

std::string without_cr(const std::string& text) {
  std::string kept;
  std::remove_copy(text.begin(), text.end(), std::back_inserter(kept), '\r');
  return kept;
}

// What same_text_apart_from_cr must say: the texts without CRs are equal;
// or, where `a` may stop short, `a`'s is the start of `b`'s, or it is
// `b`'s up to where they first differ and NUL bytes from there to its end.
bool reference(const std::string& a, const std::string& b, bool a_may_stop_short) {
  const std::string left = without_cr(a), right = without_cr(b);
  if (left == right) return true;
  if (!a_may_stop_short) return false;
  const std::size_t common = std::min(left.size(), right.size());
  const std::size_t at = static_cast<std::size_t>(
      std::mismatch(left.begin(), left.begin() + common, right.begin()).first - left.begin());
  if (at == left.size()) return true;
  return at < right.size() && left.find_first_not_of('\0', at) == std::string::npos;
}

int file_holding(const std::string& text) {
  const int fd = memfd_create("compare_fuzz", MFD_CLOEXEC);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    std::abort();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const int kind = provider.ConsumeIntegralInRange(0, 3);
  const bool a_may_stop_short = provider.ConsumeBool();
  const int repeat = provider.ConsumeIntegralInRange(1, 40);
  const std::uint32_t cut = provider.ConsumeIntegral<std::uint32_t>();
  const std::size_t nuls = provider.ConsumeIntegralInRange<std::size_t>(0, 70000);
  const bool with_cr = provider.ConsumeBool();
  const std::string piece = provider.ConsumeRandomLengthString();
  const std::string other = provider.ConsumeRemainingBytesAsString();
  std::string b;
  for (int i = 0; i < repeat; ++i) b += piece;
  // `a` made from `b`: its line ends converted one way or the other, cut
  // short, followed by NUL bytes; or other text.
  std::string a;
  for (const char c : without_cr(b)) {
    a += c;
    if (with_cr && c == '\n') a += '\r';
  }
  if (kind >= 1) a.resize(std::min<std::size_t>(a.size(), cut % (a.size() + 1)));
  if (kind == 2) a.append(nuls, '\0');
  if (kind == 3) {
    a.clear();
    for (int i = 0; i < repeat; ++i) a += other;
  }
  const int a_fd = file_holding(a), b_fd = file_holding(b);
  bool same = false;
  if (same_text_apart_from_cr(a_fd, b_fd, same, a_may_stop_short).side != stream_error::none)
    std::abort();
  if (same != reference(a, b, a_may_stop_short)) std::abort();
  if (same_bytes(a_fd, b_fd, same).side != stream_error::none || same != (a == b)) std::abort();
  close(a_fd);
  close(b_fd);
  return 0;
}
