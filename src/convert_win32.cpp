// Converting one file in place on Windows.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "convert.h"
#include "stream.h"
#include "find.h"
#include "win32.h"

namespace {

// The temporary file that exists at this moment, if any, so that Ctrl+C can
// remove it. It is opened with FILE_SHARE_DELETE for that reason.
wchar_t pending_path[32768];
volatile LONG pending = 0;

BOOL WINAPI remove_pending(DWORD) {
  if (pending) DeleteFileW(pending_path);
  return FALSE;  // and let the process end as it would have
}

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

// The converted copy, beside the file, removed unless it replaced the file
// (or is, after a failure halfway through a replacement, the only copy left).
class temporary_file {
 public:
  ~temporary_file() {
    file.reset();
    if (!path.empty() && !keep) DeleteFileW(path.c_str());
    pending = 0;
  }
  crt_file file;
  std::wstring path;
  bool keep = false;
};

file_result failure(const std::string& name, const std::string& reason) {
  return {file_result::failed, name, reason};
}

file_result refusal(const std::string& name, const std::string& reason) {
  return {file_result::refused, name, reason};
}

// The absolute form of `path`: relative names would be resolved anew by each
// call, and long ones need the \\?\ form to pass MAX_PATH.
std::wstring full_path(const std::wstring& path) {
  const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return path;
  std::wstring full(size, L'\0');
  const DWORD length = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  full.resize(length);
  if (full.size() < MAX_PATH || full.starts_with(L"\\\\?\\")) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

bool is_sharing_error(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// Puts the copy in the file's place. A virus scanner or an indexer may hold
// the file for a moment, so sharing violations are retried for a while.
DWORD replace(const std::wstring& target, const std::wstring& copy, bool& copy_is_all) {
  DWORD error = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (attempt > 0) Sleep(50u * static_cast<unsigned>(attempt));  // 2.25 s in all
    // Keeps the file's attributes, security and creation time.
    if (ReplaceFileW(target.c_str(), copy.c_str(), nullptr,
                     REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS,
                     nullptr, nullptr))
      return ERROR_SUCCESS;
    error = GetLastError();
    if (is_sharing_error(error)) continue;
    if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT ||
        error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 ||
        error == ERROR_UNABLE_TO_REMOVE_REPLACED) {
      // The plain rename over the file; never a copy across volumes.
      if (MoveFileExW(copy.c_str(), target.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return ERROR_SUCCESS;
      error = GetLastError();
      if (is_sharing_error(error)) continue;
      // If the old file went and the copy could not take its name, the copy
      // is all that is left of the file: it must stay.
      copy_is_all = GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES;
    }
    break;
  }
  return error;
}

// A copy of the temporary form whose run is gone. The run that makes a copy
// holds it open from its creation on, and shares it with no writer, so an
// open that allows no sharing fails while that run still writes it.
void remove_abandoned_copies(const std::wstring& directory,
                             const std::vector<std::string>& copies) {
  for (const std::string& name : copies) {
    const std::wstring path = directory + to_utf16(name);
    const HANDLE copy = CreateFileW(path.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (copy == INVALID_HANDLE_VALUE) continue;
    BY_HANDLE_FILE_INFORMATION info;
    FILE_DISPOSITION_INFO remove{TRUE};
    if (GetFileInformationByHandle(copy, &info) &&
        (info.dwFileAttributes &
         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0)
      SetFileInformationByHandle(copy, FileDispositionInfo, &remove, sizeof remove);
    CloseHandle(copy);
  }
}

}  // namespace

void prepare_signals() { SetConsoleCtrlHandler(remove_pending, TRUE); }

namespace {

// The whole conversion of one file: the Windows build takes files one after
// another, each synced and in place before the next is read.
file_result convert_file(const std::string& file_name, bool unix_to_dos,
                         const std::vector<std::string>& copies_seen) {
  const pattern_parts parts = split_pattern(file_name);
  const std::wstring path = full_path(to_utf16(file_name));
  const std::wstring directory = path.substr(0, path.find_last_of(L'\\') + 1);

  crt_file in;
  const HANDLE input = CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
      FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (input == INVALID_HANDLE_VALUE)
    return failure(file_name, error_text(GetLastError()));
  if (!in.adopt(input, _O_RDONLY)) return failure(file_name, std::strerror(errno));
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(in.handle(), &info))
    return failure(file_name, error_text(GetLastError()));
  // The name was an ordinary file when it was found; it may have been
  // swapped for something else since.
  if (GetFileType(in.handle()) != FILE_TYPE_DISK ||
      (info.dwFileAttributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
    return refusal(file_name, error_text(ERROR_NOT_SUPPORTED));

  // A file already in the target form is left exactly as it is.
  text_stream text(in.fd(), unix_to_dos);
  bool needs_change = false;
  if (const stream_error failed = text.find_change(needs_change);
      failed.side != stream_error::none)
    return failure(file_name, std::strerror(failed.error_number));
  if (!needs_change) return {};
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0)
    return refusal(file_name, error_text(ERROR_ACCESS_DENIED));

  remove_abandoned_copies(directory, copies_seen);
  temporary_file copy;
  std::string copy_name;
  DWORD error = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 100 && error == ERROR_FILE_EXISTS; ++attempt) {
    const std::string name = temporary_name(parts.name, random_name_part());
    copy_name = std::string(parts.directory) + name;
    const std::wstring candidate = directory + to_utf16(name);
    wcsncpy(pending_path, candidate.c_str(), std::size(pending_path) - 1);
    // A fresh file, never an existing one or one reached through a link.
    const HANDLE output = CreateFileW(
        candidate.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
        CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (output != INVALID_HANDLE_VALUE) {
      copy.path = candidate;
      pending = 1;
      if (!copy.file.adopt(output, _O_WRONLY))
        return failure(copy_name, std::strerror(errno));
      error = ERROR_SUCCESS;
    } else {
      error = GetLastError();
    }
  }
  if (error != ERROR_SUCCESS) return failure(copy_name, error_text(error));

  if (const stream_error failed = text.write_converted(copy.file.fd());
      failed.side != stream_error::none)
    return failure(file_name, std::strerror(failed.error_number));
  if (!FlushFileBuffers(copy.file.handle()))
    return failure(file_name, error_text(GetLastError()));
  if (const int failed = copy.file.close(); failed != 0)
    return failure(file_name, std::strerror(failed));
  // The file must be closed before it can be replaced.
  if (const int failed = in.close(); failed != 0)
    return failure(file_name, std::strerror(failed));

  bool copy_is_all = false;
  if (const DWORD failed = replace(path, copy.path, copy_is_all);
      failed != ERROR_SUCCESS) {
    copy.keep = copy_is_all;
    if (copy_is_all)
      return failure(file_name, error_text(failed) + " (its converted text is in " +
                                    copy_name + ")");
    return failure(file_name, error_text(failed));
  }
  copy.keep = true;
  return {};
}

}  // namespace

struct replacement {};

void replacement_deleter::operator()(replacement* copy) const { delete copy; }

prepared_file prepare_file(const std::string& file_name, bool unix_to_dos,
                           const std::vector<std::string>& copies_seen) {
  return {convert_file(file_name, unix_to_dos, copies_seen)};
}

// Never called: prepare_file leaves nothing in flight here.
file_result sync_copy(replacement&) { return {}; }
file_result commit_copy(replacement&) { return {}; }
file_result sync_directory(replacement&) { return {}; }
bool same_directory(const replacement&, const replacement&) { return true; }

file_result out_of_memory(const std::string& file_name) {
  return failure(file_name, error_text(ERROR_NOT_ENOUGH_MEMORY));
}

std::thread start_quiet_thread(std::function<void()> body) {
  return std::thread(std::move(body));
}
