// Converting one file in place on Windows.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <winioctl.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "convert.h"
#include "stream.h"
#include "torn_copy.h"
#include "find.h"
#include "pending_win32.h"
#include "win32.h"

namespace {

class unique_handle {
 public:
  explicit unique_handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  ~unique_handle() {
    if (valid()) CloseHandle(handle_);
  }
  unique_handle(const unique_handle&) = delete;
  unique_handle& operator=(const unique_handle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }
  HANDLE release() {
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
  }
  void reset(HANDLE handle = INVALID_HANDLE_VALUE) {
    if (valid()) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_;
};

// A descriptor of the C library over a file handle, so that the copy runs
// through the same code as elsewhere; closing it closes the handle.
class crt_file {
 public:
  crt_file() = default;
  ~crt_file() { reset(); }
  crt_file(const crt_file&) = delete;
  crt_file& operator=(const crt_file&) = delete;
  // Takes `handle` over; false (with the handle closed) when it cannot.
  bool adopt(HANDLE handle, int flags) {
    fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
    if (fd_ < 0) CloseHandle(handle);
    return fd_ >= 0;
  }
  int fd() const { return fd_; }
  void reset() {
    if (fd_ >= 0) _close(fd_);
    fd_ = -1;
  }
  HANDLE handle() const { return reinterpret_cast<HANDLE>(_get_osfhandle(fd_)); }
  // 0, or the errno of a failed close.
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return _close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

// The converted copy, beside the file; removed unless it took the file's
// place. Its handle stays open until after the rename: another run removes
// only copies that nobody holds.
class temporary_file {
 public:
  temporary_file() = default;
  temporary_file(const temporary_file&) = delete;
  temporary_file& operator=(const temporary_file&) = delete;
  ~temporary_file() {
    // Removed through its own handle, which has the right to delete: an
    // access list may let this account write files there but not delete
    // them by name. By name only where the handle cannot do it.
    bool removed = in_place || path.empty();
    if (!removed && file.fd() >= 0) {
      FILE_DISPOSITION_INFO remove{TRUE};
      removed = SetFileInformationByHandle(file.handle(), FileDispositionInfo, &remove,
                                           sizeof remove) != 0;
    }
    file.reset();
    if (!removed) DeleteFileW(path.c_str());
  }
  crt_file file;
  std::wstring path;
  bool in_place = false;
  pending_copy record;  // forgotten once the copy is gone
};

file_result failure(const std::string& name, const std::string& reason) {
  return {file_result::failed, name, reason};
}

file_result refusal(const std::string& name, const std::string& reason) {
  return {file_result::refused, name, reason};
}

// The text of a failed call of the C library over a handle: the system's
// own, for the Windows error the call met (a full disk, a lost network),
// and the C library's only where the fault was its own.
std::string crt_error_text(int error_number) {
  if (const unsigned long system_error = _doserrno; system_error != 0)
    return error_text(system_error);
  return std::strerror(error_number);
}

bool is_sharing_error(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// A virus scanner, an indexer, a backup program or another run of this one
// may hold a file for a moment. `step` (returning a system error code) is
// tried again while it fails with one of the errors `waits_out` accepts,
// for about two seconds in all; then its last error stands.
template <class Step, class Filter>
DWORD with_retries(Step step, Filter waits_out) {
  DWORD error = step();
  for (unsigned attempt = 1; attempt < 10 && waits_out(error); ++attempt) {
    Sleep(50u * attempt);  // 2.25 s in all
    error = step();
  }
  return error;
}

template <class Step>
DWORD with_retries(Step step) {
  return with_retries(step, is_sharing_error);
}

std::wstring final_path(HANDLE handle) {
  std::wstring path(MAX_PATH, L'\0');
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

// Which file a handle reaches: the file ID, 128 bits where the system and
// the file system have them (Windows 8 and later; ReFS IDs need them), with
// its volume.
struct file_identity {
  ULONGLONG volume = 0;
  unsigned char id[16] = {};
  bool operator==(const file_identity&) const = default;
};
static_assert(sizeof(file_identity) == sizeof search_directory::identity);

// Each question about a file that names its volume costs a call of the
// mount manager under wine (about a millisecond), so each fact is asked
// for where it is kept alone: times and attributes, sizes, and the ID with
// its volume.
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
  identity = {};
  identity.volume = info.dwVolumeSerialNumber;
  const ULONGLONG index = (ULONGLONG{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  std::memcpy(identity.id, &index, sizeof index);
  return true;
}

FILETIME file_time(const LARGE_INTEGER& time) {
  return {time.LowPart, static_cast<DWORD>(time.HighPart)};
}

// How a file stands: its attributes, times, size and links in `info` (the
// volume and index there are left out: `identity` has them), and the time
// of its last change of any kind, which its access list and attributes
// move too, where the write time stays.
bool facts_of(HANDLE file, BY_HANDLE_FILE_INFORMATION& info, file_identity& identity,
              LARGE_INTEGER& change_time) {
  FILE_BASIC_INFO basic;
  FILE_STANDARD_INFO standard;
  if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) ||
      !identity_of(file, identity))
    return false;
  info = {};
  info.dwFileAttributes = basic.FileAttributes;
  info.ftCreationTime = file_time(basic.CreationTime);
  info.ftLastAccessTime = file_time(basic.LastAccessTime);
  info.ftLastWriteTime = file_time(basic.LastWriteTime);
  info.nFileSizeHigh = static_cast<DWORD>(standard.EndOfFile.QuadPart >> 32);
  info.nFileSizeLow = static_cast<DWORD>(standard.EndOfFile.QuadPart);
  info.nNumberOfLinks = standard.NumberOfLinks;
  change_time = basic.ChangeTime;
  return true;
}

// Where the name `path` led: to the file of that name in the directory the
// search went through, to a file that lives under another name, or out of
// that directory (its path led elsewhere, as wine lets a Unix program make
// it do). The system shows a link as a reparse point, which the search and
// the open pass over; but a file system it does not know (wine shows a Unix
// symbolic link as its target) can hide a link, and opening the name then
// reaches the target. The directory is resolved the same way, so that a
// link or a substituted drive on the way to it changes nothing.
enum class reached { that_file, a_link, another_directory };

reached where_name_led(HANDLE file, const std::wstring& path, const search_directory* held) {
  const std::size_t slash = path.find_last_of(L'\\');
  const unique_handle directory(CreateFileW(
      path.substr(0, slash + 1).c_str(), FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  std::wstring expected;
  if (held != nullptr && held->handle != nullptr) {
    file_identity directory_identity, held_identity;
    // The held directory cannot be renamed meanwhile: what it is, and its
    // path, are asked for once.
    if (!held->identity_known) {
      if (!identity_of(held->handle, held_identity)) return reached::another_directory;
      held->final_path = final_path(held->handle);
      std::memcpy(held->identity, &held_identity, sizeof held_identity);
      held->identity_known = !held->final_path.empty();  // else asked again next time
    }
    std::memcpy(&held_identity, held->identity, sizeof held_identity);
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
  if (expected.back() != L'\\') expected += L'\\';
  expected += path.substr(slash + 1);
  return CompareStringOrdinal(expected.data(), static_cast<int>(expected.size()),
                              reached_path.data(), static_cast<int>(reached_path.size()),
                              TRUE) == CSTR_EQUAL
             ? reached::that_file
             : reached::a_link;
}

constexpr SECURITY_INFORMATION kept_security =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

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
  GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE,
                             FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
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

std::wstring security_text(std::vector<char>& descriptor, SECURITY_INFORMATION part) {
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor.data(), SDDL_REVISION_1, part, &text, nullptr))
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
  const unique_handle owner_handle(ReOpenFile(
      copy, WRITE_OWNER, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0));
  if (!owner_handle.valid()) return GetLastError();
  if (!SetKernelObjectSecurity(owner_handle.get(), ownership, old_descriptor.data()))
    return GetLastError();
  return ERROR_SUCCESS;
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
  std::vector<char> buffer(64 * 1024);
  do {
    const std::wstring name = stream.cStreamName;
    if (name == L"::$DATA") continue;  // the text itself
    const unique_handle from(CreateFileW((path + name).c_str(), GENERIC_READ,
                                         FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!from.valid()) return GetLastError();
    const unique_handle to(CreateFileW((copy_path + name).c_str(), GENERIC_WRITE, 0,
                                       nullptr, CREATE_NEW, 0, nullptr));
    if (!to.valid()) return GetLastError();
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(from.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                    nullptr))
        return GetLastError();
      if (got == 0) break;
      DWORD written = 0;
      if (!WriteFile(to.get(), buffer.data(), got, &written, nullptr))
        return GetLastError();
      if (written != got) return ERROR_WRITE_FAULT;
    }
  } while (FindNextStreamW(search, &stream));
  const DWORD error = GetLastError();
  return error == ERROR_HANDLE_EOF ? ERROR_SUCCESS : error;
}

// The attributes a file keeps through a conversion; read-only is refused
// before, and compression and encryption are given to the copy as it is
// made.
constexpr DWORD carried_attributes =
    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
    FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_TEMPORARY;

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

// What the old file had that a new file does not get by itself: security,
// named streams, attributes and creation time. The modification time is
// the conversion's.
file_result keep_attributes(HANDLE copy, const std::wstring& path,
                            const std::wstring& copy_path,
                            const BY_HANDLE_FILE_INFORMATION& old_file, ULONGLONG volume,
                            std::vector<char>& old_security,
                            const std::string& file_name) {
  const auto cannot_keep = [&](const char* what, DWORD error) {
    return refusal(file_name,
                   std::string("its ") + what + " cannot be kept: " + error_text(error));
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
  return {};
}

// Renames the open copy over the file in one step, with POSIX semantics
// (Windows 10 1709 and later, on NTFS): at every instant the name holds the
// whole old text or the whole new one, and the rename goes through while
// the old file is open with delete sharing, this run's own reading handle
// among them.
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

// Where the system or the file system lacks POSIX semantics: a plain
// rename that replaces the target, written through to the disk. It cannot
// replace a file that anyone has open.
DWORD rename_over_closed_file(const std::wstring& copy_path, const std::wstring& target) {
  // Never a copy across volumes: MOVEFILE_COPY_ALLOWED is not given.
  if (MoveFileExW(copy_path.c_str(), target.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return ERROR_SUCCESS;
  return GetLastError();
}

// A copy of the temporary form whose run is gone. The run that makes a copy
// holds it open from its creation until after its rename, and shares it
// with no writer, so an open that allows no sharing fails while that run
// lives. Only a copy of the file's own text goes: the text apart from CRs,
// or its start followed by zero bytes, or a conversion of it with blocks a
// power cut lost (torn_conversion); anything else under such a name (an
// editor's save that a killed run on Linux left there, on a folder both
// share) may be another program's work, and is left. The name of one left
// so is returned, or nothing.
std::string remove_abandoned_copies(const std::wstring& directory,
                                    const std::vector<std::string>& copies, int file_fd,
                                    const BY_HANDLE_FILE_INFORMATION& file,
                                    bool name_cut_short) {
  std::string kept;
  const ULONGLONG file_size = (ULONGLONG{file.nFileSizeHigh} << 32) | file.nFileSizeLow;
  for (const std::string& name : copies) {
    const std::wstring path = directory + to_utf16(name);
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | DELETE, 0, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) continue;
    crt_file copy;
    if (!copy.adopt(handle, _O_RDONLY)) continue;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(copy.handle(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
      continue;
    const ULONGLONG size = (ULONGLONG{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    bool of_this_file = false;
    // No conversion of the file is longer than twice it; what is, is not
    // read at all.
    if (size <= 2 * file_size &&
        (same_text_apart_from_cr(copy.fd(), file_fd, of_this_file, true).side !=
             stream_error::none ||
         (!of_this_file &&
          torn_conversion(copy.fd(), file_fd, of_this_file).side != stream_error::none)))
      continue;
    if (!of_this_file) {
      // A name cut short may be another file's copy, whose own run sees to it.
      if (!name_cut_short) kept = name;
      continue;
    }
    FILE_DISPOSITION_INFO remove{TRUE};
    SetFileInformationByHandle(copy.handle(), FileDispositionInfo, &remove, sizeof remove);
  }
  return kept;
}

}  // namespace

void prepare_signals() { remove_pending_on_ctrl_c(); }

namespace {

// A rename without POSIX semantics is denied access, as over a read-only
// file, also while another program merely has the file open without delete
// sharing (a reader that shares only reading): that is told as what it is.
DWORD held_or(DWORD error, const std::wstring& path) {
  if (error != ERROR_ACCESS_DENIED) return error;
  const unique_handle probe(CreateFileW(
      path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!probe.valid() && GetLastError() == ERROR_SHARING_VIOLATION)
    return ERROR_SHARING_VIOLATION;
  return error;
}

// Codes of this program's own, kept apart from the system's by the
// customer bit, for a name that no longer holds the text that was read.
constexpr DWORD name_replaced = 0x20000001, name_written = 0x20000002,
                name_changed = 0x20000003;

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

// ERROR_SUCCESS when `path` still names the file `read_identity`, with the
// size and write time of `read_info` (a writer's close sets the time) and
// the change time `read_change`; else name_replaced, name_written or
// name_changed (its security or attributes), or the error that kept the
// question open.
DWORD name_still_holds(const std::wstring& path, const file_identity& read_identity,
                       const BY_HANDLE_FILE_INFORMATION& read_info,
                       const LARGE_INTEGER& read_change, unique_handle* keep = nullptr) {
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

// The volumes on which a rename met a file system or a system without
// POSIX semantics: there the file read is replaced only once nobody has it
// open, so this run's reading handle, held while later files are prepared,
// would keep other runs from replacing it. Learned by the first rename.
std::vector<ULONGLONG> volumes_without_posix_rename;

bool renames_need_closed_files(const file_identity& file) {
  for (const ULONGLONG volume : volumes_without_posix_rename)
    if (volume == file.volume) return true;
  return false;
}

}  // namespace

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
};

void replacement_deleter::operator()(replacement* copy) const { delete copy; }

namespace {

file_result crt_failure(const std::string& name, int error_number) {
  file_result failed = failure(name, crt_error_text(error_number));
  failed.error_number = error_number;
  return failed;
}

// Opens the file for reading, and learns how it stands. Other readers may
// read along, and another program (another run of this one among them) may
// rename a file over this name meanwhile, which the delete sharing allows:
// this handle goes on reading the text it opened. Writers are kept out, so
// the text read is one text. Nothing when the conversion goes on, else the
// file's outcome (converted for a name passed over).
std::optional<file_result> open_file(replacement& file, const search_directory* held_directory) {
  HANDLE input = INVALID_HANDLE_VALUE;
  if (const DWORD error = with_retries([&] {
        input = CreateFileW(file.path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT,
                            nullptr);
        return input == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
      });
      error != ERROR_SUCCESS)
    return is_sharing_error(error) ? refusal(file.file_name, error_text(error))
                                   : failure(file.file_name, error_text(error));
  _doserrno = 0;
  if (!file.in.adopt(input, _O_RDONLY)) return crt_failure(file.file_name, errno);
  if (!facts_of(file.in.handle(), file.as_read, file.identity_as_read, file.change_as_read))
    return failure(file.file_name, error_text(GetLastError()));
  // The name was an ordinary file when it was found; what it is now (a
  // link, a directory, a device) is passed over, as the search would have
  // passed it over.
  if (GetFileType(file.in.handle()) != FILE_TYPE_DISK ||
      (file.as_read.dwFileAttributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
    return file_result{};
  switch (where_name_led(file.in.handle(), file.path, held_directory)) {
    case reached::that_file:
      return std::nullopt;
    case reached::a_link:
      return file_result{};
    case reached::another_directory:
      break;
  }
  return refusal(file.file_name, "it was replaced or removed while being converted");
}

// Nothing when this account may replace the file, else the refusal or the
// failure: the rename needs only the directory's permission.
std::optional<file_result> check_may_replace(replacement& file) {
  if ((file.as_read.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0)
    return refusal(file.file_name, error_text(ERROR_ACCESS_DENIED));
  DWORD error = ERROR_SUCCESS;
  file.security_as_read = security_of(file.in.handle(), error);
  if (error == ERROR_SUCCESS && !may_write(file.security_as_read, error))
    return refusal(file.file_name, error_text(error));
  // A file system without security (FAT) has none to check or keep.
  if (error != ERROR_SUCCESS && error != ERROR_NOT_SUPPORTED &&
      error != ERROR_INVALID_FUNCTION)
    return failure(file.file_name, error_text(error));
  return std::nullopt;
}

// Removes the copies a killed run left of this file; nothing when none
// other is left, else the refusal that names it.
std::optional<file_result> clear_abandoned_copies(const replacement& file,
                                                  const std::vector<std::string>& copies_seen) {
  const pattern_parts parts = split_pattern(file.file_name);
  const std::string kept =
      remove_abandoned_copies(file.directory, copies_seen, file.in.fd(), file.as_read,
                              carried_base(parts.name).size() < parts.name.size());
  if (kept.empty()) return std::nullopt;
  const std::string base(parts.name);
  return refusal(std::string(parts.directory) + kept,
                 "left in place: it is not a copy of " + base +
                     " and may hold another program's work; " + base +
                     " is converted once it is moved away");
}

// A fresh file beside the file, never an existing one or one reached
// through a link; encrypted from its first byte, and compressed, if the
// file is.
file_result create_copy(replacement& file) {
  const pattern_parts parts = split_pattern(file.file_name);
  DWORD error = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 100 && error == ERROR_FILE_EXISTS; ++attempt) {
    const std::string name = temporary_name(parts.name, random_name_part());
    file.copy_name = std::string(parts.directory) + name;
    const std::wstring candidate = file.directory + to_utf16(name);
    HANDLE output = INVALID_HANDLE_VALUE;
    error = with_retries([&] {
      return file.copy.record.create(candidate, [&] {
        output = CreateFileW(candidate.c_str(),
                             GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC,
                             FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN |
                                 (file.as_read.dwFileAttributes & FILE_ATTRIBUTE_ENCRYPTED),
                             nullptr);
        return output == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
      });
    });
    if (error == ERROR_SUCCESS) {
      file.copy.path = candidate;
      _doserrno = 0;
      if (!file.copy.file.adopt(output, _O_RDWR)) return crt_failure(file.copy_name, errno);
    }
  }
  if (error != ERROR_SUCCESS) return failure(file.copy_name, error_text(error));
  if ((file.as_read.dwFileAttributes & FILE_ATTRIBUTE_COMPRESSED) != 0) {
    USHORT format = COMPRESSION_FORMAT_DEFAULT;
    DWORD returned = 0;
    if (!DeviceIoControl(file.copy.file.handle(), FSCTL_SET_COMPRESSION, &format,
                         sizeof format, nullptr, 0, &returned, nullptr))
      return refusal(file.file_name, "its compression cannot be kept: " +
                                         error_text(GetLastError()));
  }
  return {};
}

// The converted text, then what the file had that a new file lacks.
file_result write_copy(replacement& file, text_stream& text) {
  _doserrno = 0;
  if (const stream_error failed = text.write_converted(file.copy.file.fd());
      failed.side == stream_error::changed)
    return refusal(file.file_name, "it changed while being converted");
  else if (failed.side != stream_error::none)
    return failure(file.file_name, crt_error_text(failed.error_number));
  return keep_attributes(file.copy.file.handle(), file.path, file.copy.path, file.as_read,
                         file.identity_as_read.volume, file.security_as_read, file.file_name);
}

}  // namespace

prepared_file prepare_file(const std::string& file_name, bool unix_to_dos,
                           const std::vector<std::string>& copies_seen,
                           const search_directory* searched) {
  replacement_ptr file(new replacement);
  file->file_name = file_name;
  const pattern_parts parts = split_pattern(file_name);
  // Absolute, so that each call does not resolve a relative name anew.
  file->directory = extended_directory(parts.directory);
  file->path = file->directory + to_utf16(parts.name);
  if (std::optional<file_result> outcome = open_file(*file, searched))
    return {std::move(*outcome)};
  // A file already in the target form is left exactly as it is.
  text_stream text(file->in.fd(), unix_to_dos);
  bool needs_change = false;
  _doserrno = 0;
  if (const stream_error failed = text.find_change(needs_change);
      failed.side != stream_error::none)
    return {failure(file_name, crt_error_text(failed.error_number))};
  if (!needs_change) return {file_result{}};
  if (std::optional<file_result> refused = check_may_replace(*file))
    return {std::move(*refused)};
  if (std::optional<file_result> kept = clear_abandoned_copies(*file, copies_seen))
    return {std::move(*kept)};
  if (file_result made = create_copy(*file); made.outcome != file_result::converted)
    return {std::move(made)};
  if (file_result written = write_copy(*file, text); written.outcome != file_result::converted)
    return {std::move(written)};
  // Whatever happens to the file from here on, the look at its name before
  // the rename sees.
  if (renames_need_closed_files(file->identity_as_read)) {
    _doserrno = 0;
    if (const int closed = file->in.close(); closed != 0)
      return {crt_failure(file_name, closed)};
  }
  return prepared_file(std::move(file));
}

// Windows lets an ordinary user flush only one file at a time, not a whole
// volume: each copy is flushed on its own, on the pipeline's threads.
bool syncs_with_others(const replacement&) { return false; }

std::vector<file_result> sync_copies(const std::vector<replacement*>& copies,
                                     bool& synced_together) {
  synced_together = false;
  std::vector<file_result> results;
  for (const replacement* file : copies)
    results.push_back(FlushFileBuffers(file->copy.file.handle())
                          ? file_result{}
                          : failure(file->file_name, error_text(GetLastError())));
  return results;
}

namespace {

// Whether the name holds another run's conversion of the text read, which
// loses nothing by being replaced; `changed` (what the look found) when it
// holds anything else, or the error that kept the question open. It is
// known by its text, looked at anew each time: its times change as that
// run closes it, and it may even have the ID of the file read, once that
// is gone (where IDs are inode numbers, as under wine).
DWORD holds_same_conversion(const replacement& file, DWORD changed) {
  const HANDLE other = CreateFileW(
      file.path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (other == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return is_sharing_error(error) ? error : changed;
  }
  crt_file other_text;
  if (!other_text.adopt(other, _O_RDONLY)) return changed;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(other_text.handle(), &info) ||
      GetFileType(other_text.handle()) != FILE_TYPE_DISK ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
    return changed;
  bool same = false;
  _doserrno = 0;
  if (const stream_error failed =
          same_text_apart_from_cr(other_text.fd(), file.copy.file.fd(), same);
      failed.side != stream_error::none)
    return _doserrno != 0 ? static_cast<DWORD>(_doserrno) : ERROR_READ_FAULT;
  return same ? ERROR_SUCCESS : changed;
}

// Looks at the name, then, if it still holds the text that was read, runs
// `rename`. `last_look` keeps what the look found in the name. With
// `keep_look` the look's handle, which shares no writing, stays open until
// the rename is done, so that no program can open the file for writing
// between the two; a rename without POSIX semantics cannot replace a file
// that is open, so there it must go first.
template <class Rename>
DWORD look_then_rename(replacement& file, bool keep_look, DWORD& last_look, Rename rename) {
  unique_handle look;
  DWORD found = name_still_holds(file.path, file.identity_as_read, file.as_read,
                                 file.change_as_read, keep_look ? &look : nullptr);
  last_look = found;
  if (found == name_replaced || found == name_written)
    found = holds_same_conversion(file, found);
  if (found != ERROR_SUCCESS) return found;
  return file.copy.record.rename(rename);
}

// What the last try of the rename met, told as the file's outcome.
file_result commit_outcome(replacement& file, DWORD failed, DWORD last_look) {
  // Another program that holds what now stands in the name (a logger its
  // new log, once the old one was rotated away) is waited for like any
  // holder; when it holds on, the line tells what the name was found to
  // hold instead.
  if (is_sharing_error(failed) &&
      (last_look == name_replaced || last_look == name_written || last_look == name_changed))
    failed = last_look;
  if (failed == name_replaced)
    return refusal(file.file_name, "it was replaced or removed while being converted");
  if (failed == name_written)
    return refusal(file.file_name,
                   "it was opened for writing in another program while being converted");
  if (failed == name_changed)
    return refusal(file.file_name, "it changed while being converted");
  // A file that another program holds, or that this account may not
  // replace, is left as it is, and the run goes on.
  if (failed != ERROR_SUCCESS) {
    const DWORD error = held_or(failed, file.path);
    return is_sharing_error(error) || error == ERROR_ACCESS_DENIED
               ? refusal(file.file_name, error_text(error))
               : failure(file.file_name, error_text(error));
  }
  file.copy.in_place = true;
  return {};
}

}  // namespace

file_result commit_copy(replacement& file) {
  // The name must still hold the text that was read. With POSIX semantics
  // the reading handle, which shares no writing, stays open until after the
  // rename: no other program can open the file for writing from the first
  // read on, and one that renamed or removed it meanwhile (the delete
  // sharing lets it, as it lets this rename) is seen by the look at the
  // name just before the rename. What is left is the moment between that
  // look and the rename, which Windows gives no way to close.
  DWORD last_look = ERROR_SUCCESS;
  DWORD failed = ERROR_NOT_SUPPORTED;
  if (file.in.fd() >= 0)  // else this volume was found to lack them
    failed = with_retries([&] {
      return look_then_rename(file, true, last_look, [&] {
        return rename_over_open_file(file.copy.file.handle(), file.path);
      });
    });
  // Without them the reading handle must go first. Then another program
  // may open the file: each try looks again at the name, its size and its
  // times, through an open that a writer's handle makes fail, so a writer
  // that has the file open is waited for like any holder, then seen. Only
  // a writer that opens, writes and closes between the look and the
  // rename would go unseen.
  if (rename_unsupported(failed) || failed == ERROR_ACCESS_DENIED) {
    if (rename_unsupported(failed) && !renames_need_closed_files(file.identity_as_read))
      volumes_without_posix_rename.push_back(file.identity_as_read.volume);
    _doserrno = 0;
    if (file.in.fd() >= 0)
      if (const int closed = file.in.close(); closed != 0)
        return crt_failure(file.file_name, closed);
    // Besides sharing violations, access denied is waited out here: it is
    // what this rename gets while another program (such as another run
    // converting the same file) has the old file open.
    failed = with_retries(
        [&] {
          return look_then_rename(file, false, last_look, [&] {
            return rename_over_closed_file(file.copy.path, file.path);
          });
        },
        [](DWORD code) { return is_sharing_error(code) || code == ERROR_ACCESS_DENIED; });
  }
  return commit_outcome(file, failed, last_look);
}

bool in_place(const replacement& copy) { return copy.copy.in_place; }

file_result sync_renames(const std::vector<replacement_ptr>& committed) {
  // On NTFS, flushing a file commits its log, and its rename with it.
  file_result result;
  for (const replacement_ptr& file : committed)
    if (!FlushFileBuffers(file->copy.file.handle()) && result.outcome == file_result::converted)
      result = failure(file->file_name,
                       "converted, but flushing it failed: " + error_text(GetLastError()));
  return result;
}

// The rename left the old file no name: nothing to remove.
file_result remove_old_names(const std::vector<replacement_ptr>&, bool) { return {}; }

file_result release_old_files(const std::vector<replacement_ptr>& committed) {
  // A reading handle still open holds a file that no name reaches any more
  // (the POSIX rename took its name): nothing to lose.
  file_result result;
  for (const replacement_ptr& file : committed) {
    file->in.reset();
    _doserrno = 0;
    if (const int failed = file->copy.file.close();
        failed != 0 && result.outcome == file_result::converted)
      result = failure(file->file_name,
                       "converted, but closing it failed: " + crt_error_text(failed));
  }
  return result;
}

bool same_directory(const replacement& a, const replacement& b) {
  return a.directory == b.directory;
}

// Windows has no small limit on open handles to live with; the C library's
// table of descriptors is the one bound, far above what a run holds. But
// while this run holds a file put in place, no other program may read it
// (the copy shares nothing but deletion) or, without POSIX semantics,
// replace it: each is flushed and let go right after its rename, one
// awaiting its flush while the one before is closed.
descriptor_budget descriptors_that_fit() { return {most_copies_in_flight, 2}; }

bool out_of_descriptors(const file_result& result) {
  return result.outcome == file_result::failed && result.error_number == EMFILE;
}

file_result out_of_memory(const std::string& file_name) {
  return failure(file_name, error_text(ERROR_NOT_ENOUGH_MEMORY));
}

std::thread start_quiet_thread(std::function<void()> body) {
  return std::thread(std::move(body));
}
