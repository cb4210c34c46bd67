// The new file carries the old one's owner, group, access list, named
// streams, attributes and creation time, or the file is refused; and a file
// this account may not write is never replaced.
#ifndef EOLCONV_ATTRIBUTES_WIN32_H_
#define EOLCONV_ATTRIBUTES_WIN32_H_

#include <windows.h>

#include <string>
#include <vector>

#include "file/file_result.h"

// The owner, group and access list of an open file, or an empty buffer
// with the error in `error`.
std::vector<char> security_of(HANDLE file, DWORD& error);

// Whether this process may write the file as its access list stands: the
// rename needs only the directory's permission, so without this check a
// file you may not write would be replaced all the same.
bool may_write(std::vector<char>& descriptor, DWORD& error);

// What the old file had that a new file does not get by itself: security,
// named streams, attributes and creation time. The modification time is
// the conversion's.
step_outcome keep_attributes(HANDLE copy, const std::wstring& path, const std::wstring& copy_path,
                             const BY_HANDLE_FILE_INFORMATION& old_file, ULONGLONG volume,
                             std::vector<char>& old_security, const std::string& file_name);

// Whether the file open as `other` (whose information is `info`) carries
// what the copy open as `copy` carries of what a conversion keeps: the
// attributes a copy is given, read-only, and the security. Another run's
// copy of the same file was given them as this run's was.
bool carries_what_copy_carries(HANDLE other, const BY_HANDLE_FILE_INFORMATION& info, HANDLE copy);

#endif  // EOLCONV_ATTRIBUTES_WIN32_H_
