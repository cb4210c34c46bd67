// Which file a handle or a name reaches: its identity, how it stands, and
// whether a name led to the file of that name in the directory the search
// went through, or through a link or out of it.
#ifndef EOLCONV_IDENTITY_WIN32_H_
#define EOLCONV_IDENTITY_WIN32_H_

#include <windows.h>

#include <string>

struct search_directory;

// The path a handle reaches, as the system resolves it; empty where it
// cannot tell.
std::wstring final_path(HANDLE handle);

// Which file a handle reaches: the file ID, 128 bits where the system and
// the file system have them (Windows 8 and later; ReFS IDs need them), with
// its volume.
struct file_identity {
  ULONGLONG volume = 0;
  unsigned char id[16] = {};
  bool operator==(const file_identity&) const = default;
};

// Each question about a file that names its volume costs a call of the
// mount manager under wine (about a millisecond), so each fact is asked
// for where it is kept alone: times and attributes, sizes, and the ID with
// its volume.
bool identity_of(HANDLE file, file_identity& identity);

FILETIME file_time(const LARGE_INTEGER& time);

// How a file stands: its attributes, times, size and links in `info` (the
// volume and index there are left out: `identity` has them), and the time
// of its last change of any kind, which its access list and attributes
// move too, where the write time stays.
bool facts_of(HANDLE file, BY_HANDLE_FILE_INFORMATION& info, file_identity& identity,
              LARGE_INTEGER& change_time);

// Where the name `path` led: to the file of that name in the directory the
// search went through, to a file that lives under another name, or out of
// that directory (its path led elsewhere, as wine lets a Unix program make
// it do). The system shows a link as a reparse point, which the search and
// the open pass over; but a file system it does not know (wine shows a Unix
// symbolic link as its target) can hide a link, and opening the name then
// reaches the target. The directory is resolved the same way, so that a
// link or a substituted drive on the way to it changes nothing.
enum class reached { that_file, a_link, another_directory };

reached where_name_led(HANDLE file, const std::wstring& path, const search_directory* held);

#endif  // EOLCONV_IDENTITY_WIN32_H_
