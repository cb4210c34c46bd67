// The line-end rule over buffers: pure, no I/O.
#ifndef EOLCONV_RULE_H_
#define EOLCONV_RULE_H_

#include <cstddef>
#include <vector>

// Applies the line-end rule to `size` bytes of `in` and returns how many
// bytes it wrote to `out`. Every CR is dropped; every LF is written, followed
// by a CR when `unix_to_dos` is set; every other byte is copied. The rule has
// no state, so a text may be cut into blocks anywhere. `out` must have room
// for 2 * `size` bytes, which is the most that the widening direction writes.
std::size_t convert_buffer(const unsigned char* in, std::size_t size, unsigned char* out,
                           bool unix_to_dos);

// The implementations of the rule. All give the same bytes; the vector ones
// run only on processors that have the instructions.
enum class filter_path {
  scalar,  // every build
  avx2,    // table-driven byte shuffles
  avx512,  // byte compression (AVX-512 VBMI2)
  neon,    // table-driven byte shuffles, on ARM64
};

// The paths this processor can run, the fastest last. convert_buffer uses
// the fastest.
std::vector<filter_path> supported_filter_paths();
const char* filter_path_name(filter_path path);

// convert_buffer on a chosen path, which must be supported.
std::size_t convert_buffer_on(filter_path path, const unsigned char* in, std::size_t size,
                              unsigned char* out, bool unix_to_dos);

// Whether `size` bytes of `in` are already what the rule makes of them, so
// that a text made of them needs no change: for -d no CR; for -u every LF
// directly followed by a CR and every CR directly after an LF. Blocks of one
// text are checked in order with one `after_lf`, false before the first
// block: it tells whether the byte before `in` was an LF, and is left telling
// whether the last byte of `in` is one. The text as a whole needs no change
// only if every block passed and `after_lf` is false at its end, since an LF
// at the very end still lacks its CR.
bool in_target_form(const unsigned char* in, std::size_t size, bool unix_to_dos, bool& after_lf);

// in_target_form on a chosen path, which must be supported.
bool in_target_form_on(filter_path path, const unsigned char* in, std::size_t size,
                       bool unix_to_dos, bool& after_lf);

#endif  // EOLCONV_RULE_H_
