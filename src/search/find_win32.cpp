// Directory search on Windows. The system's own wildcard matching is not
// used: it also matches the short 8.3 names, so that "*.htm" would find
// "page.html".
#include <windows.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "file/temporary_name.h"
#include "search/find.h"
#include "search/search_directory_win32.h"
#include "win32/win32.h"

namespace {

class find_handle {
 public:
  explicit find_handle(HANDLE handle) : handle_(handle) {}
  ~find_handle() {
    if (handle_ != INVALID_HANDLE_VALUE) FindClose(handle_);
  }
  find_handle(const find_handle&) = delete;
  find_handle& operator=(const find_handle&) = delete;

 private:
  HANDLE handle_;
};

// Names compare as the file system compares them: without case. The folded
// name is decoded to code points so that `?` stands for one character.
std::u32string folded(std::wstring_view name) {
  std::wstring upper(name);
  if (!upper.empty())
    LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.data(),
                  static_cast<int>(name.size()), upper.data(), static_cast<int>(upper.size()),
                  nullptr, nullptr, 0);
  std::u32string points;
  for (std::size_t i = 0; i < upper.size(); ++i) {
    const char32_t unit = upper[i];
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < upper.size() && upper[i + 1] >= 0xDC00 &&
        upper[i + 1] < 0xE000) {
      points += static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (upper[i + 1] - 0xDC00));
      ++i;
    } else {
      points += unit;
    }
  }
  return points;
}

using temporary_names = std::vector<std::pair<std::string, std::string>>;

constexpr DWORD passed_over =
    FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;

// The names of the temporary form in a directory whose files are named
// literally: listed once per directory in a run, however many are named.
const temporary_names& temporaries_in(const std::wstring& directory) {
  static std::map<std::wstring, temporary_names> listed;
  const auto [at, added] = listed.try_emplace(directory);
  if (!added) return at->second;
  WIN32_FIND_DATAW data;
  const HANDLE search = FindFirstFileExW((directory + L"*").c_str(), FindExInfoBasic, &data,
                                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) return at->second;
  const find_handle closer(search);
  do {
    std::string name = to_utf8(data.cFileName);
    if (const auto base = temporary_name_base(name)) at->second.emplace_back(*base, name);
  } while (FindNextFileW(search, &data));
  return at->second;
}

// A name without wildcards is looked up on its own, with the file system's
// own comparison of names; the name it has on disk is the one converted. A
// match through the short 8.3 name is no match, as in a listing.
int look_up(const std::wstring& directory, std::string_view wanted, find_record& ffblk) {
  WIN32_FIND_DATAW data;
  const HANDLE search = FindFirstFileExW((directory + to_utf16(wanted)).c_str(), FindExInfoBasic,
                                         &data, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
  const find_handle closer(search);
  std::string name = to_utf8(data.cFileName);
  if ((data.dwFileAttributes & passed_over) != 0 || temporary_name_base(name) ||
      folded(data.cFileName) != folded(to_utf16(wanted)))
    return ERROR_FILE_NOT_FOUND;
  ffblk.matches.push_back(name);
  ffblk.temporaries = temporaries_in(directory);
  return first_match(ffblk);
}

// A name in a directory that may be entered but not listed (a folder you
// may write and pass through, but not read): looked up by opening it,
// which asks nothing of the directory but to pass. Its copies cannot be
// listed, so none is cleaned up there.
int look_up_unlisted(const std::wstring& directory, std::string_view wanted, find_record& ffblk) {
  const std::wstring path = directory + to_utf16(wanted);
  const HANDLE file = CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
  std::wstring final_path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleW(
        file, final_path.data(), static_cast<DWORD>(final_path.size()), FILE_NAME_NORMALIZED);
    if (length < final_path.size()) {
      final_path.resize(length);
      break;
    }
    final_path.resize(length);
  }
  BY_HANDLE_FILE_INFORMATION info;
  const bool known = GetFileInformationByHandle(file, &info) != 0;
  CloseHandle(file);
  const std::wstring name = final_path.substr(final_path.find_last_of(L'\\') + 1);
  std::string utf8 = to_utf8(name);
  if (!known || final_path.empty() || (info.dwFileAttributes & passed_over) != 0 ||
      temporary_name_base(utf8) || folded(name) != folded(to_utf16(wanted)))
    return ERROR_FILE_NOT_FOUND;
  ffblk.matches.push_back(utf8);
  return first_match(ffblk);
}

