// Comparing texts of any size in a test: a failure names the sizes and
// shows a short excerpt at the first difference, never a line-by-line diff,
// which for large texts takes time and memory that grow with the square of
// their lines.
#ifndef EOLCONV_TESTS_SAME_TEXT_H_
#define EOLCONV_TESTS_SAME_TEXT_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

inline testing::AssertionResult same_text(std::string_view got, std::string_view expected) {
  if (got == expected) return testing::AssertionSuccess();
  const std::size_t common = std::min(got.size(), expected.size());
  std::size_t at = 0;
  while (at < common && got[at] == expected[at]) ++at;
  const std::size_t from = at < 20 ? 0 : at - 20;
  const auto excerpt = [&](std::string_view text) {
    return testing::PrintToString(std::string(text.substr(std::min(from, text.size()), 60)));
  };
  return testing::AssertionFailure()
         << "texts of " << got.size() << " and " << expected.size()
         << " bytes first differ at byte " << at << ": got " << excerpt(got) << ", expected "
         << excerpt(expected) << " (from byte " << from << ")";
}

#endif  // EOLCONV_TESTS_SAME_TEXT_H_
