// The line-end rule as it reads, one byte at a time: what every faster
// implementation is checked against.
#ifndef EOLCONV_TESTS_REFERENCE_RULE_H_
#define EOLCONV_TESTS_REFERENCE_RULE_H_

#include <string>

inline std::string reference(const std::string& text, bool unix_to_dos) {
  std::string out;
  for (const char c : text) {
    if (c == '\r') continue;
    out += c;
    if (c == '\n' && unix_to_dos) out += '\r';
  }
  return out;
}

#endif  // EOLCONV_TESTS_REFERENCE_RULE_H_
