// The file_result forms that the Windows replacement's units report, and
// the text of a failed call.
#ifndef EOLCONV_OUTCOME_WIN32_H_
#define EOLCONV_OUTCOME_WIN32_H_

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "file/file_result.h"
#include "win32/win32.h"

inline file_result failure(const std::string& name, const std::string& reason) {
  return {file_result::failed, name, reason};
}

inline file_result refusal(const std::string& name, const std::string& reason) {
  return {file_result::refused, name, reason};
}

// The text of a failed call of the C library over a handle: the system's
// own, for the Windows error the call met (a full disk, a lost network),
// and the C library's only where the fault was its own.
inline std::string crt_error_text(int error_number) {
  if (const unsigned long system_error = _doserrno; system_error != 0)
    return error_text(system_error);
  return std::strerror(error_number);
}

inline bool is_sharing_error(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

inline file_result crt_failure(const std::string& name, int error_number) {
  file_result failed = failure(name, crt_error_text(error_number));
  failed.error_number = error_number;
  return failed;
}

#endif  // EOLCONV_OUTCOME_WIN32_H_
