// The converted copy of one file, beside it in its own directory, so that
// the rename that puts it in place never crosses a volume. It is held open
// with no sharing but deletion from its creation until after its rename,
// which tells other runs that it is alive, and removed unless it has taken
// the file's place.
#ifndef EOLCONV_TEMPORARY_COPY_WIN32_H_
#define EOLCONV_TEMPORARY_COPY_WIN32_H_

#include <windows.h>

#include <string>

#include "win32/descriptor_win32.h"
#include "win32/pending_win32.h"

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

#endif  // EOLCONV_TEMPORARY_COPY_WIN32_H_
