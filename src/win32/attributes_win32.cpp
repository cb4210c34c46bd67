#include "win32/attributes_win32.h"

#include <sddl.h>

#include <utility>

#include "win32/descriptor_win32.h"
#include "win32/outcome_win32.h"

namespace {

constexpr SECURITY_INFORMATION kept_security =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

std::wstring security_text(std::vector<char>& descriptor, SECURITY_INFORMATION part) {
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor.data(), SDDL_REVISION_1,
                                                            part, &text, nullptr))
    return {};
  std::wstring copy(text);
  LocalFree(text);
  return copy;
}

// Gives the copy the old file's owner, group and access list where the
// copy did not get them by inheritance. Setting an owner or group takes
// its own access right, asked for only when needed.
DWORD keep_security(HANDLE copy, std::vector<char>& old_descriptor) {
  DWORD error = ERROR_SUCCESS;
  std::vector<char> new_descriptor = security_of(copy, error);
  if (error != ERROR_SUCCESS) return error;
  const auto differs = [&](SECURITY_INFORMATION part) {
    return security_text(old_descriptor, part) != security_text(new_descriptor, part);
  };
  if (differs(DACL_SECURITY_INFORMATION) &&
      !SetKernelObjectSecurity(copy, DACL_SECURITY_INFORMATION, old_descriptor.data()))
    return GetLastError();
  const SECURITY_INFORMATION ownership =
      (differs(OWNER_SECURITY_INFORMATION) ? OWNER_SECURITY_INFORMATION : 0) |
      (differs(GROUP_SECURITY_INFORMATION) ? GROUP_SECURITY_INFORMATION : 0);
  if (ownership == 0) return ERROR_SUCCESS;
  const unique_handle owner_handle(
      ReOpenFile(copy, WRITE_OWNER, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0));
  if (!owner_handle.valid()) return GetLastError();
  if (!SetKernelObjectSecurity(owner_handle.get(), ownership, old_descriptor.data()))
    return GetLastError();
  return ERROR_SUCCESS;
}

// Copies the stream `from` into the new stream `to` through `buffer`.
DWORD copy_stream(const std::wstring& from_path, const std::wstring& to_path,
                  std::vector<char>& buffer) {
  const unique_handle from(CreateFileW(from_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!from.valid()) return GetLastError();
  const unique_handle to(
      CreateFileW(to_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
  if (!to.valid()) return GetLastError();
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(from.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
      return GetLastError();
    if (got == 0) return ERROR_SUCCESS;
    DWORD written = 0;
    if (!WriteFile(to.get(), buffer.data(), got, &written, nullptr)) return GetLastError();
    if (written != got) return ERROR_WRITE_FAULT;
  }
}

// Copies every named stream of the old file (among them Zone.Identifier,
// which marks a downloaded file) onto the copy.
DWORD keep_streams(const std::wstring& path, const std::wstring& copy_path) {
  WIN32_FIND_STREAM_DATA stream;
  const HANDLE search = FindFirstStreamW(path.c_str(), FindStreamInfoStandard, &stream, 0);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_HANDLE_EOF ? ERROR_SUCCESS : error;
  }
  struct closer {
    HANDLE search;
    ~closer() { FindClose(search); }
  } const close_search{search};
  std::vector<char> buffer(std::size_t{64} * 1024);
  do {
    const std::wstring name = stream.cStreamName;
    if (name == L"::$DATA") continue;  // the text itself
    if (const DWORD error = copy_stream(path + name, copy_path + name, buffer);
        error != ERROR_SUCCESS)
      return error;
  } while (FindNextStreamW(search, &stream));
  const DWORD error = GetLastError();
  return error == ERROR_HANDLE_EOF ? ERROR_SUCCESS : error;
}

// The attributes a file keeps through a conversion; read-only is refused
// before, and compression and encryption are given to the copy as it is
// made.
constexpr DWORD carried_attributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                     FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                                     FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_TEMPORARY;

// The flags of the volume `volume`, which `file` is on: asked once a run.
bool flags_of_volume(HANDLE file, ULONGLONG volume, DWORD& flags) {
  static std::vector<std::pair<ULONGLONG, DWORD>> known;
  for (const auto& [known_volume, known_flags] : known)
    if (known_volume == volume) {
      flags = known_flags;
      return true;
    }
  if (!GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0))
    return false;
  known.emplace_back(volume, flags);
  return true;
}

}  // namespace

