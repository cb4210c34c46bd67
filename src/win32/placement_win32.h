// The copy takes the file's name only while the name still holds the file
// that was read, as it stood then (or another run's conversion of it), by
// a rename with POSIX semantics where the volume has them: at every instant
// the name holds the whole old text or the whole new one.
#ifndef EOLCONV_PLACEMENT_WIN32_H_
#define EOLCONV_PLACEMENT_WIN32_H_

#include <windows.h>

#include <string>
#include <vector>

#include "win32/descriptor_win32.h"
#include "win32/identity_win32.h"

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
// customer bit, for a name that no longer holds the text that was read
// (name_linked: it holds the file read with a name more, and nothing else
// changed), for a file read left under its second name (name_taken: the
// copy holds the name; name_filled: another program made a new file under
// it in the moment the file read was moved back).
inline constexpr DWORD name_replaced = 0x20000001, name_written = 0x20000002,
                       name_changed = 0x20000003, name_taken = 0x20000004, name_linked = 0x20000005,
                       name_filled = 0x20000006;

// The file as it was read, which every look at its name compares with.
struct file_as_read {
  const file_identity& identity;
  const BY_HANDLE_FILE_INFORMATION& info;  // size, write time, attributes, links
  LARGE_INTEGER& change_time;              // which making its second name moves on
  const std::vector<char>& security;       // empty where the volume has none
};

// How the look at the name holds the file it finds, once that is the file
// read: `shared` lets others read it and rename or remove it (a rename with
// POSIX semantics replaces it so); `alone` lets nobody else open it.
enum class look_sharing { shared, alone };

// ERROR_SUCCESS when `path` still names the file `read`, with its size and
// write time (a writer's close sets the time) and change time; else
// name_replaced, name_written, name_changed (its security or attributes)
// or name_linked, or the error that kept the question open (a holder's,
// while the name holds the file read unchanged). A look that finds the file
// read leaves its handle in `keep`, if given.
DWORD name_still_holds(const std::wstring& path, const file_as_read& read, look_sharing sharing,
                       unique_handle* keep = nullptr);

// Where the system or the file system lacks POSIX semantics, and a rename
// cannot replace a file that anyone has open, the look must let go of the
// file before the rename. So while the look (`look`, `alone`: nobody else
// has the file open) holds it, the file at `target` gets a
// second name, `aside`, kept for every try of the rename; `read` then takes
// the change time that leaves. ERROR_ALREADY_EXISTS when `aside` is taken,
// ERROR_NOT_SUPPORTED where the volume has no hard links (FAT), name_changed
// when its attributes or security changed since the look. `made` tells
// whether the name was made, which remove_second_name removes once the look
// has let go (while it holds the file, nobody can).
DWORD make_second_name(HANDLE look, const std::wstring& target, const std::wstring& aside,
                       file_as_read& read, bool& made);

// The copy (named `copy_path`, held open) replaces the file; then the
// second name is looked at. A program that wrote the file, or changed its
// attributes, between the look and the rename finds it back under its name
// (name_written, name_changed) and the copy goes, unless another file was
// put in the name meanwhile, or the move back fails: name_taken, the file
// read left under `aside`; name_filled, the file read left under `aside`
// and the copy back under `copy_path`, where a file was made under the name
// between the two renames. Else the second name goes. `second_name_left`
// tells whether it stays.
// `copy_identity` is the copy's, asked before the look let go: the call is
// slow under wine, and nothing may lengthen the moment before the rename.
DWORD rename_beside_second_name(const std::wstring& aside, const file_identity& copy_identity,
                                const std::wstring& copy_path, const std::wstring& target,
                                const file_as_read& read, bool& second_name_left);

// Once the tries are over: the second name goes, if the file read still
// has another, or holds just the text read.
void remove_second_name(const std::wstring& aside, const file_as_read& read);

// Removes the name `file` was opened by (with the right to delete), that
// of a file another program made read-only too where the system allows it
// (Windows 10 1809 and later; not wine); false when it cannot.
bool remove_file(HANDLE file);

// Whether a rename failed for want of POSIX semantics.
bool rename_unsupported(DWORD error);

// The volumes on which a rename met a file system or a system without
// POSIX semantics: there the file read is replaced only once nobody has it
// open, so this run's reading handle, held while later files are prepared,
// would keep other runs from replacing it. Learned by the first rename.
bool renames_need_closed_files(const file_identity& file);
void remember_renames_need_closed_files(const file_identity& file);

struct replacement;

// Puts a file's copy in its place, by the steps above, only while the name
// still holds the file read (or another run's conversion of it), and keeps
// the file read's second name where a rename must wait until the file is
// closed. Each returns ERROR_SUCCESS, one of the codes above, or the error
// of the last try; `last_look` says what the last look at the name found.
class placement {
 public:
  // With POSIX semantics, the reading handle still open.
  DWORD replace_while_open(replacement& file, DWORD& last_look);
  // Without them, once the reading handle is closed. The second name made
  // for the tries goes at the end, unless the file read is left under it.
  DWORD replace_once_closed(replacement& file, DWORD& last_look);
  // Where the file read was left under its second name: that name as a
  // line gives it.
  const std::string& second_name_shown() const { return second_name_shown_; }

 private:
  DWORD second_name_then_rename(replacement& file, unique_handle& look);

  std::wstring second_name_;
  std::string second_name_shown_;
};

#endif  // EOLCONV_PLACEMENT_WIN32_H_
