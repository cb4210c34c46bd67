// The vector implementations of the line-end rule, for x86-64 processors.
// Each handles the longest prefix that fills its vectors and returns how much
// input it took, through `consumed`; the caller finishes the tail.
#ifndef EOLCONV_RULE_X86_H_
#define EOLCONV_RULE_X86_H_

#include <cstddef>

bool cpu_has_avx2();
bool cpu_has_avx512();

std::size_t convert_avx2(const unsigned char* in, std::size_t size, unsigned char* out,
                         bool unix_to_dos, std::size_t& consumed);
std::size_t convert_avx512(const unsigned char* in, std::size_t size, unsigned char* out,
                           bool unix_to_dos, std::size_t& consumed);

bool in_target_form_avx2(const unsigned char* in, std::size_t size, bool unix_to_dos,
                         bool& after_lf, std::size_t& consumed);
bool in_target_form_avx512(const unsigned char* in, std::size_t size, bool unix_to_dos,
                           bool& after_lf, std::size_t& consumed);

#endif  // EOLCONV_RULE_X86_H_
