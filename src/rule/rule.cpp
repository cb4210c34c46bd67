// The line-end rule, and the choice of the fastest way to apply it here.
#include "rule/rule.h"

#include <cstring>

#if EOLCONV_X86
#include "rule/rule_x86.h"
#endif
#if EOLCONV_NEON
#include "rule/rule_neon.h"
#endif

namespace {

// Conversion and the form check both run in two stages: a vector routine chosen by `path` takes a
// prefix, then the scalar loop carries on from `consumed` to the end. On the scalar path
// `consumed` stays 0 and the loop does all the work. The entry points without a path argument use
// the last entry of the supported list, looked up once and kept.
constexpr unsigned char CR = 0x0D;
constexpr unsigned char LF = 0x0A;

// Each byte is stored unconditionally and the output position moves on only
// when the byte is kept: no branch depends on the data.
std::size_t convert_scalar(const unsigned char* in, std::size_t size, unsigned char* out,
                           bool unix_to_dos) {
  std::size_t kept = 0;
  if (unix_to_dos) {
    // Both slots of a byte are written in one go; the CR slot counts only
    // after an LF, and is overwritten by the next byte otherwise.
    for (std::size_t i = 0; i < size; ++i) {
      const unsigned char c = in[i];
      const unsigned char pair[2] = {c, CR};
      // `kept` is at most 2 * i here, so the pair ends within the 2 * size bytes of `out` even
      // when neither of its bytes counts.
      std::memcpy(out + kept, pair, 2);
      // For LF, CR, 'a' the steps are 2, 0 and 1: the input CR is overwritten by 'a', and `out`
      // holds LF, CR, 'a'.
      kept += static_cast<std::size_t>(c != CR) + (c == LF);
    }
  } else {
    for (std::size_t i = 0; i < size; ++i) {
      const unsigned char c = in[i];
      out[kept] = c;
      kept += c != CR;
    }
  }
  return kept;
}

bool in_target_form_scalar(const unsigned char* in, std::size_t size, bool unix_to_dos,
                           bool& after_lf) {
  bool differs = false;
  if (unix_to_dos) {
    bool lf_before = after_lf;
    for (std::size_t i = 0; i < size; ++i) {
      const bool lf = in[i] == LF;
      // Catches both faults at once: LF 'a' lacks its CR, and 'a' CR has one without an LF before
      // it.
      differs |= (in[i] == CR) != lf_before;
      lf_before = lf;
    }
    // With `size` 0 this hands back the value passed in, so an empty tail keeps what the vector
    // part left.
    after_lf = lf_before;
  } else {
    for (std::size_t i = 0; i < size; ++i) differs |= in[i] == CR;
  }
  return !differs;
}

filter_path fastest_path() {
  // back() relies on the list never being empty and on its order, slowest first.
  static const filter_path fastest = supported_filter_paths().back();
  return fastest;
}

}  // namespace

std::vector<filter_path> supported_filter_paths() {
  std::vector<filter_path> paths = {filter_path::scalar};
#if EOLCONV_X86
  if (cpu_has_avx2()) paths.push_back(filter_path::avx2);
  if (cpu_has_avx512()) paths.push_back(filter_path::avx512);
#endif
#if EOLCONV_NEON
  paths.push_back(filter_path::neon);  // every ARM64 processor has it
#endif
  return paths;
}

const char* filter_path_name(filter_path path) {
  switch (path) {
    case filter_path::scalar:
      return "scalar";
    case filter_path::avx2:
      return "avx2";
    case filter_path::avx512:
      return "avx512";
    case filter_path::neon:
      return "neon";
  }
  return "?";
}

std::size_t convert_buffer_on(filter_path path, const unsigned char* in, std::size_t size,
                              unsigned char* out, bool unix_to_dos) {
  std::size_t consumed = 0;
  std::size_t written = 0;
#if EOLCONV_X86
  if (path == filter_path::avx512)
    written = convert_avx512(in, size, out, unix_to_dos, consumed);
  else if (path == filter_path::avx2)
    written = convert_avx2(in, size, out, unix_to_dos, consumed);
#elif EOLCONV_NEON
  if (path == filter_path::neon) written = convert_neon(in, size, out, unix_to_dos, consumed);
#else
  (void)path;
#endif
  // The tail goes to out + written, since dropped and added CRs make `written` differ from
  // `consumed`.
  return written + convert_scalar(in + consumed, size - consumed, out + written, unix_to_dos);
}

std::size_t convert_buffer(const unsigned char* in, std::size_t size, unsigned char* out,
                           bool unix_to_dos) {
  return convert_buffer_on(fastest_path(), in, size, out, unix_to_dos);
}

bool in_target_form_on(filter_path path, const unsigned char* in, std::size_t size,
                       bool unix_to_dos, bool& after_lf) {
  std::size_t consumed = 0;
  bool in_form = true;
#if EOLCONV_X86
  if (path == filter_path::avx512)
    in_form = in_target_form_avx512(in, size, unix_to_dos, after_lf, consumed);
  else if (path == filter_path::avx2)
    in_form = in_target_form_avx2(in, size, unix_to_dos, after_lf, consumed);
#elif EOLCONV_NEON
  if (path == filter_path::neon)
    in_form = in_target_form_neon(in, size, unix_to_dos, after_lf, consumed);
#else
  (void)path;
#endif
  // The scalar call stands first so that it runs even after the prefix failed; the other way
  // round, && would skip it and `after_lf` would describe the prefix's last byte, not the block's.
  return in_target_form_scalar(in + consumed, size - consumed, unix_to_dos, after_lf) && in_form;
}

bool in_target_form(const unsigned char* in, std::size_t size, bool unix_to_dos, bool& after_lf) {
  return in_target_form_on(fastest_path(), in, size, unix_to_dos, after_lf);
}
