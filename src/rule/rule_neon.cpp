// The line-end rule on NEON: eight bytes at a time through table-driven
// byte shuffles, with no branch on the data. An SVE path, where it pays,
// would sit beside this one and be chosen the same way.
#include "rule/rule_neon.h"

#include <arm_neon.h>

#include <array>
#include <cstdint>

namespace {

constexpr unsigned char CR = 0x0D;
constexpr unsigned char LF = 0x0A;

// For each set of bytes to keep out of eight (bit i: byte i), the indices
// that gather them to the front.
constexpr auto compress_table = [] {
  std::array<std::array<std::uint8_t, 8>, 256> table{};
  for (unsigned keep = 0; keep < 256; ++keep) {
    unsigned at = 0;
    for (unsigned i = 0; i < 8; ++i)
      if (keep & (1u << i)) table[keep][at++] = static_cast<std::uint8_t>(i);
    for (; at < 8; ++at) table[keep][at] = 0;
  }
  return table;
}();

// For each set of LFs among eight bytes, the indices that copy the bytes
// and put a CR (index 8, from the second half) after every LF.
constexpr auto widen_table = [] {
  std::array<std::array<std::uint8_t, 16>, 256> table{};
  for (unsigned lfs = 0; lfs < 256; ++lfs) {
    unsigned at = 0;
    for (unsigned i = 0; i < 8; ++i) {
      table[lfs][at++] = static_cast<std::uint8_t>(i);
      if (lfs & (1u << i)) table[lfs][at++] = 8;
    }
    for (; at < 16; ++at) table[lfs][at] = 8;
  }
  return table;
}();

// One bit per byte, byte i to bit i, of a mask of 0x00/0xFF bytes.
inline unsigned bits_of(uint8x8_t mask) {
  static constexpr std::uint8_t weights[8] = {1, 2, 4, 8, 16, 32, 64, 128};
  return vaddv_u8(vand_u8(mask, vld1_u8(weights)));
}

}  // namespace

std::size_t convert_neon(const unsigned char* in, std::size_t size, unsigned char* out,
                         bool unix_to_dos, std::size_t& consumed) {
  const uint8x8_t cr = vdup_n_u8(CR);
  const uint8x8_t lf = vdup_n_u8(LF);
  std::size_t i = 0;
  std::size_t kept = 0;
  // Each step stores a whole vector and moves on by what it kept: at most
  // eight bytes for -d, sixteen for -u, always inside the 2 * size that
  // the caller provides, since the step's eight input bytes are in `in`.
  for (; i + 8 <= size; i += 8) {
    const uint8x8_t bytes = vld1_u8(in + i);
    const unsigned keep = bits_of(vmvn_u8(vceq_u8(bytes, cr)));
    const uint8x8_t gathered = vtbl1_u8(bytes, vld1_u8(compress_table[keep].data()));
    const auto count = static_cast<unsigned>(__builtin_popcount(keep));
    if (!unix_to_dos) {
      vst1_u8(out + kept, gathered);
      kept += count;
      continue;
    }
    // Only the first `count` gathered bytes are text; an LF past them is
    // not one.
    const unsigned lfs = bits_of(vceq_u8(gathered, lf)) & ((1u << count) - 1);
    const uint8x16_t source = vcombine_u8(gathered, cr);
    vst1q_u8(out + kept, vqtbl1q_u8(source, vld1q_u8(widen_table[lfs].data())));
    kept += count + static_cast<unsigned>(__builtin_popcount(lfs));
  }
  consumed = i;
  return kept;
}

bool in_target_form_neon(const unsigned char* in, std::size_t size, bool unix_to_dos,
                         bool& after_lf, std::size_t& consumed) {
  const uint8x16_t cr = vdupq_n_u8(CR);
  const uint8x16_t lf = vdupq_n_u8(LF);
  uint8x16_t differs = vdupq_n_u8(0);
  // The LF mask of the vector before, whose last lane is the byte before.
  uint8x16_t lf_before = vdupq_n_u8(after_lf ? 0xFF : 0);
  std::size_t i = 0;
  for (; i + 16 <= size; i += 16) {
    const uint8x16_t bytes = vld1q_u8(in + i);
    const uint8x16_t crs = vceqq_u8(bytes, cr);
    if (!unix_to_dos) {
      differs = vorrq_u8(differs, crs);
      continue;
    }
    const uint8x16_t lfs = vceqq_u8(bytes, lf);
    // Every CR right after an LF, and every byte right after an LF a CR.
    differs = vorrq_u8(differs, veorq_u8(crs, vextq_u8(lf_before, lfs, 15)));
    lf_before = lfs;
  }
  consumed = i;
  if (unix_to_dos && i > 0) after_lf = vgetq_lane_u8(lf_before, 15) != 0;
  return vmaxvq_u8(differs) == 0;
}
