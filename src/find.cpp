// The parts of the search that do not touch the file system.
#include "find.h"

#include <utility>

pattern_parts split_pattern(std::string_view pattern) {
#ifdef _WIN32
  std::size_t cut = pattern.find_last_of("\\/") + 1;  // npos + 1 == 0
  const bool drive_alone = cut == 0 && pattern.size() >= 2 && pattern[1] == ':' &&
                           ((pattern[0] >= 'A' && pattern[0] <= 'Z') ||
                            (pattern[0] >= 'a' && pattern[0] <= 'z'));
  if (drive_alone) cut = 2;
#else
  const std::size_t cut = pattern.find_last_of('/') + 1;  // npos + 1 == 0
#endif
  return {pattern.substr(0, cut), pattern.substr(cut)};
}

int find_next(find_record& ffblk) {
  if (ffblk.next >= ffblk.matches.size()) return 1;  // no more files
  ffblk.name = std::move(ffblk.matches[ffblk.next++]);
  return 0;
}
