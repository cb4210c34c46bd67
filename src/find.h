// Expands a file pattern into the regular files it matches, one at a time.
#ifndef EOLCONV_FIND_H_
#define EOLCONV_FIND_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The search record. `name` is the file just found, without a directory
// part; the rest is the search's own state between calls.
struct find_record {
  std::string name;
  std::vector<std::string> matches;
  std::size_t next = 0;
};

// Starts a search for `pattern`. Returns 0 and fills `ffblk.name` when a file
// matched; non-zero when none did, also when the directory is missing or the
// pattern names a directory.
int find_first(std::string_view pattern, find_record& ffblk);

// Moves to the next match of the search that `ffblk` carries. Returns 0 when
// there is one, non-zero at the end.
int find_next(find_record& ffblk);

// A pattern cut after its last directory separator. `directory` keeps the
// separator, so that `directory` followed by a found name designates the file
// found. Wildcards count only in `name`.
struct pattern_parts {
  std::string_view directory;
  std::string_view name;
};
pattern_parts split_pattern(std::string_view pattern);

// Byte-wise match of `name` against `pattern`: `*` matches any run of bytes,
// the empty run and dots included, `?` exactly one byte, any other byte
// itself.
bool match_wildcard(std::string_view pattern, std::string_view name);

#endif  // EOLCONV_FIND_H_
