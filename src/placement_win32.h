// The copy takes the file's name only while the name still holds the file
// that was read, as it stood then (or another run's conversion of it), by
// a rename with POSIX semantics where the volume has them: at every instant
// the name holds the whole old text or the whole new one.
#ifndef EOLCONV_PLACEMENT_WIN32_H_
#define EOLCONV_PLACEMENT_WIN32_H_

#include <windows.h>

#include <string>

#include "descriptor_win32.h"
#include "identity_win32.h"

// Renames the open copy over the file in one step, with POSIX semantics
// (Windows 10 1709 and later, on NTFS): at every instant the name holds the
// whole old text or the whole new one, and the rename goes through while
// the old file is open with delete sharing, this run's own reading handle
// among them.
DWORD rename_over_open_file(HANDLE copy, const std::wstring& target);

// Where the system or the file system lacks POSIX semantics: a plain
// rename that replaces the target, written through to the disk. It cannot
// replace a file that anyone has open.
DWORD rename_over_closed_file(const std::wstring& copy_path, const std::wstring& target);

// A rename without POSIX semantics is denied access, as over a read-only
// file, also while another program merely has the file open without delete
// sharing (a reader that shares only reading): that is told as what it is.
DWORD held_or(DWORD error, const std::wstring& path);

// Codes of this program's own, kept apart from the system's by the
// customer bit, for a name that no longer holds the text that was read.
inline constexpr DWORD name_replaced = 0x20000001, name_written = 0x20000002,
                name_changed = 0x20000003;


// ERROR_SUCCESS when `path` still names the file `read_identity`, with the
// size and write time of `read_info` (a writer's close sets the time) and
// the change time `read_change`; else name_replaced, name_written or
// name_changed (its security or attributes), or the error that kept the
// question open.
DWORD name_still_holds(const std::wstring& path, const file_identity& read_identity,
                       const BY_HANDLE_FILE_INFORMATION& read_info,
                       const LARGE_INTEGER& read_change, unique_handle* keep = nullptr);

// Whether a rename failed for want of POSIX semantics.
bool rename_unsupported(DWORD error);

// The volumes on which a rename met a file system or a system without
// POSIX semantics: there the file read is replaced only once nobody has it
// open, so this run's reading handle, held while later files are prepared,
// would keep other runs from replacing it. Learned by the first rename.
bool renames_need_closed_files(const file_identity& file);
void remember_renames_need_closed_files(const file_identity& file);

#endif  // EOLCONV_PLACEMENT_WIN32_H_
