// The file_result forms that the POSIX replacement's units report.
#ifndef EOLCONV_OUTCOME_POSIX_H_
#define EOLCONV_OUTCOME_POSIX_H_

#include <cstring>
#include <string>

#include "file/file_result.h"

inline file_result failure(const std::string& name, int error_number) {
  return {file_result::failed, name, std::strerror(error_number), error_number};
}

// A refusal in this program's words (`why`, from refusals.h), with the
// system's for `error_number` after them.
inline file_result refusal(const std::string& name, const char* why, int error_number) {
  return {file_result::refused, name, std::string(why) + " (" + std::strerror(error_number) + ")"};
}

inline file_result refusal(const std::string& name, std::string reason) {
  return {file_result::refused, name, std::move(reason)};
}

// The file was replaced, but something after the rename failed.
inline file_result after_replacement(const std::string& name, const char* what, int error_number) {
  return {file_result::failed, name,
          std::string("converted, but ") + what + ": " + std::strerror(error_number)};
}

#endif  // EOLCONV_OUTCOME_POSIX_H_
