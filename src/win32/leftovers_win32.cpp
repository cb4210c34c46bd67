#include "win32/leftovers_win32.h"

#include <fcntl.h>

#include "win32/descriptor_win32.h"
#include "win32/identity_win32.h"
#include "file/leftover_verdict.h"
#include "win32/placement_win32.h"
#include "win32/win32.h"

namespace {

// A second name of the file itself, which a run that could not rename over
// an open file made, and was killed before it removed it: held open by
// this run's reading handle, so never opened as a copy is, and removing
// it loses nothing but that name.
void remove_if_second_name(const std::wstring& path, const file_identity& file) {
  const unique_handle named(CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                        nullptr));
  file_identity identity;
  if (named.valid() && identity_of(named.get(), identity) && identity == file)
    remove_file(named.get());
}

}  // namespace

std::string remove_abandoned_copies(const std::wstring& directory,
                                    const std::vector<std::string>& copies, int file_fd,
                                    const BY_HANDLE_FILE_INFORMATION& file,
                                    const file_identity& file_id, bool name_cut_short) {
  std::string kept;
  const ULONGLONG file_size = (ULONGLONG{file.nFileSizeHigh} << 32) | file.nFileSizeLow;
  for (const std::string& name : copies) {
    const std::wstring path = directory + to_utf16(name);
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | DELETE, 0, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_SHARING_VIOLATION) remove_if_second_name(path, file_id);
      continue;
    }
    crt_file copy;
    if (!copy.adopt(handle, _O_RDONLY)) continue;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(copy.handle(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
      continue;
    const ULONGLONG size = (ULONGLONG{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    leftover verdict;
    if (judge_leftover(copy.fd(), size, file_fd, file_size, verdict).side != stream_error::none ||
        verdict == leftover::not_looked_at)
      continue;
    if (verdict == leftover::other_text) {
      // A name cut short may be another file's copy, whose own run sees to it.
      if (!name_cut_short) kept = name;
      continue;
    }
    FILE_DISPOSITION_INFO remove{TRUE};
    SetFileInformationByHandle(copy.handle(), FileDispositionInfo, &remove, sizeof remove);
  }
  return kept;
}
