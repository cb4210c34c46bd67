#include "placement_win32.h"

#include <cstring>
#include <vector>

#include "outcome_win32.h"

namespace {

// Whether `path` names the file `read_identity`, asked through an open for
// its attributes, which no holder's sharing can refuse.
bool same_file_in_name(const std::wstring& path, const file_identity& read_identity) {
  const unique_handle now(CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
      nullptr));
  file_identity identity;
  return now.valid() && identity_of(now.get(), identity) && identity == read_identity;
}

}  // namespace

DWORD rename_over_open_file(HANDLE copy, const std::wstring& target) {
  constexpr auto rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  constexpr DWORD replace_if_exists = 0x1, posix_semantics = 0x2;
  // FILE_RENAME_INFO with its flags word, as declared for Windows 10.
  struct rename_request {
    DWORD flags;
    HANDLE root_directory;
    DWORD name_bytes;
    wchar_t name[1];
  };
  const std::size_t name_bytes = target.size() * sizeof(wchar_t);
  std::vector<char> buffer(sizeof(rename_request) + name_bytes);
  auto* request = reinterpret_cast<rename_request*>(buffer.data());
  request->flags = replace_if_exists | posix_semantics;
  request->root_directory = nullptr;
  request->name_bytes = static_cast<DWORD>(name_bytes);
  std::memcpy(request->name, target.c_str(), name_bytes + sizeof(wchar_t));
  if (SetFileInformationByHandle(copy, rename_info_ex, request,
                                 static_cast<DWORD>(buffer.size())))
    return ERROR_SUCCESS;
  return GetLastError();
}

DWORD rename_over_closed_file(const std::wstring& copy_path, const std::wstring& target) {
  // Never a copy across volumes: MOVEFILE_COPY_ALLOWED is not given.
  if (MoveFileExW(copy_path.c_str(), target.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return ERROR_SUCCESS;
  return GetLastError();
}

DWORD held_or(DWORD error, const std::wstring& path) {
  if (error != ERROR_ACCESS_DENIED) return error;
  const unique_handle probe(CreateFileW(
      path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!probe.valid() && GetLastError() == ERROR_SHARING_VIOLATION)
    return ERROR_SHARING_VIOLATION;
  return error;
}

DWORD name_still_holds(const std::wstring& path, const file_identity& read_identity,
                       const BY_HANDLE_FILE_INFORMATION& read_info,
                       const LARGE_INTEGER& read_change, unique_handle* keep) {
  // An open that shares no writing: it fails while any program has the file
  // open for writing, even one that has not written yet, and that writer is
  // then waited for like any holder, and seen once it has written.
  unique_handle now(CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!now.valid()) {
    const DWORD error = GetLastError();
    // Held so: by a writer of the file read (waited for), or the name holds
    // another file now, whoever holds it.
    if (is_sharing_error(error))
      return same_file_in_name(path, read_identity) ? error : name_replaced;
    // A file removed while a handle is still open on it cannot be opened
    // again: access denied, with its deletion pending.
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
                   error == ERROR_ACCESS_DENIED
               ? name_replaced
               : error;
  }
  BY_HANDLE_FILE_INFORMATION info;
  file_identity identity;
  LARGE_INTEGER change_time;
  if (!facts_of(now.get(), info, identity, change_time)) return GetLastError();
  if (identity != read_identity) return name_replaced;
  if (info.nFileSizeHigh != read_info.nFileSizeHigh ||
      info.nFileSizeLow != read_info.nFileSizeLow ||
      CompareFileTime(&info.ftLastWriteTime, &read_info.ftLastWriteTime) != 0)
    return name_written;
  if (change_time.QuadPart != read_change.QuadPart) return name_changed;
  if (keep != nullptr) keep->reset(now.release());
  return ERROR_SUCCESS;
}

bool rename_unsupported(DWORD error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
         error == ERROR_INVALID_FUNCTION;
}

namespace {

std::vector<ULONGLONG> volumes_without_posix_rename;

}  // namespace

bool renames_need_closed_files(const file_identity& file) {
  for (const ULONGLONG volume : volumes_without_posix_rename)
    if (volume == file.volume) return true;
  return false;
}

void remember_renames_need_closed_files(const file_identity& file) {
  if (!renames_need_closed_files(file)) volumes_without_posix_rename.push_back(file.volume);
}
