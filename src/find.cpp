// The parts of the search that do not touch the file system.
#include "find.h"

pattern_parts split_pattern(std::string_view pattern) {
  const std::size_t cut = pattern.find_last_of('/') + 1;  // npos + 1 == 0
  return {pattern.substr(0, cut), pattern.substr(cut)};
}

bool match_wildcard(std::string_view pattern, std::string_view name) {
  // Greedy scan that remembers the last `*`: on a mismatch, let that star
  // swallow one more byte and retry. Linear in practice, never exponential.
  std::size_t p = 0;
  std::size_t n = 0;
  std::size_t star = std::string_view::npos;
  std::size_t star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_n = n;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}
