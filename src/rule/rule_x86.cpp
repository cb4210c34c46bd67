// Vector implementations of the line-end rule for x86-64. Neither branches on
// the data: a block is compacted the same way whether it holds no line end
// or nothing else, so dense CRs cost no more than sparse ones.
#include "rule/rule_x86.h"

#include <cpuid.h>
#include <immintrin.h>

#include <array>
#include <cstdint>

namespace {

constexpr unsigned char CR = 0x0D;
constexpr unsigned char LF = 0x0A;

// For each 8-bit keep mask, the positions of its set bits in order, as the
// byte indices of a shuffle that packs the kept bytes of an 8-byte group.
constexpr std::array<std::uint64_t, 256> make_pack_table() {
  std::array<std::uint64_t, 256> table{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    unsigned slot = 0;
    for (unsigned bit = 0; bit < 8; ++bit)
      if (mask & (1u << bit)) table[mask] |= std::uint64_t{bit} << (8 * slot++);
  }
  return table;
}
constexpr std::array<std::uint64_t, 256> pack_table = make_pack_table();

// Packs the bytes of `v` whose bits are set in `keep` to `out` and returns
// the end of what it packed. Stores 16 bytes, kept or not: the caller leaves
// room, and the next store overwrites the surplus.
__attribute__((target("avx2,popcnt"))) inline unsigned char* pack16(__m128i v, unsigned keep,
                                                                    unsigned char* out) {
  const unsigned low = keep & 0xFF;
  const unsigned high = (keep >> 8) & 0xFF;
  const __m128i order =
      _mm_set_epi64x(static_cast<long long>(pack_table[high] + 0x0808080808080808ULL),
                     static_cast<long long>(pack_table[low]));
  const __m128i packed = _mm_shuffle_epi8(v, order);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), packed);
  out += _mm_popcnt_u32(low);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_unpackhi_epi64(packed, packed));
  return out + _mm_popcnt_u32(high);
}

}  // namespace

namespace {

// Asked of the processor itself, and of the system through the register
// state it saves (XCR0): a processor's vector registers are of use only
// where the system saves them across a switch of threads. The compiler's
// own check needs a runtime library that not every system links.
struct cpu_features {
  bool avx2 = false;
  bool avx512 = false;
};

cpu_features ask_the_processor() {
  cpu_features features;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return features;
  const bool popcnt = (ecx & bit_POPCNT) != 0;
  if ((ecx & bit_OSXSAVE) == 0 || (ecx & bit_AVX) == 0) return features;
  unsigned low = 0, high = 0;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  const std::uint64_t saved = (std::uint64_t{high} << 32) | low;
  constexpr std::uint64_t vector_state = 0x6;   // the SSE and AVX registers
  constexpr std::uint64_t avx512_state = 0xE0;  // the mask and AVX-512 registers
  unsigned leaf7_ebx = 0, leaf7_ecx = 0;
  if (!__get_cpuid_count(7, 0, &eax, &leaf7_ebx, &leaf7_ecx, &edx)) return features;
  features.avx2 = popcnt && (saved & vector_state) == vector_state && (leaf7_ebx & bit_AVX2);
  features.avx512 = features.avx2 && (saved & avx512_state) == avx512_state &&
                    (leaf7_ebx & bit_AVX512BW) && (leaf7_ecx & bit_AVX512VBMI) &&
                    (leaf7_ecx & bit_AVX512VBMI2);
  return features;
}

const cpu_features& processor() {
  static const cpu_features features = ask_the_processor();
  return features;
}

}  // namespace

bool cpu_has_avx2() { return processor().avx2; }

bool cpu_has_avx512() { return processor().avx512; }

__attribute__((target("avx2,popcnt"))) std::size_t convert_avx2(const unsigned char* in,
                                                                std::size_t size,
                                                                unsigned char* out,
                                                                bool unix_to_dos,
                                                                std::size_t& consumed) {
  unsigned char* end = out;
  std::size_t i = 0;
  if (!unix_to_dos) {
    const __m256i cr = _mm256_set1_epi8(CR);
    for (; i + 32 <= size; i += 32) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
      const auto keep = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, cr)));
      end = pack16(_mm256_castsi256_si128(v), keep & 0xFFFF, end);
      end = pack16(_mm256_extracti128_si256(v, 1), keep >> 16, end);
    }
  } else {
    // Each input byte gets two output slots: the byte itself, kept unless
    // it is a CR, and a CR, kept only after an LF.
    const __m128i cr = _mm_set1_epi8(CR);
    const __m128i lf = _mm_set1_epi8(LF);
    const __m128i all = _mm_set1_epi8(-1);
    for (; i + 16 <= size; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
      const __m128i keep_byte = _mm_xor_si128(_mm_cmpeq_epi8(v, cr), all);
      const __m128i keep_cr = _mm_cmpeq_epi8(v, lf);
      const auto keep_low =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_unpacklo_epi8(keep_byte, keep_cr)));
      const auto keep_high =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_unpackhi_epi8(keep_byte, keep_cr)));
      end = pack16(_mm_unpacklo_epi8(v, cr), keep_low, end);
      end = pack16(_mm_unpackhi_epi8(v, cr), keep_high, end);
    }
  }
  consumed = i;
  return static_cast<std::size_t>(end - out);
}

