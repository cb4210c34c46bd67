/*
 * Checks wildcard matching and the cutting of a pattern into directory and name, mostly through
 * tables of cases. The loops use EXPECT, so a failing row prints its pattern and the rows after it
 * still run. The tests share no state and touch no files.
 */
#include "search/find.h"

#include <gtest/gtest.h>

namespace {

struct match_case {
  const char* pattern;
  const char* name;
  bool matches;
};

TEST(MatchWildcard, Table) {
  // The row of repeated `a*` has no b to find, so a matcher that retries each star's split in
  // every combination slows down badly there. In the last row `\xe9` ends at the t; a hex digit
  // after it would join the escape.
  const match_case cases[] = {
      {"a.txt", "a.txt", true},
      {"a.txt", "A.TXT", false},  // case counts
      {"a.txt", "a.txt.bak", false},
      {"*", "anything", true},
      {"*", ".hidden", true},
      {"*", "", true},
      {"*.txt", "a.txt", true},
      {"*.txt", ".txt", true},
      {"*.txt", "a.b.txt", true},
      {"*.txt", "a.txt.old", false},
      {"*.*", "noext", false},
      {"?", "a", true},
      {"?", "", false},
      {"?", "ab", false},
      {"a?c", "abc", true},
      {"a?c", "a.c", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"**x", "yx", true},
      {"*\\*", "a\\b", true},  // a backslash is an ordinary byte
      {"\xe9*", "\xe9t\xe9", true},
  };
  for (const match_case& c : cases)
    EXPECT_EQ(match_wildcard(c.pattern, c.name), c.matches) << c.pattern << " vs " << c.name;
}

// In each row directory and name joined give the pattern back: the separator stays with the
// directory, and either part may be empty.
struct split_case {
  const char* pattern;
  const char* directory;
  const char* name;
};

TEST(SplitPattern, CutsAfterTheLastSeparator) {
  const split_case cases[] = {
      {"*.txt", "", "*.txt"},
      {"sub/*.txt", "sub/", "*.txt"},
      {"a/b/c?", "a/b/", "c?"},
      {"/abs/x", "/abs/", "x"},
      {"/", "/", ""},
      {"dir/", "dir/", ""},
      {"sub\\x/*.txt", "sub\\x/", "*.txt"},
      {"*/x", "*/", "x"},  // wildcards in the directory part are literal
#ifdef _WIN32
      // Both slashes end a directory, and a drive may stand alone.
      {"a\\b", "a\\", "b"},
      {"SUB\\*.TXT", "SUB\\", "*.TXT"},
      {"A:*.TXT", "A:", "*.TXT"},
      {"A:SUB\\*.TXT", "A:SUB\\", "*.TXT"},
      {"z:", "z:", ""},
      {"\\\\server\\share\\*.txt", "\\\\server\\share\\", "*.txt"},
      {"1:x", "", "1:x"},
#else
      {"a\\b", "", "a\\b"},  // a backslash is an ordinary byte
      {"A:*.TXT", "", "A:*.TXT"},
#endif
  };
  for (const split_case& c : cases) {
    const pattern_parts parts = split_pattern(c.pattern);
    EXPECT_EQ(parts.directory, c.directory) << c.pattern;
    EXPECT_EQ(parts.name, c.name) << c.pattern;
  }
}

TEST(MatchWildcard, CodePoints) {
  // On Windows names are matched as code points: `?` is one character.
  EXPECT_TRUE(match_wildcard<char32_t>(U"?.TXT", U"\u00c9.TXT"));
  EXPECT_TRUE(match_wildcard<char32_t>(U"*\U0001F600*", U"A\U0001F600B"));
  EXPECT_FALSE(match_wildcard<char32_t>(U"??", U"\U0001F600"));
}

}  // namespace
