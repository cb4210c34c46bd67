#include "search/stored_names_posix.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "search/directory_stream_posix.h"
#include "search/find.h"

namespace {

std::string flipped_case(std::string_view name) {
  std::string other(name);
  for (char& c : other) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return other;
}

bool opens(int directory, const std::string& name) {
  struct stat status;
  return fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// What a directory held when it was last listed, found by folded key (and
// by exact name within it), and whether it folds case (learned from its first
// listing: it is the directory's, not a name's).
struct listing {
  bool taken = false;
  bool folds = false;
  std::vector<std::pair<std::string, std::string>> by_key;  // (folded, as held), sorted

  bool holds(const std::string& name) const {
    return std::binary_search(by_key.begin(), by_key.end(), std::pair(ascii_folded(name), name));
  }
  bool take(int directory) {
    by_key.clear();
    directory_stream dir(directory);
    if (dir.get() == nullptr) return false;
    while (const dirent* entry = readdir(dir.get()))
      by_key.emplace_back(ascii_folded(entry->d_name), entry->d_name);
    std::sort(by_key.begin(), by_key.end());
    return taken = true;
  }
  // The one name held under the key of `name`, or nothing when none is or
  // several are (names apart in letters folded here, equal for the volume).
  const std::string* only_spelling_of(const std::string& name) const {
    const std::string key = ascii_folded(name);
    const auto first = std::lower_bound(
        by_key.begin(), by_key.end(), key,
        [](const auto& entry, const std::string& wanted) { return entry.first < wanted; });
    auto last = first;
    while (last != by_key.end() && last->first == key) ++last;
    return last - first == 1 ? &first->second : nullptr;
  }
};

}  // namespace

stored_spelling spelling_in(const std::string& path, int directory, std::string_view typed) {
  const std::string name(typed);
  const std::string other = flipped_case(typed);
  if (other == name || !opens(directory, other)) return {name, false};
  // Another spelling opens too: two files apart, or one file the volume
  // takes either spelling for. Only the listing tells.
  static std::map<std::string, listing> listed;
  listing& held = listed[path];
  if (!held.taken) {
    if (!held.take(directory)) return {name, false};  // searched, not read: as typed
    held.folds = !(held.holds(name) && held.holds(other));
  }
  if (!held.folds || held.holds(name)) return {name, held.folds};
  const std::string* stored = held.only_spelling_of(name);
  if (stored == nullptr && held.take(directory)) stored = held.only_spelling_of(name);
  return {stored != nullptr ? *stored : name, true};
}

bool folds_case(int directory, std::string_view listed) {
  const std::string other = flipped_case(listed);
  if (other == listed || !opens(directory, other)) return false;
  directory_stream dir(directory);
  if (dir.get() == nullptr) return false;
  while (const dirent* entry = readdir(dir.get()))
    if (other == entry->d_name) return false;  // both stand apart
  return true;
}
