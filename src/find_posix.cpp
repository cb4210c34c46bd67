// Directory search on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "convert.h"
#include "find.h"

namespace {

class directory_stream {
 public:
  explicit directory_stream(const char* path) : dir_(opendir(path)) {}
  ~directory_stream() {
    if (dir_ != nullptr) closedir(dir_);
  }
  directory_stream(const directory_stream&) = delete;
  directory_stream& operator=(const directory_stream&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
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

// The names of the temporary form in `directory`, for the files named in it
// literally: listed once per directory in a run, however many of its files
// are named, so that thousands of names cost one listing, not one each. A
// directory that cannot be listed has none to offer (its files are still
// found by name).
const temporary_names& temporaries_in(const std::string& directory) {
  static std::map<std::string, temporary_names> listed;
  const auto [at, added] = listed.try_emplace(directory);
  if (!added) return at->second;
  directory_stream dir(directory.c_str());
  if (dir.get() == nullptr) return at->second;
  while (const dirent* entry = readdir(dir.get()))
    if (const auto base = temporary_name_base(entry->d_name))
      at->second.emplace_back(*base, entry->d_name);
  return at->second;
}

// A name without wildcards is examined on its own, as the listing would
// have judged it: a regular file, not a link, not of the temporary form.
int look_up(const pattern_parts& parts, const std::string& directory,
            find_record& ffblk) {
  const std::string path = std::string(parts.directory) + std::string(parts.name);
  struct stat st;
  if (fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISREG(st.st_mode) || temporary_name_base(parts.name)) return ENOENT;
  ffblk.matches.emplace_back(parts.name);
  ffblk.temporaries = temporaries_in(directory);
  return first_match(ffblk);
}

}  // namespace

int find_first(std::string_view pattern, find_record& ffblk) {
  clear(ffblk);
  const pattern_parts parts = split_pattern(pattern);
  if (parts.name.empty()) return ENOENT;
  const std::string directory =
      parts.directory.empty() ? std::string(".") : std::string(parts.directory);
  if (parts.name.find_first_of("*?") == std::string_view::npos)
    return look_up(parts, directory, ffblk);

  // The whole listing is taken before the first file is converted: the run
  // creates and renames files in this directory between calls, and what
  // readdir reports across such changes is unspecified.
  directory_stream dir(directory.c_str());
  if (dir.get() == nullptr) return errno;
  for (;;) {
    errno = 0;  // readdir tells its end from its failure only by errno
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (const auto base = temporary_name_base(name)) {
      ffblk.temporaries.emplace_back(*base, name);
    } else if (match_wildcard(parts.name, name) &&
               is_regular_file(dir.get(), *entry)) {
      ffblk.matches.emplace_back(name);
    }
  }
  if (errno != 0) {
    const int error = errno;
    clear(ffblk);
    return error;
  }
  std::sort(ffblk.matches.begin(), ffblk.matches.end());
  return first_match(ffblk);
}
