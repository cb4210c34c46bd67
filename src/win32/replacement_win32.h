// One file in flight on Windows: the file read, how it stood when it was
// opened, and its copy. The steps in convert.h share it; each unit keeps its
// own promise about it.
#ifndef EOLCONV_REPLACEMENT_WIN32_H_
#define EOLCONV_REPLACEMENT_WIN32_H_

#include <windows.h>

#include <string>
#include <vector>

#include "win32/descriptor_win32.h"
#include "win32/identity_win32.h"
#include "win32/placement_win32.h"
#include "win32/temporary_copy_win32.h"

// One file in flight: the file read, how it stood then, and its copy.
struct replacement {
  std::string file_name;
  std::wstring directory;  // absolute, in the \\?\ form, ending in a separator
  std::wstring path;
  crt_file in;
  BY_HANDLE_FILE_INFORMATION as_read{};
  LARGE_INTEGER change_as_read{};
  file_identity identity_as_read;
  std::vector<char> security_as_read;  // empty where the file system has none
  std::string copy_name;               // as the error line names it
  temporary_file copy;
  placement place;
  file_as_read read() { return {identity_as_read, as_read, change_as_read, security_as_read}; }
};

#endif  // EOLCONV_REPLACEMENT_WIN32_H_
