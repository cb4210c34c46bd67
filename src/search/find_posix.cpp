// Directory search on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "search/directory_stream_posix.h"
#include "search/find.h"
#include "search/search_directory_posix.h"
#include "posix/leftovers_posix.h"
#include "search/stored_names_posix.h"
#include "file/temporary_name.h"
#include "posix/system_posix.h"

namespace {

// Only regular files are converted. A symbolic link is not followed: its
// target may lie anywhere, and replacing the link would turn it into a file.
bool is_regular_file(DIR* dir, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_REG;
  struct stat st;
  return fstatat(dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

using temporary_names = std::vector<std::pair<std::string, std::string>>;

// Whether the name of the temporary form `name`, carrying `base`, could be a
// copy of this program's making: a regular file owned by the user who runs
// it, or by the owner of the file `base` names, whose the copy becomes. Any
// other is never read or removed, so it is not kept either: whoever may
// write a directory may plant names of that form by the hundred thousand,
// and they cost no memory. Where the base was cut short, the file is not
// known, and only the run's own names are kept; another owner's copy of such
// a file is left to that owner's runs.
bool could_be_a_copy(int directory, const char* name, std::string_view base) {
  struct stat named;
  if (fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // The run's own needs no look at the file.
  if (owned_like_a_copy(named, geteuid())) return true;
  struct stat file;
  const std::string file_name(base);
  return fstatat(directory, file_name.c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0 &&
         owned_like_a_copy(named, file.st_uid);
}

// Opens `path` as a directory to search. One you may search but not read
// (mode 0733) is opened as a path only: its files can still be named. A
// path longer than the system takes in one call is opened a component at a
// time, from the root or the current directory, following `..` and links
// as one call would.
int open_directory(const std::string& path, search_directory& directory) {
  const auto open_last = [&](int at, const char* name) {
    directory.fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    directory.path_only = directory.fd < 0 && errno == EACCES && open_for_path_only >= 0;
    if (directory.path_only)
      directory.fd = openat(at, name, open_for_path_only | O_DIRECTORY | O_CLOEXEC);
    return directory.fd < 0 ? errno : 0;
  };
  const int error = open_last(AT_FDCWD, path.c_str());
  if (error != ENAMETOOLONG) return error;
  std::vector<std::string> components;
  for (std::size_t start = 0; start < path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) components.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (components.empty()) return ENAMETOOLONG;  // slashes only: never that long
  int at = open(path.front() == '/' ? "/" : ".", open_to_walk | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t i = 0; at >= 0 && i + 1 < components.size(); ++i) {
    const int next = openat(at, components[i].c_str(), open_to_walk | O_DIRECTORY | O_CLOEXEC);
    close(at);
    at = next;
  }
  if (at < 0) return errno;
  const int last_error = open_last(at, components.back().c_str());
  close(at);
  return last_error;
}

bool has_ascii_letter(std::string_view name) {
  return std::any_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// The names of the temporary form in the directory, for the files named in
// it literally: listed once per directory in a run, however many of its
// files are named, so that thousands of names cost one listing, not one
// each, and sorted once, so that each name takes only its own copies from
// it. Only the copies of the files named are kept: anyone who may write the
// directory can plant names of that form, as many as they like. A name that
// the run was not told of before (see expect_patterns) has the directory
// listed again. A directory that cannot be listed has none to offer (its
// files are still found by name). Where the directory folds case, each is
// kept under its folded key, so that a file's copies are found under any
// spelling a run was given.
const temporary_names& temporaries_in(const std::string& path, const search_directory& directory,
                                      std::string_view name, bool folds_case) {
  static std::map<std::string, std::pair<bool, temporary_names>> listed;
  std::vector<std::string>& named = named_bases(path);
  const std::string key = copies_key(name, folds_case);
  const bool told = std::any_of(named.begin(), named.end(), [&](const std::string& base) {
    return folds_case ? std::equal(base.begin(), base.end(), key.begin(), key.end(),
                                   [](char told_unit, char key_unit) {
                                     return ascii_folded(told_unit) == key_unit;
                                   })
                      : base == key;
  });
  if (!told) named.emplace_back(carried_base(name));
  const auto [at, added] = listed.try_emplace(path);
  auto& [keyed_folded, temporaries] = at->second;
  // A name without letters has one key either way.
  const bool keyed_alike = keyed_folded == folds_case || !has_ascii_letter(name);
  if ((!added && told && keyed_alike) || directory.path_only) return temporaries;
  keyed_folded = folds_case;
  temporaries.clear();
  std::vector<std::string> keys;
  keys.reserve(named.size());
  for (const std::string& each : named) keys.push_back(copies_key(each, folds_case));
  std::sort(keys.begin(), keys.end());
  directory_stream dir(directory.fd);
  if (dir.get() == nullptr) return temporaries;
  while (const dirent* entry = readdir(dir.get()))
    if (const auto carried = temporary_name_base(entry->d_name)) {
      std::string listed_key = copies_key(*carried, folds_case);  // a carried base carries itself
      if (std::binary_search(keys.begin(), keys.end(), listed_key) &&
          could_be_a_copy(directory.fd, entry->d_name, *carried))
        temporaries.emplace_back(std::move(listed_key), entry->d_name);
    }
  std::sort(temporaries.begin(), temporaries.end());
  return temporaries;
}

// A name without wildcards is examined on its own, as the listing would
// have judged it: a regular file, not a link, not of the temporary form.
// It is converted under the spelling the directory holds.
int look_up(const pattern_parts& parts, const std::string& path, find_record& ffblk) {
  const std::string typed(parts.name);
  struct stat st;
  if (fstatat(ffblk.directory->fd, typed.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISREG(st.st_mode) || temporary_name_base(typed)) return ENOENT;
  stored_spelling stored = spelling_in(path, ffblk.directory->fd, typed);
  ffblk.folds_case = stored.folds;
  const temporary_names& all = temporaries_in(path, *ffblk.directory, stored.name, stored.folds);
  const std::string key = copies_key(stored.name, stored.folds);
  auto first = std::lower_bound(
      all.begin(), all.end(), key,
      [](const auto& entry, const std::string& wanted) { return entry.first < wanted; });
  auto last = first;
  while (last != all.end() && last->first == key) ++last;
  ffblk.temporaries.assign(first, last);
  ffblk.matches.push_back(stored.name);
  return first_match(ffblk);
}

// Every regular file of the listing that `pattern` matches, but for names
// of the temporary form, which `temporaries_seen` tells of: 0 or the error.
int matches_listed(DIR* dir, std::string_view pattern, name_list& matches, bool& temporaries_seen) {
  for (;;) {
    errno = 0;  // readdir tells its end from its failure only by errno
    const dirent* entry = readdir(dir);
    if (entry == nullptr) return errno;
    const std::string_view name = entry->d_name;
    if (temporary_name_base(name)) {
      temporaries_seen = true;
    } else if (match_wildcard(pattern, name) && is_regular_file(dir, *entry)) {
      matches.push_back(name);
    }
  }
}

// The names of the temporary form in the listing of the files matched only:
// anyone who may write the directory can plant names of that form, as many
// as they like, for files the pattern does not match. 0 or the error.
int copies_listed(DIR* dir, int directory, find_record& ffblk) {
  const name_list& matches = ffblk.matches;
  for (std::size_t at = 0; at < matches.size(); ++at)
    if (has_ascii_letter(matches[at])) {
      ffblk.folds_case = folds_case(directory, matches[at]);
      break;
    }
  name_list bases;
  for (std::size_t at = 0; at < matches.size(); ++at)
    bases.push_back(copies_key(matches[at], ffblk.folds_case));
  bases.sort();
  rewinddir(dir);
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) return errno;
    if (const auto base = temporary_name_base(entry->d_name)) {
      std::string key = copies_key(*base, ffblk.folds_case);
      if (bases.sorted_contains(key) && could_be_a_copy(directory, entry->d_name, *base))
        ffblk.temporaries.emplace_back(std::move(key), entry->d_name);
    }
  }
}

}  // namespace

search_directory::~search_directory() {
  if (fd >= 0) close(fd);
}

int find_first(std::string_view pattern, find_record& ffblk) {
  clear(ffblk);
  const pattern_parts parts = split_pattern(pattern);
  if (parts.name.empty()) return ENOENT;
  const std::string directory =
      parts.directory.empty() ? std::string(".") : std::string(parts.directory);
  auto searched = std::make_shared<search_directory>();
  if (const int error = open_directory(directory, *searched); error != 0) return error;
  ffblk.directory = searched;
  if (parts.name.find_first_of("*?") == std::string_view::npos)
    return look_up(parts, directory, ffblk);
  if (searched->path_only) {
    clear(ffblk);
    return EACCES;  // as listing it would have said
  }

  // The whole listing is taken before the first file is converted: the run
  // creates and renames files in this directory between calls, and what
  // readdir reports across such changes is unspecified. The files first,
  // then the names of the temporary form of those files only.
  const directory_stream dir(searched->fd);
  bool temporaries_seen = false;
  int error = dir.get() == nullptr
                  ? errno
                  : matches_listed(dir.get(), parts.name, ffblk.matches, temporaries_seen);
  // Most directories hold no name of the temporary form: then there is
  // nothing to read a second time for.
  if (error == 0 && temporaries_seen) error = copies_listed(dir.get(), searched->fd, ffblk);
  if (error != 0) {
    clear(ffblk);
    return error;
  }
  ffblk.matches.sort();
  return first_match(ffblk);
}
