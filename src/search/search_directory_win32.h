// The directory a search went through, held open without delete sharing:
// files are reached by path on Windows, and so held, the path cannot be made
// to lead elsewhere meanwhile.
#ifndef EOLCONV_SEARCH_DIRECTORY_WIN32_H_
#define EOLCONV_SEARCH_DIRECTORY_WIN32_H_

#include <windows.h>

#include <optional>
#include <string>

#include "win32/identity_win32.h"

struct search_directory {
  search_directory() = default;
  ~search_directory();
  search_directory(const search_directory&) = delete;
  search_directory& operator=(const search_directory&) = delete;
  // None where even a handle to traverse it is denied: its one file named is
  // then reached by its path alone.
  HANDLE handle = nullptr;
  // Which directory it is (its volume and file ID) and its final path,
  // learned by the first file converted in it, so that the others need not
  // ask.
  mutable std::optional<file_identity> identity;
  mutable std::wstring final_path;
};

#endif  // EOLCONV_SEARCH_DIRECTORY_WIN32_H_
