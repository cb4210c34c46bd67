/*
 * Deletes the copies of one file that no other program holds open, and returns the name of one
 * that turned out not to be made from it. Each copy is opened, compared with the file's text and
 * marked for deletion through one handle, so what was judged is what goes. One that cannot be
 * opened or read is passed over in silence.
 */
#include "leftovers_win32.h"

#include <fcntl.h>

#include "descriptor_win32.h"
#include "stream.h"
#include "torn_copy.h"
#include "win32.h"

std::string remove_abandoned_copies(const std::wstring& directory,
                                    const std::vector<std::string>& copies, int file_fd,
                                    const BY_HANDLE_FILE_INFORMATION& file,
                                    bool name_cut_short) {
  std::string kept;
  const ULONGLONG file_size = (ULONGLONG{file.nFileSizeHigh} << 32) | file.nFileSizeLow;
  for (const std::string& name : copies) {
    const std::wstring path = directory + to_utf16(name);
    // Sharing nothing, the open fails while another run has the copy open for reading or writing.
    // DELETE is asked for now because the removal below needs it.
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
    // Stays false for a copy too long to be read: beside a file of 10 bytes, one of 21 is never
    // removed.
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
    // This only marks the copy: it disappears once its last handle is closed.
    FILE_DISPOSITION_INFO remove{TRUE};
    SetFileInformationByHandle(copy.handle(), FileDispositionInfo, &remove, sizeof remove);
  }
  return kept;
}
