/*
 * Asks the system which file an open handle reaches and how that file stands, so that callers can
 * tell whether a name still leads where it did. The identity query is the base: the fact gathering
 * runs it first, and the check of a name compares the directory's identity with that of the
 * directory the search holds. That check then builds the path the file should have and compares it
 * with the path its handle resolves to. The held directory's identity and path are stored in the
 * search's own object, so later files there reuse them.
 */
#include "win32/identity_win32.h"

#include <cstring>

#include "win32/descriptor_win32.h"
#include "search/find.h"
#include "search/search_directory_win32.h"

std::wstring final_path(HANDLE handle) {
  std::wstring path(MAX_PATH, L'\0');
  // On success the length returned leaves out the terminating null; when the buffer is too small
  // it is the size needed, null included. Only a length below the buffer's size is therefore a
  // result: a path of 300 characters first gives 301, then 300 in a buffer of 301.
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleW(
        handle, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(length);
  }
}

bool identity_of(HANDLE file, file_identity& identity) {
  constexpr auto id_info_class = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);
  struct {  // FILE_ID_INFO, as declared for Windows 8
    ULONGLONG volume;
    unsigned char id[16];
  } id_info;
  if (GetFileInformationByHandleEx(file, id_info_class, &id_info, sizeof id_info)) {
    identity.volume = id_info.volume;
    std::memcpy(identity.id, id_info.id, sizeof identity.id);
    return true;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return false;
  // The index fills only 8 of the 16 ID bytes, and comparison takes in all of them, so the rest
  // must be zero.
  identity = {};
  identity.volume = info.dwVolumeSerialNumber;
  const ULONGLONG index = (ULONGLONG{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  std::memcpy(identity.id, &index, sizeof index);
  return true;
}

FILETIME file_time(const LARGE_INTEGER& time) {
  return {time.LowPart, static_cast<DWORD>(time.HighPart)};
}

bool facts_of(HANDLE file, BY_HANDLE_FILE_INFORMATION& info, file_identity& identity,
              LARGE_INTEGER& change_time) {
  // The identity first: its query can be slow, and an attribute or a time
  // changed meanwhile is then still seen.
  FILE_BASIC_INFO basic;
  FILE_STANDARD_INFO standard;
  if (!identity_of(file, identity) ||
      !GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard))
    return false;
  info = {};
  info.dwFileAttributes = basic.FileAttributes;
  info.ftCreationTime = file_time(basic.CreationTime);
  info.ftLastAccessTime = file_time(basic.LastAccessTime);
  info.ftLastWriteTime = file_time(basic.LastWriteTime);
  // A size of 5 GiB, 0x140000000, is split into high 1 and low 0x40000000.
  info.nFileSizeHigh = static_cast<DWORD>(standard.EndOfFile.QuadPart >> 32);
  info.nFileSizeLow = static_cast<DWORD>(standard.EndOfFile.QuadPart);
  info.nNumberOfLinks = standard.NumberOfLinks;
  change_time = basic.ChangeTime;
  return true;
}

reached where_name_led(HANDLE file, const std::wstring& path, const search_directory* held) {
  const std::size_t slash = path.find_last_of(L'\\');
  // The backslash stays on, so that a drive's root is opened as the root. Opening a directory
  // needs the backup flag, and links on the way are followed.
  const unique_handle directory(CreateFileW(path.substr(0, slash + 1).c_str(), FILE_READ_ATTRIBUTES,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                            nullptr));
  std::wstring expected;
  if (held != nullptr && held->handle != nullptr) {
    file_identity directory_identity, held_identity;
    // The held directory cannot be renamed meanwhile: what it is, and its
    // path, are asked for once.
    if (!held->identity) {
      if (!identity_of(held->handle, held_identity)) return reached::another_directory;
      held->final_path = final_path(held->handle);
      if (!held->final_path.empty()) held->identity = held_identity;  // else asked again next time
    } else {
      held_identity = *held->identity;
    }
    if (!directory.valid() || !identity_of(directory.get(), directory_identity) ||
        directory_identity != held_identity)
      return reached::another_directory;
    expected = held->final_path;
  } else {
    if (!directory.valid()) return reached::that_file;  // nothing to compare
    expected = final_path(directory.get());
  }
  const std::wstring reached_path = final_path(file);
  if (expected.empty() || reached_path.empty()) return reached::that_file;
  // A root's resolved path already ends in a backslash, other directories' do not.
  if (expected.back() != L'\\') expected += L'\\';
  expected += path.substr(slash + 1);
  // Case is ignored, so a name given as A.TXT still matches a file stored as a.txt.
  return CompareStringOrdinal(expected.data(), static_cast<int>(expected.size()),
                              reached_path.data(), static_cast<int>(reached_path.size()),
                              TRUE) == CSTR_EQUAL
             ? reached::that_file
             : reached::a_link;
}
