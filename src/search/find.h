// Expands a file pattern into the regular files it matches, one at a time.
#ifndef EOLCONV_FIND_H_
#define EOLCONV_FIND_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The directory a search went through, held open: the files it yields are
// converted in that directory, whatever happens to its path meanwhile. Each
// platform holds it its own way (search_directory_posix.h,
// search_directory_win32.h).
struct search_directory;

// The names a listing matched, in one block of bytes: a directory of 200,000
// files costs their names' bytes and 8 bytes each, not a string each.
class name_list {
 public:
  void push_back(std::string_view name);
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::string_view operator[](std::size_t at) const {
    return {bytes_.data() + entries_[at].offset, entries_[at].size};
  }
  // In byte order of the names.
  void sort();
  // Whether `name` is among them, once sorted.
  bool sorted_contains(std::string_view name) const;
  void clear();

 private:
  struct entry {
    std::uint32_t offset;
    std::uint32_t size;
  };
  std::string bytes_;
  std::vector<entry> entries_;
};

// The search record. `name` is the file just found, without a directory
// part, and `copies` the names of the temporary form for that file that
// stood beside it (see temporary_name_base); the rest is the search's own
// state between calls.
struct find_record {
  std::string name;
  std::vector<std::string> copies;
  std::shared_ptr<const search_directory> directory;
  name_list matches;
  // Every name of the temporary form in the directory, after the base it
  // carries (ASCII-folded where the directory folds case), sorted.
  std::vector<std::pair<std::string, std::string>> temporaries;
  bool folds_case = false;  // POSIX; the Windows search folds every name
  std::size_t next = 0;
};

// `name` with its ASCII letters in lower case: the key under which a
// directory that folds case holds every spelling of a name.
inline char ascii_folded(char unit) {
  return unit >= 'A' && unit <= 'Z' ? static_cast<char>(unit - 'A' + 'a') : unit;
}
std::string ascii_folded(std::string_view name);

// The key under which the copies of the file `name` are found among
// `temporaries`: the base their names carry, folded where the directory is.
std::string copies_key(std::string_view name, bool folds_case);

// Starts a record over: no matches and no temporary names.
void clear(find_record& ffblk);
// Ends find_first once the listing is in the record: yields the first match.
int first_match(find_record& ffblk);

// The patterns of a run, told before its first search: a directory whose
// files are named without wildcards is listed once for all of them, and
// keeps the names of the temporary form of those files only (POSIX; on
// Windows, of every file). A name not told is listed for when it comes.
void expect_patterns(const std::vector<std::string_view>& patterns);
// The files named without wildcards in `directory` (a pattern's directory
// part, "." for none) so far, by the base their temporary names carry.
std::vector<std::string>& named_bases(const std::string& directory);

// Starts a search for `pattern`. Returns 0 and fills `ffblk.name` when a file
// matched; non-zero when none did, also when the directory is missing or the
// pattern names a directory. search_failed() tells a search that could not
// be made from one that found nothing.
int find_first(std::string_view pattern, find_record& ffblk);

// True for a result of find_first that is a failure of the run, not a
// pattern that matched nothing: the search ran out of memory.
bool search_failed(int result);

// For a result of find_first that another program caused by holding the
// pattern's directory (on Windows, where the search holds it too), the
// reason to refuse the pattern with, and the run goes on; else nothing.
std::string search_refusal(int result);

// Moves to the next match of the search that `ffblk` carries. Returns 0 when
// there is one, non-zero at the end.
int find_next(find_record& ffblk);

// A pattern cut after its last directory separator. `directory` keeps the
// separator, so that `directory` followed by a found name designates the file
// found. Wildcards count only in `name`. On Windows `\` and `/` both end a
// directory, and a drive such as "C:" may stand alone before the name.
struct pattern_parts {
  std::string_view directory;
  std::string_view name;
};
pattern_parts split_pattern(std::string_view pattern);

// Match of `name` against `pattern`, one code unit at a time: `*` matches any
// run of units, the empty run and dots included, `?` exactly one unit, any
// other unit itself. Bytes on POSIX; on Windows the search folds case first
// and matches code points, so that `?` stands for one character.
template <typename Char>
bool match_wildcard(std::basic_string_view<Char> pattern, std::basic_string_view<Char> name) {
  // Greedy scan that remembers the last `*`: on a mismatch, let that star
  // swallow one more unit and retry. Never exponential.
  constexpr auto npos = std::basic_string_view<Char>::npos;
  std::size_t p = 0;
  std::size_t n = 0;
  std::size_t star = npos;
  std::size_t star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == Char('*')) {
      star = p++;
      star_n = n;
    } else if (p < pattern.size() && (pattern[p] == Char('?') || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (star != npos) {
      p = star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == Char('*')) ++p;
  return p == pattern.size();
}

inline bool match_wildcard(std::string_view pattern, std::string_view name) {
  return match_wildcard<char>(pattern, name);
}

#endif  // EOLCONV_FIND_H_