// The owner, group and access list of an open file, or an empty buffer
// with the error in `error`.
std::vector<char> security_of(HANDLE file, DWORD& error) {
  std::vector<char> descriptor(256);
  DWORD needed = 0;
  while (!GetKernelObjectSecurity(file, kept_security, descriptor.data(),
                                  static_cast<DWORD>(descriptor.size()), &needed)) {
    error = GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER) return {};
    descriptor.resize(needed);
  }
  error = ERROR_SUCCESS;
  return descriptor;
}

// Whether this process may write the file as its access list stands: the
// rename needs only the directory's permission, so without this check a
// file you may not write would be replaced all the same.
bool may_write(std::vector<char>& descriptor, DWORD& error) {
  static HANDLE token = [] {
    HANDLE process = nullptr, duplicate = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &process)) {
      if (!DuplicateToken(process, SecurityIdentification, &duplicate)) duplicate = nullptr;
      CloseHandle(process);
    }
    return duplicate;
  }();
  if (token == nullptr) {
    error = ERROR_NO_TOKEN;
    return false;
  }
  GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                             FILE_ALL_ACCESS};
  PRIVILEGE_SET privileges;
  DWORD privileges_size = sizeof privileges;
  DWORD granted = 0;
  BOOL allowed = FALSE;
  if (!AccessCheck(descriptor.data(), token, FILE_WRITE_DATA, &mapping, &privileges,
                   &privileges_size, &granted, &allowed)) {
    error = GetLastError();
    return false;
  }
  error = allowed ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
  return allowed;
}

// What the old file had that a new file does not get by itself: security,
// named streams, attributes and creation time. The modification time is
// the conversion's.
step_outcome keep_attributes(HANDLE copy, const std::wstring& path, const std::wstring& copy_path,
                             const BY_HANDLE_FILE_INFORMATION& old_file, ULONGLONG volume,
                             std::vector<char>& old_security, const std::string& file_name) {
  const auto cannot_keep = [&](const char* what, DWORD error) {
    return refusal(file_name, std::string("its ") + what + " cannot be kept: " + error_text(error));
  };
  if (!old_security.empty())
    if (const DWORD error = keep_security(copy, old_security); error != ERROR_SUCCESS)
      return cannot_keep("security", error);
  DWORD volume_flags = 0;
  if (!flags_of_volume(copy, volume, volume_flags))
    return failure(file_name, error_text(GetLastError()));
  if ((volume_flags & FILE_NAMED_STREAMS) != 0)
    if (const DWORD error = keep_streams(path, copy_path); error != ERROR_SUCCESS)
      return cannot_keep("named streams", error);
  FILE_BASIC_INFO basic = {};
  basic.CreationTime.LowPart = old_file.ftCreationTime.dwLowDateTime;
  basic.CreationTime.HighPart = static_cast<LONG>(old_file.ftCreationTime.dwHighDateTime);
  basic.FileAttributes = old_file.dwFileAttributes & carried_attributes;
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(copy, FileBasicInfo, &basic, sizeof basic))
    return cannot_keep("attributes", GetLastError());
  return std::nullopt;
}

bool carries_what_copy_carries(HANDLE other, const BY_HANDLE_FILE_INFORMATION& info, HANDLE copy) {
  constexpr DWORD compared = carried_attributes | FILE_ATTRIBUTE_READONLY;
  BY_HANDLE_FILE_INFORMATION copy_info;
  if (!GetFileInformationByHandle(copy, &copy_info) ||
      (info.dwFileAttributes & compared) != (copy_info.dwFileAttributes & compared))
    return false;
  DWORD other_error = ERROR_SUCCESS, copy_error = ERROR_SUCCESS;
  const std::vector<char> other_security = security_of(other, other_error);
  const std::vector<char> copy_security = security_of(copy, copy_error);
  // A volume without security (FAT) has none for either.
  return other_error == copy_error && other_security == copy_security;
}