// Holds `directory` before it is listed and until its last file is
// converted. Without delete sharing, no program can rename it meanwhile and
// put another directory, or a link to one, in its place; NTFS keeps its
// parents from being renamed too while it is open. A file named (`literal`)
// in a directory that may not be listed is still converted by its name, as
// on Linux (`unlisted`); a pattern there finds nothing. INVALID_HANDLE_VALUE
// with the error; nullptr where even a handle to traverse it is denied
// (wine opens a directory only to read it): the one file named is then
// reached by its path alone, as it was given.
HANDLE hold_directory(const std::wstring& directory, bool literal, bool& unlisted) {
  HANDLE held = CreateFileW(directory.c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  unlisted = held == INVALID_HANDLE_VALUE && literal && GetLastError() == ERROR_ACCESS_DENIED;
  if (!unlisted) return held;
  held = CreateFileW(directory.c_str(), FILE_TRAVERSE | SYNCHRONIZE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (held == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) return nullptr;
  return held;
}

// The whole listing, taken before the first file is converted, since the
// run creates and renames files in this directory between calls: the files
// `wanted` (folded) matches, by their folded names, and every name of the
// temporary form into `ffblk`. ERROR_SUCCESS or the error.
DWORD list_matches(const std::wstring& directory, const std::u32string& wanted, find_record& ffblk,
                   std::vector<std::pair<std::u32string, std::string>>& found) {
  const std::wstring query = directory + L"*";
  WIN32_FIND_DATAW data;
  const HANDLE search = FindFirstFileExW(query.c_str(), FindExInfoBasic, &data,
                                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) return GetLastError();
  const find_handle closer(search);
  do {
    // Ordinary, read-only, hidden and system files; never directories,
    // links or other reparse points, or devices.
    if ((data.dwFileAttributes & passed_over) != 0) continue;
    const std::wstring_view name = data.cFileName;
    std::string utf8 = to_utf8(name);
    if (const auto base = temporary_name_base(utf8)) {
      ffblk.temporaries.emplace_back(*base, utf8);
      continue;
    }
    std::u32string key = folded(name);
    if (!match_wildcard<char32_t>(wanted, key)) continue;
    found.emplace_back(std::move(key), std::move(utf8));
  } while (FindNextFileW(search, &data));
  const DWORD error = GetLastError();
  return error == ERROR_NO_MORE_FILES ? ERROR_SUCCESS : error;
}

}  // namespace

search_directory::~search_directory() {
  if (handle != nullptr) CloseHandle(handle);
}

int find_first(std::string_view pattern, find_record& ffblk) {
  clear(ffblk);
  const pattern_parts parts = split_pattern(pattern);
  if (parts.name.empty()) return ERROR_FILE_NOT_FOUND;
  const std::wstring directory = extended_directory(parts.directory);
  auto searched = std::make_shared<search_directory>();
  const bool literal = parts.name.find_first_of("*?") == std::string_view::npos;
  bool unlisted = false;
  const HANDLE held = hold_directory(directory, literal, unlisted);
  if (held == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
  searched->handle = held;
  ffblk.directory = searched;
  if (unlisted) return look_up_unlisted(directory, parts.name, ffblk);
  if (literal) return look_up(directory, parts.name, ffblk);
  const std::u32string wanted = folded(to_utf16(parts.name));

  std::vector<std::pair<std::u32string, std::string>> found;
  if (const DWORD error = list_matches(directory, wanted, ffblk, found); error != ERROR_SUCCESS) {
    clear(ffblk);
    return static_cast<int>(error);
  }
  std::sort(found.begin(), found.end());
  for (const auto& entry : found) ffblk.matches.push_back(entry.second);
  return first_match(ffblk);
}
