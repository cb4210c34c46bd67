#include "win32/placement_win32.h"

#include <fcntl.h>
#include <io.h>

#include <cstring>
#include <vector>

#include "win32/attributes_win32.h"
#include "search/find.h"
#include "win32/outcome_win32.h"
#include "win32/replacement_win32.h"
#include "win32/retries_win32.h"
#include "file/standing.h"
#include "file/temporary_name.h"
#include "batch/tuning.h"
#include "win32/win32.h"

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
  if (SetFileInformationByHandle(copy, rename_info_ex, request, static_cast<DWORD>(buffer.size())))
    return ERROR_SUCCESS;
  return GetLastError();
}

DWORD rename_over_closed_file(const std::wstring& copy_path, const std::wstring& target) {
  // Never a copy across volumes: MOVEFILE_COPY_ALLOWED is not given.
  if (MoveFileExW(copy_path.c_str(), target.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return ERROR_SUCCESS;
  return GetLastError();
}

DWORD held_or(DWORD error, const std::wstring& path) {
  if (error != ERROR_ACCESS_DENIED) return error;
  const unique_handle probe(
      CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!probe.valid() && GetLastError() == ERROR_SHARING_VIOLATION) return ERROR_SHARING_VIOLATION;
  return error;
}

namespace {

// Whether the file that `info` shows was written since it was read: a
// writer's close sets its write time, and a write moves its size.
bool written_since_read(const BY_HANDLE_FILE_INFORMATION& info, const file_as_read& read) {
  return info.nFileSizeHigh != read.info.nFileSizeHigh ||
         info.nFileSizeLow != read.info.nFileSizeLow ||
         CompareFileTime(&info.ftLastWriteTime, &read.info.ftLastWriteTime) != 0;
}

// Whether `now` shows the attributes and security of the file as read.
DWORD same_attributes(HANDLE now, const BY_HANDLE_FILE_INFORMATION& info,
                      const file_as_read& read) {
  if (info.dwFileAttributes != read.info.dwFileAttributes) return name_changed;
  if (read.security.empty()) return ERROR_SUCCESS;  // a volume without (FAT)
  DWORD error = ERROR_SUCCESS;
  const std::vector<char> security = security_of(now, error);
  if (error != ERROR_SUCCESS) return error;
  return security == read.security ? ERROR_SUCCESS : name_changed;
}

// What a look through `now` finds in the name, against the file as read.
// Only a handle `readable` may have its security read.
DWORD compare_with_read(HANDLE now, const file_as_read& read, bool readable) {
  BY_HANDLE_FILE_INFORMATION info;
  file_identity identity;
  LARGE_INTEGER change_time;
  if (!facts_of(now, info, identity, change_time)) return GetLastError();
  if (identity != read.identity) return name_replaced;
  if (written_since_read(info, read)) return name_written;
  if (change_time.QuadPart == read.change_time.QuadPart) return ERROR_SUCCESS;
  if (info.dwFileAttributes != read.info.dwFileAttributes) return name_changed;
  // A name more, and nothing else changed: most likely another run's
  // second name of it, about to go with that run's rename.
  if (info.nNumberOfLinks > read.info.nNumberOfLinks) return name_linked;
  // A name less (a killed run's second name, removed once the last handle
  // closed) changes nothing converted, if its security is as read.
  if (info.nNumberOfLinks < read.info.nNumberOfLinks)
    return readable ? same_attributes(now, info, read) : ERROR_SUCCESS;
  return name_changed;
}

}  // namespace

DWORD name_still_holds(const std::wstring& path, const file_as_read& read, look_sharing sharing,
                       unique_handle* keep) {
  // An open that shares no writing: it fails while any program has the file
  // open for writing, even one that has not written yet, and that writer is
  // then waited for like any holder. Alone, it fails while any program has
  // the file open at all, as a rename without POSIX semantics would.
  const bool alone = sharing == look_sharing::alone;
  unique_handle now(CreateFileW(
      path.c_str(), GENERIC_READ, alone ? 0 : FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!now.valid()) {
    const DWORD error = GetLastError();
    // A file removed while a handle is still open on it cannot be opened
    // again: access denied, with its deletion pending.
    if (!is_sharing_error(error))
      return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
                     error == ERROR_ACCESS_DENIED
                 ? name_replaced
                 : error;
    // Held: what the name holds is still seen through an open for its
    // attributes, which no holder's sharing can refuse; a holder of the
    // file read, unchanged, is waited for.
    const unique_handle attributes(
        CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!attributes.valid()) return name_replaced;
    const DWORD found = compare_with_read(attributes.get(), read, false);
    return found == name_replaced || found == name_written || found == name_changed ? found : error;
  }
  const DWORD found = compare_with_read(now.get(), read, true);
  if (found == ERROR_SUCCESS && keep != nullptr) keep->reset(now.release());
  return found;
}

namespace {

// After the rename: whether the file read, under its second name, is as
// it was read (not its change time: the rename that took its other name
// moved that); `old` holds it, when it is that file at all.
DWORD second_name_holds(const std::wstring& aside, const file_as_read& read, unique_handle& old) {
  old.reset(CreateFileW(aside.c_str(), GENERIC_READ | DELETE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  file_identity identity;
  LARGE_INTEGER change_time;
  if (!old.valid() || !facts_of(old.get(), info, identity, change_time) ||
      identity != read.identity) {
    old.reset();
    return name_replaced;
  }
  if (written_since_read(info, read)) return name_written;
  return same_attributes(old.get(), info, read);
}

// Whether `target` holds `copy` (known by its identity before its rename:
// wine no longer tells the volume of a file renamed through another
// handle). The copy's own handle shares nothing but deletion: nobody has
// written it since its rename, though a program may have renamed another
// file over it.
bool holds(const std::wstring& target, const file_identity& copy) {
  const unique_handle named(CreateFileW(
      target.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  file_identity now;
  return named.valid() && identity_of(named.get(), now) && now == copy;
}

}  // namespace

DWORD make_second_name(HANDLE look, const std::wstring& target, const std::wstring& aside,
                       file_as_read& read, bool& made) {
  made = CreateHardLinkW(aside.c_str(), target.c_str(), nullptr) != 0;
  if (!made) {
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return ERROR_ALREADY_EXISTS;
    // A volume without hard links may say so as access denied (exFAT
    // through FUSE): what it says of itself decides.
    DWORD volume_flags = 0;
    if (rename_unsupported(error) ||
        (GetVolumeInformationByHandleW(look, nullptr, 0, nullptr, nullptr, &volume_flags, nullptr,
                                       0) &&
         (volume_flags & FILE_SUPPORTS_HARD_LINKS) == 0))
      return ERROR_NOT_SUPPORTED;
    return error;
  }
  // Made while the look holds the file alone: nobody wrote it meanwhile,
  // but an attribute or its security may have changed since the look, and
  // the change time the link leaves would hide that.
  BY_HANDLE_FILE_INFORMATION info;
  file_identity identity;
  LARGE_INTEGER change_time;
  if (!facts_of(look, info, identity, change_time)) return GetLastError();
  if (const DWORD found = same_attributes(look, info, read); found != ERROR_SUCCESS) return found;
  read.change_time = change_time;
  return ERROR_SUCCESS;
}

DWORD rename_beside_second_name(const std::wstring& aside, const file_identity& copy_identity,
                                const std::wstring& copy_path, const std::wstring& target,
                                const file_as_read& read, bool& second_name_left) {
  second_name_left = true;
  if (const DWORD error = rename_over_closed_file(copy_path, target); error != ERROR_SUCCESS)
    return error;
  unique_handle old;
  const DWORD found = second_name_holds(aside, read, old);
  if (found == ERROR_SUCCESS) {
    second_name_left = !remove_file(old.get());
    return ERROR_SUCCESS;
  }
  old.reset();
  // Not the file read any more: another program's, which stays.
  if (found == name_replaced) {
    second_name_left = false;
    return ERROR_SUCCESS;
  }
  // Written or changed between the look and the rename: the file goes back
  // under its name, and the copy, whose text is only the old one's
  // conversion, goes back to its own name first, its handle held all the
  // while: nobody else can open it, so a logger's line waits for the file
  // read instead of going into the copy. A program that makes a new file
  // under the name in the moment between the two renames keeps it, and the
  // file read stays under its second name, named.
  if (!holds(target, copy_identity)) return name_taken;
  // By name: nothing else can take it while the copy's handle, which lets
  // a rename through, is open (a rename without POSIX semantics cannot
  // replace an open file).
  if (!MoveFileExW(target.c_str(), copy_path.c_str(), MOVEFILE_WRITE_THROUGH)) return name_taken;
  if (!MoveFileExW(aside.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) return name_filled;
  second_name_left = false;
  return found;
}

void remove_second_name(const std::wstring& aside, const file_as_read& read) {
  // Only while the file read has another name still, or holds just the text
  // read, which is converted: a file whose name a program removed, and then
  // wrote through this one, keeps it.
  unique_handle old;
  const DWORD found = second_name_holds(aside, read, old);
  BY_HANDLE_FILE_INFORMATION info;
  if (found == name_replaced || !GetFileInformationByHandle(old.get(), &info) ||
      (found != ERROR_SUCCESS && info.nNumberOfLinks < 2))
    return;
  remove_file(old.get());
}

bool remove_file(HANDLE file) {
  FILE_DISPOSITION_INFO remove{TRUE};
  if (SetFileInformationByHandle(file, FileDispositionInfo, &remove, sizeof remove)) return true;
  if (GetLastError() != ERROR_ACCESS_DENIED) return false;
  constexpr auto disposition_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
  constexpr ULONG delete_it = 0x1, ignore_read_only = 0x10;
  ULONG flags = delete_it | ignore_read_only;  // FILE_DISPOSITION_INFO_EX
  return SetFileInformationByHandle(file, disposition_ex, &flags, sizeof flags) != 0;
}

bool rename_unsupported(DWORD error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
         error == ERROR_INVALID_FUNCTION;
}

namespace {

std::vector<ULONGLONG> volumes_without_posix_rename;

}  // namespace

bool renames_need_closed_files(const file_identity& file) {
  for (const ULONGLONG volume : volumes_without_posix_rename)
    if (volume == file.volume) return true;
  return false;
}

void remember_renames_need_closed_files(const file_identity& file) {
  if (!renames_need_closed_files(file)) volumes_without_posix_rename.push_back(file.volume);
}

namespace {

// Whether the name holds another run's conversion of the text read, which
// loses nothing by being replaced (the rule every platform shares,
// standing.h); `changed` (what the look found) when it holds anything else,
// or the error that kept the question open. It is looked at anew each time:
// its times change as that run closes it, and it may even have the ID of the
// file read, once that is gone, where IDs are inode numbers, as under wine.
// A mark another program put on that result (hidden, read-only, an access
// list) makes it that program's work (name_changed).
// Another run's result standing in the name, as this run found and judged
// it, held open (sharing no writing) until the act it allows.
struct other_result {
  crt_file text;
  file_identity identity;
  BY_HANDLE_FILE_INFORMATION info{};
  LARGE_INTEGER change_time{};
  std::vector<char> security;
  file_as_read as_found() { return {identity, info, change_time, security}; }
};

DWORD holds_same_conversion(const replacement& file, DWORD changed, other_result& found) {
  const HANDLE other =
      CreateFileW(file.path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (other == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return is_sharing_error(error) ? error : changed;
  }
  crt_file& other_text = found.text;
  if (!other_text.adopt(other, _O_RDONLY)) return changed;
  BY_HANDLE_FILE_INFORMATION& info = found.info;
  DWORD security_error = ERROR_SUCCESS;
  if (!facts_of(other_text.handle(), info, found.identity, found.change_time) ||
      GetFileType(other_text.handle()) != FILE_TYPE_DISK ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
    return changed;
  found.security = security_of(other_text.handle(), security_error);
  // Both copies were given what the file read had the same way: the other
  // carries what this run's own copy carries, or it was marked since.
  _doserrno = 0;
  standing verdict = standing::other_text;
  if (const stream_error failed = judge_standing(
          other_text.fd(), file.copy.file.fd(),
          carries_what_copy_carries(other_text.handle(), info, file.copy.file.handle()), verdict);
      failed.side != stream_error::none)
    return _doserrno != 0 ? static_cast<DWORD>(_doserrno) : ERROR_READ_FAULT;
  switch (verdict) {
    case standing::this_runs_result:
      return ERROR_SUCCESS;
    case standing::other_form:
      return name_replaced;  // another run's conversion the other way, told as on POSIX
    case standing::marked:
      return name_changed;
    case standing::other_text:
      break;
  }
  return changed;  // what the look found
}

// Looks at the name, then, if it still holds the text that was read, runs
// `rename` with the look's handle, which shares no writing (`sharing` says
// what else) and holds the file until `rename` lets it go. If the name
// holds another run's conversion instead, `replace_conversion` puts the
// copy over it. `last_look` keeps what the look found in the name.
template <class Rename, class Replace>
DWORD look_then_rename(replacement& file, look_sharing sharing, DWORD& last_look, Rename rename,
                       Replace replace_conversion) {
  unique_handle look;
  const DWORD found = name_still_holds(file.path, file.read(), sharing, &look);
  last_look = found;
  // Another run's second name goes with that run's rename: waited for like
  // any holder, and told as a change if it stays.
  if (found == name_linked) {
    last_look = name_changed;
    return ERROR_SHARING_VIOLATION;
  }
  if (found == name_replaced || found == name_written) {
    other_result other;
    if (const DWORD judged = holds_same_conversion(file, found, other); judged != ERROR_SUCCESS)
      return judged;
    return file.copy.record.rename([&] { return replace_conversion(other); });
  }
  if (found != ERROR_SUCCESS) return found;
  return file.copy.record.rename([&] { return rename(look); });
}

// Without POSIX semantics: the file read gets its second name while the
// look holds it (once for all the tries), then the copy takes its name.
// A second name, of the temporary form, of the file that `held` holds under
// the file's name (found as `read`), made while it is held: `aside`, and
// `shown` as a line gives it, once made. What make_second_name says.
DWORD name_aside(const replacement& file, HANDLE held, file_as_read& read, std::wstring& aside,
                 std::string& shown) {
  const pattern_parts parts = split_pattern(file.file_name);
  DWORD made = ERROR_ALREADY_EXISTS;
  for (int attempt = 0; attempt < tuning::name_attempts && made == ERROR_ALREADY_EXISTS;
       ++attempt) {
    const std::string name = temporary_name(parts.name, random_name_part());
    const std::wstring candidate = file.directory + to_utf16(name);
    bool named = false;
    made = make_second_name(held, file.path, candidate, read, named);
    if (named) {
      aside = candidate;
      shown = std::string(parts.directory) + name;
    }
  }
  return made;
}

// Without POSIX semantics another run's result, held as it was judged
// (`other`), is replaced as the file read is: a second name of it is made
// while it is held, then the copy renamed over it, then that name looked
// at. A mark or a write since the judgment (hidden, read-only, a line) gives
// it its name back, told as a change, and the copy goes back to its own.
// `left_as` gets the second name, as a line gives it, where the result stays
// under it (name_taken, name_filled).
DWORD replace_other_result(replacement& file, other_result& other, std::string& left_as) {
  file_as_read found = other.as_found();
  std::wstring aside;
  std::string aside_shown;
  DWORD made = name_aside(file, other.text.handle(), found, aside, aside_shown);
  file_identity copy_identity;
  if (made == ERROR_SUCCESS && !identity_of(file.copy.file.handle(), copy_identity))
    made = GetLastError();
  other.text.reset();  // a rename without POSIX semantics replaces only a closed file
  if (made == ERROR_NOT_SUPPORTED) return rename_over_closed_file(file.copy.path, file.path);
  if (made != ERROR_SUCCESS) {
    if (!aside.empty()) remove_second_name(aside, found);
    return made;
  }
  bool left = true;
  const DWORD renamed =
      rename_beside_second_name(aside, copy_identity, file.copy.path, file.path, found, left);
  if (left && (renamed == name_taken || renamed == name_filled))
    left_as = aside_shown;
  else if (left)
    remove_second_name(aside, found);
  return renamed;
}

}  // namespace

DWORD placement::second_name_then_rename(replacement& file, unique_handle& look) {
  file_as_read read = file.read();
  DWORD made = second_name_.empty()
                   ? name_aside(file, look.get(), read, second_name_, second_name_shown_)
                   : ERROR_SUCCESS;
  file_identity copy_identity;
  if (made == ERROR_SUCCESS && !identity_of(file.copy.file.handle(), copy_identity))
    made = GetLastError();
  look.reset();
  // No hard links on this volume (FAT): nothing can give the file back.
  if (made == ERROR_NOT_SUPPORTED) return rename_over_closed_file(file.copy.path, file.path);
  if (made != ERROR_SUCCESS) return made;
  bool left = true;
  const DWORD renamed =
      rename_beside_second_name(second_name_, copy_identity, file.copy.path, file.path, read, left);
  if (!left) second_name_.clear();
  return renamed;
}

DWORD placement::replace_while_open(replacement& file, DWORD& last_look) {
  const auto rename_open = [&] {
    return rename_over_open_file(file.copy.file.handle(), file.path);
  };
  return with_retries([&] {
    return look_then_rename(
        file, look_sharing::shared, last_look, [&](unique_handle&) { return rename_open(); },
        [&](other_result&) { return rename_open(); });
  });
}

// Once the reading handle is gone, another program may open the file: each
// try looks again at the name, its size and its times, through an open that
// any other writer's, renamer's or remover's handle makes fail, so that
// program is waited for like any holder, then seen; and a writer that gets
// in between the look and the rename finds the file back under its name
// (see second_name_then_rename).
DWORD placement::replace_once_closed(replacement& file, DWORD& last_look) {
  // Besides sharing violations, access denied is waited out here: it is
  // what this rename gets while another program (such as another run
  // converting the same file) has the old file open.
  const DWORD failed = with_retries(
      [&] {
        return look_then_rename(
            file, look_sharing::alone, last_look,
            [&](unique_handle& look) { return second_name_then_rename(file, look); },
            [&](other_result& other) {
              return replace_other_result(file, other, second_name_shown_);
            });
      },
      [](DWORD code) { return is_sharing_error(code) || code == ERROR_ACCESS_DENIED; });
  if (!second_name_.empty() && failed != name_taken && failed != name_filled)
    remove_second_name(second_name_, file.read());
  return failed;
}
