// The NEON implementations of the line-end rule, for ARM64 processors (all
// of which have NEON). Each handles the longest prefix that fills its
// vectors and returns how much input it took, through `consumed`; the caller
// finishes the tail.
#ifndef EOLCONV_RULE_NEON_H_
#define EOLCONV_RULE_NEON_H_

#include <cstddef>

std::size_t convert_neon(const unsigned char* in, std::size_t size, unsigned char* out,
                         bool unix_to_dos, std::size_t& consumed);

bool in_target_form_neon(const unsigned char* in, std::size_t size, bool unix_to_dos,
                         bool& after_lf, std::size_t& consumed);

#endif  // EOLCONV_RULE_NEON_H_
