// The parts of the search that do not touch the file system.
#include "search/find.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <new>
#include <utility>

#include "file/temporary_name.h"
#ifdef _WIN32
#include <windows.h>

#include "win32/win32.h"
#endif

pattern_parts split_pattern(std::string_view pattern) {
#ifdef _WIN32
  std::size_t cut = pattern.find_last_of("\\/") + 1;  // npos + 1 == 0
  const bool drive_alone =
      cut == 0 && pattern.size() >= 2 && pattern[1] == ':' &&
      ((pattern[0] >= 'A' && pattern[0] <= 'Z') || (pattern[0] >= 'a' && pattern[0] <= 'z'));
  if (drive_alone) cut = 2;
#else
  const std::size_t cut = pattern.find_last_of('/') + 1;  // npos + 1 == 0
#endif
  return {pattern.substr(0, cut), pattern.substr(cut)};
}

std::vector<std::string>& named_bases(const std::string& directory) {
  static std::map<std::string, std::vector<std::string>> named;
  return named[directory];
}

void expect_patterns(const std::vector<std::string_view>& patterns) {
  for (const std::string_view pattern : patterns) {
    const pattern_parts parts = split_pattern(pattern);
    if (parts.name.empty() || parts.name.find_first_of("*?") != std::string_view::npos) continue;
    std::vector<std::string>& bases =
        named_bases(parts.directory.empty() ? std::string(".") : std::string(parts.directory));
    const std::string base(carried_base(parts.name));
    if (std::find(bases.begin(), bases.end(), base) == bases.end()) bases.push_back(base);
  }
}

std::string search_refusal(int result) {
#ifdef _WIN32
  if (result == ERROR_SHARING_VIOLATION || result == ERROR_LOCK_VIOLATION)
    return error_text(static_cast<unsigned long>(result));
#else
  (void)result;
#endif
  return {};
}

bool search_failed(int result) {
#ifdef _WIN32
  return result == ERROR_NOT_ENOUGH_MEMORY || result == ERROR_OUTOFMEMORY;
#else
  return result == ENOMEM;
#endif
}

std::string ascii_folded(std::string_view name) {
  std::string key(name);
  for (char& unit : key) unit = ascii_folded(unit);
  return key;
}

std::string copies_key(std::string_view name, bool folds_case) {
  const std::string_view carried = carried_base(name);
  return folds_case ? ascii_folded(carried) : std::string(carried);
}

void name_list::push_back(std::string_view name) {
  // Past 4 GiB of names an offset would not fit: as out of memory.
  if (bytes_.size() + name.size() > UINT32_MAX) throw std::bad_alloc();
  entries_.push_back(
      {static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(name.size())});
  bytes_.append(name);
}

void name_list::sort() {
  const auto view = [this](const entry& e) {
    return std::string_view(bytes_.data() + e.offset, e.size);
  };
  std::sort(entries_.begin(), entries_.end(),
            [&](const entry& a, const entry& b) { return view(a) < view(b); });
}

bool name_list::sorted_contains(std::string_view name) const {
  const auto view = [this](const entry& e) {
    return std::string_view(bytes_.data() + e.offset, e.size);
  };
  const auto at =
      std::lower_bound(entries_.begin(), entries_.end(), name,
                       [&](const entry& e, std::string_view key) { return view(e) < key; });
  return at != entries_.end() && view(*at) == name;
}

void name_list::clear() {
  // Given back, not only emptied: the next pattern's directory may be small.
  bytes_ = std::string();
  entries_ = std::vector<entry>();
}

void clear(find_record& ffblk) {
  ffblk.folds_case = false;
  ffblk.directory.reset();
  ffblk.matches.clear();
  ffblk.temporaries.clear();
  ffblk.copies.clear();
  ffblk.next = 0;
}

int first_match(find_record& ffblk) {
  std::sort(ffblk.temporaries.begin(), ffblk.temporaries.end());
  return find_next(ffblk);
}

int find_next(find_record& ffblk) {
  if (ffblk.next >= ffblk.matches.size()) return 1;  // no more files
  ffblk.name = std::string(ffblk.matches[ffblk.next++]);
  // Names past the cut carried by a temporary name cannot be told apart, so
  // a long name's copies are those of every name that begins alike: all of
  // them are only ever removed when no living run owns them.
  const std::string carried = copies_key(ffblk.name, ffblk.folds_case);
  auto at =
      std::lower_bound(ffblk.temporaries.begin(), ffblk.temporaries.end(), carried,
                       [](const auto& entry, const std::string& key) { return entry.first < key; });
  ffblk.copies.clear();
  for (; at != ffblk.temporaries.end() && at->first == carried; ++at)
    ffblk.copies.push_back(at->second);
  return 0;
}
