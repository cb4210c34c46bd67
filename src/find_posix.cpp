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

#include "temporary_name.h"
#include "find.h"
#include "leftovers_posix.h"
#include "system_posix.h"

namespace {

// A listing through its own descriptor, so that the search's handle stays
// open and unread for the conversions.
class directory_stream {
 public:
  explicit directory_stream(int fd) {
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    dir_ = own < 0 ? nullptr : fdopendir(own);
    if (own >= 0 && dir_ == nullptr) close(own);
  }
  ~directory_stream() {
    if (dir_ != nullptr) closedir(dir_);
  }
  directory_stream(const directory_stream&) = delete;
  directory_stream& operator=(const directory_stream&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_ = nullptr;
};

// Only regular files are converted. A symbolic link is not followed: its
// target may lie anywhere, and replacing the link would turn it into a file.
bool is_regular_file(DIR* dir, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_REG;
  struct stat st;
  return fstatat(dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode);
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

// The names of the temporary form in the directory, for the files named in
// it literally: listed once per directory in a run, however many of its
// files are named, so that thousands of names cost one listing, not one
// each, and sorted once, so that each name takes only its own copies from
// it. Only the copies of the files named are kept: anyone who may write the
// directory can plant names of that form, as many as they like. A name that
// the run was not told of before (see expect_patterns) has the directory
// listed again. A directory that cannot be listed has none to offer (its
// files are still found by name).
const temporary_names& temporaries_in(const std::string& path, const search_directory& directory,
                                      std::string_view name) {
  static std::map<std::string, temporary_names> listed;
  std::vector<std::string>& named = named_bases(path);
  const std::string base(carried_base(name));
  const bool told = std::find(named.begin(), named.end(), base) != named.end();
  if (!told) named.push_back(base);
  const auto [at, added] = listed.try_emplace(path);
  if ((!added && told) || directory.path_only) return at->second;
  at->second.clear();
  std::sort(named.begin(), named.end());
  directory_stream dir(directory.fd);
  if (dir.get() == nullptr) return at->second;
  while (const dirent* entry = readdir(dir.get()))
    if (const auto carried = temporary_name_base(entry->d_name))
      if (std::binary_search(named.begin(), named.end(), *carried) &&
          could_be_a_copy(directory.fd, entry->d_name, *carried))
        at->second.emplace_back(*carried, entry->d_name);
  std::sort(at->second.begin(), at->second.end());
  return at->second;
}

// A name without wildcards is examined on its own, as the listing would
// have judged it: a regular file, not a link, not of the temporary form.
int look_up(const pattern_parts& parts, const std::string& path, find_record& ffblk) {
  const std::string name(parts.name);
  struct stat st;
  if (fstatat(ffblk.directory->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno;
  if (!S_ISREG(st.st_mode) || temporary_name_base(name)) return ENOENT;
  ffblk.matches.push_back(name);
  const temporary_names& all = temporaries_in(path, *ffblk.directory, name);
  const std::string_view carried = carried_base(name);
  auto first = std::lower_bound(
      all.begin(), all.end(), carried,
      [](const auto& entry, std::string_view key) { return entry.first < key; });
  auto last = first;
  while (last != all.end() && last->first == carried) ++last;
  ffblk.temporaries.assign(first, last);
  return first_match(ffblk);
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
  // readdir reports across such changes is unspecified.
  directory_stream dir(searched->fd);
  if (dir.get() == nullptr) {
    const int error = errno;
    clear(ffblk);
    return error;
  }
  // The files first, then the names of the temporary form of those files
  // only: anyone who may write the directory can plant names of that form,
  // as many as they like, for files the pattern does not match.
  for (;;) {
    errno = 0;  // readdir tells its end from its failure only by errno
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (!temporary_name_base(name) && match_wildcard(parts.name, name) &&
        is_regular_file(dir.get(), *entry))
      ffblk.matches.emplace_back(name);
  }
  if (errno != 0) {
    const int error = errno;
    clear(ffblk);
    return error;
  }
  std::vector<std::string_view> bases;
  for (const std::string& match : ffblk.matches) bases.push_back(carried_base(match));
  std::sort(bases.begin(), bases.end());
  rewinddir(dir.get());
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) break;
    if (const auto base = temporary_name_base(entry->d_name))
      if (std::binary_search(bases.begin(), bases.end(), *base) &&
          could_be_a_copy(searched->fd, entry->d_name, *base))
        ffblk.temporaries.emplace_back(*base, entry->d_name);
  }
  if (errno != 0) {
    const int error = errno;
    clear(ffblk);
    return error;
  }
  std::sort(ffblk.matches.begin(), ffblk.matches.end());
  return first_match(ffblk);
}