// The compression goes into a register with merge masking and then out in
// one plain store: the compressing store and zero masking are slow on some
// processors.
__attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt"))) std::size_t
convert_avx512(const unsigned char* in, std::size_t size, unsigned char* out, bool unix_to_dos,
               std::size_t& consumed) {
  const __m512i cr = _mm512_set1_epi8(CR);
  unsigned char* end = out;
  std::size_t i = 0;
  if (!unix_to_dos) {
    for (; i + 64 <= size; i += 64) {
      const __m512i v = _mm512_loadu_si512(in + i);
      const __mmask64 keep = _mm512_cmpneq_epi8_mask(v, cr);
      _mm512_storeu_si512(end, _mm512_mask_compress_epi8(v, keep, v));
      end += _mm_popcnt_u64(keep);
    }
  } else {
    // 32 input bytes fill 64 slots: even slots the bytes, odd ones CRs.
    alignas(64) unsigned char twice[64];
    for (unsigned slot = 0; slot < 64; ++slot) twice[slot] = slot / 2;
    const __m512i doubling = _mm512_load_si512(twice);
    const __m512i lf = _mm512_set1_epi8(LF);
    constexpr __mmask64 odd = 0xAAAAAAAAAAAAAAAAULL;
    for (; i + 32 <= size; i += 32) {
      // (The masked forms keep GCC from seeing the intrinsics' undefined
      // upper halves as uninitialised values.)
      const __m512i v = _mm512_maskz_loadu_epi8(0xFFFFFFFFULL, in + i);
      const __m512i doubled = _mm512_mask_permutexvar_epi8(v, ~__mmask64{0}, doubling, v);
      const __mmask64 keep = _mm512_mask_cmpneq_epi8_mask(~odd, doubled, cr) |
                             _mm512_mask_cmpeq_epi8_mask(odd, doubled, lf);
      const __m512i slots = _mm512_mask_blend_epi8(odd, doubled, cr);
      _mm512_storeu_si512(end, _mm512_mask_compress_epi8(slots, keep, slots));
      end += _mm_popcnt_u64(keep);
    }
  }
  consumed = i;
  return static_cast<std::size_t>(end - out);
}

// The form check compares bit masks: a text needs no change when its CRs sit
// exactly one place after its LFs (-u), or when it has no CR (-d). The
// differences are gathered without a branch and looked at once at the end.
__attribute__((target("avx2,popcnt"))) bool in_target_form_avx2(const unsigned char* in,
                                                                std::size_t size, bool unix_to_dos,
                                                                bool& after_lf,
                                                                std::size_t& consumed) {
  const __m256i cr = _mm256_set1_epi8(CR);
  const __m256i lf = _mm256_set1_epi8(LF);
  std::uint32_t differs = 0;
  std::uint32_t carry = after_lf;
  std::size_t i = 0;
  for (; i + 32 <= size; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const auto crs = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, cr)));
    if (!unix_to_dos) {
      differs |= crs;
      continue;
    }
    const auto lfs = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, lf)));
    differs |= crs ^ ((lfs << 1) | carry);
    carry = lfs >> 31;
  }
  if (unix_to_dos) after_lf = carry != 0;
  consumed = i;
  return differs == 0;
}

__attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt"))) bool
in_target_form_avx512(const unsigned char* in, std::size_t size, bool unix_to_dos, bool& after_lf,
                      std::size_t& consumed) {
  const __m512i cr = _mm512_set1_epi8(CR);
  const __m512i lf = _mm512_set1_epi8(LF);
  std::uint64_t differs = 0;
  std::uint64_t carry = after_lf;
  std::size_t i = 0;
  for (; i + 64 <= size; i += 64) {
    const __m512i v = _mm512_loadu_si512(in + i);
    const std::uint64_t crs = _mm512_cmpeq_epi8_mask(v, cr);
    if (!unix_to_dos) {
      differs |= crs;
      continue;
    }
    const std::uint64_t lfs = _mm512_cmpeq_epi8_mask(v, lf);
    differs |= crs ^ ((lfs << 1) | carry);
    carry = lfs >> 63;
  }
  if (unix_to_dos) after_lf = carry != 0;
  consumed = i;
  return differs == 0;
}
