// Converting one file in place on Windows: the steps, each calling the unit
// that keeps its promise, in the order the POSIX steps take them.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <winioctl.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "win32/attributes_win32.h"
#include "file/convert.h"
#include "batch/descriptor_budget.h"
#include "batch/quiet_threads.h"
#include "file/refusals.h"
#include "win32/replacement_win32.h"
#include "file/temporary_name.h"
#include "win32/descriptor_win32.h"
#include "search/find.h"
#include "search/search_directory_win32.h"
#include "win32/identity_win32.h"
#include "file/leftover_verdict.h"
#include "win32/leftovers_win32.h"
#include "win32/outcome_win32.h"
#include "win32/pending_win32.h"
#include "win32/placement_win32.h"
#include "file/prepare_steps.h"
#include "win32/retries_win32.h"
#include "rule/stream.h"
#include "win32/temporary_copy_win32.h"
#include "win32/win32.h"
#include "batch/tuning.h"

void prepare_signals() { remove_pending_on_ctrl_c(); }

void replacement_deleter::operator()(replacement* copy) const { delete copy; }

namespace {

// What an open that failed with `error` means for the file, by the rule the
// POSIX steps keep: a file removed or renamed away since the listing, or
// one that another program holds, is another program's doing and ends
// nothing but this file; a directory put in its place is passed over, as
// the search would have passed it over. Anything else ends the run.
file_result open_outcome(const replacement& file, DWORD error) {
  if (is_sharing_error(error) || error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
    return refusal(file.file_name, error_text(error));
  if (error == ERROR_ACCESS_DENIED) {
    // What a directory's open, and a file's whose deletion is pending, give.
    const DWORD attributes = GetFileAttributesW(file.path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      return passed_over();
    if (attributes == INVALID_FILE_ATTRIBUTES) return refusal(file.file_name, replaced_or_removed);
  }
  return failure(file.file_name, error_text(error));
}

// Opens the file for reading, and learns how it stands. Other readers may
// read along, and another program (another run of this one among them) may
// rename a file over this name meanwhile, which the delete sharing allows:
// this handle goes on reading the text it opened. Writers are kept out, so
// the text read is one text. Nothing when the conversion goes on, else the
// file's outcome.
step_outcome open_file(replacement& file, const search_directory* held_directory) {
  HANDLE input = INVALID_HANDLE_VALUE;
  if (const DWORD error = with_retries([&] {
        input = CreateFileW(file.path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        return input == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
      });
      error != ERROR_SUCCESS)
    return open_outcome(file, error);
  _doserrno = 0;
  if (!file.in.adopt(input, _O_RDONLY)) return crt_failure(file.file_name, errno);
  if (!facts_of(file.in.handle(), file.as_read, file.identity_as_read, file.change_as_read))
    return failure(file.file_name, error_text(GetLastError()));
  // The name was an ordinary file when it was found; what it is now (a
  // link, a directory, a device) is passed over, as the search would have
  // passed it over.
  if (GetFileType(file.in.handle()) != FILE_TYPE_DISK ||
      (file.as_read.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) !=
          0)
    return passed_over();
  switch (where_name_led(file.in.handle(), file.path, held_directory)) {
    case reached::that_file:
      return std::nullopt;
    case reached::a_link:
      return passed_over();
    case reached::another_directory:
      break;
  }
  return refusal(file.file_name, replaced_or_removed);
}

// A fresh file beside the file, never an existing one or one reached
// through a link; encrypted from its first byte, and compressed, if the
// file is.
step_outcome create_copy(replacement& file) {
  const pattern_parts parts = split_pattern(file.file_name);
  DWORD error = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < tuning::name_attempts && error == ERROR_FILE_EXISTS; ++attempt) {
    const std::string name = temporary_name(parts.name, random_name_part());
    file.copy_name = std::string(parts.directory) + name;
    const std::wstring candidate = file.directory + to_utf16(name);
    HANDLE output = INVALID_HANDLE_VALUE;
    error = with_retries([&] {
      return file.copy.record.create(candidate, [&] {
        output = CreateFileW(candidate.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC,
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
    if (!DeviceIoControl(file.copy.file.handle(), FSCTL_SET_COMPRESSION, &format, sizeof format,
                         nullptr, 0, &returned, nullptr))
      return refusal(file.file_name,
                     "its compression cannot be kept: " + error_text(GetLastError()));
  }
  return std::nullopt;
}

// The converted text, then what the file had that a new file lacks.
step_outcome write_converted(replacement& file, text_stream& text) {
  _doserrno = 0;
  if (const stream_error failed = text.write_converted(file.copy.file.fd());
      failed.side == stream_error::changed)
    return refusal(file.file_name, changed_meanwhile);
  else if (failed.side != stream_error::none)
    return failure(file.file_name, crt_error_text(failed.error_number));
  return keep_attributes(file.copy.file.handle(), file.path, file.copy.path, file.as_read,
                         file.identity_as_read.volume, file.security_as_read, file.file_name);
}

}  // namespace

step_outcome open_for_conversion(const std::string& file_name, const search_directory& searched,
                                 replacement_ptr& file) {
  file.reset(new replacement);
  file->file_name = file_name;
  const pattern_parts parts = split_pattern(file_name);
  // Absolute, so that each call does not resolve a relative name anew.
  file->directory = extended_directory(parts.directory);
  file->path = file->directory + to_utf16(parts.name);
  return open_file(*file, &searched);
}

step_outcome clear_abandoned_copies(replacement& file,
                                    const std::vector<std::string>& copies_seen) {
  const pattern_parts parts = split_pattern(file.file_name);
  const std::string kept = remove_abandoned_copies(
      file.directory, copies_seen, file.in.fd(), file.as_read, file.identity_as_read,
      carried_base(parts.name).size() < parts.name.size());
  if (kept.empty()) return std::nullopt;
  return left_in_place(std::string(parts.directory) + kept, parts.name);
}

int reading_descriptor(const replacement& file) { return file.in.fd(); }

step_outcome find_change(replacement& file, text_stream& text, bool& needs_change) {
  _doserrno = 0;
  if (const stream_error failed = text.find_change(needs_change); failed.side != stream_error::none)
    return failure(file.file_name, crt_error_text(failed.error_number));
  return std::nullopt;
}

// The rename needs only the directory's permission: the file's own is
// looked at here.
step_outcome check_may_replace(replacement& file) {
  if ((file.as_read.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0)
    return refusal(file.file_name, error_text(ERROR_ACCESS_DENIED));
  DWORD error = ERROR_SUCCESS;
  file.security_as_read = security_of(file.in.handle(), error);
  if (error == ERROR_SUCCESS && !may_write(file.security_as_read, error))
    return refusal(file.file_name, error_text(error));
  // A file system without security (FAT) has none to check or keep.
  if (error != ERROR_SUCCESS && error != ERROR_NOT_SUPPORTED && error != ERROR_INVALID_FUNCTION)
    return failure(file.file_name, error_text(error));
  return std::nullopt;
}

step_outcome write_copy(replacement& file, text_stream& text) {
  if (step_outcome refused = create_copy(file)) return refused;
  if (step_outcome refused = write_converted(file, text)) return refused;
  // Whatever happens to the file from here on, the look at its name before
  // the rename sees.
  if (renames_need_closed_files(file.identity_as_read)) {
    _doserrno = 0;
    if (const int closed = file.in.close(); closed != 0) return crt_failure(file.file_name, closed);
  }
  return std::nullopt;
}

namespace {

// What the last try of the rename met, told as the file's outcome.
file_result commit_outcome(replacement& file, DWORD failed, DWORD last_look) {
  // Another program that holds what now stands in the name (a logger its
  // new log, once the old one was rotated away) is waited for like any
  // holder; when it holds on, the line tells what the name was found to
  // hold instead.
  if (is_sharing_error(failed) &&
      (last_look == name_replaced || last_look == name_written || last_look == name_changed))
    failed = last_look;
  if (failed == name_replaced) return refusal(file.file_name, replaced_or_removed);
  if (failed == name_written) return refusal(file.file_name, opened_for_writing_meanwhile);
  if (failed == name_changed) return refusal(file.file_name, changed_meanwhile);
  if (failed == name_filled)
    // The copy is back under its own name, and goes with the run.
    return refusal(file.file_name, std::string(changed_meanwhile) +
                                       "; the file as it was then is left as " +
                                       file.place.second_name_shown());
  if (failed == name_taken) {
    // The copy holds the file's name, maybe with another program's writing
    // since: it stays as it is.
    file.copy.in_place = true;
    file.copy.record.forget();
    return refusal(file.file_name, std::string(changed_meanwhile) +
                                       "; the file as it was then is left as " +
                                       file.place.second_name_shown());
  }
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
    failed = file.place.replace_while_open(file, last_look);
  // Without them the reading handle must go first (see replace_once_closed).
  if (rename_unsupported(failed) || failed == ERROR_ACCESS_DENIED) {
    if (rename_unsupported(failed)) remember_renames_need_closed_files(file.identity_as_read);
    _doserrno = 0;
    if (file.in.fd() >= 0)
      if (const int closed = file.in.close(); closed != 0)
        return crt_failure(file.file_name, closed);
    failed = file.place.replace_once_closed(file, last_look);
  }
  return commit_outcome(file, failed, last_look);
}

bool in_place(const replacement& copy) { return copy.copy.in_place; }

std::vector<file_result> sync_renames(const std::vector<replacement_ptr>& committed) {
  // On NTFS, flushing a file commits its log, and its rename with it: each
  // file's flush is its own.
  std::vector<file_result> failed;
  for (const replacement_ptr& file : committed)
    if (!FlushFileBuffers(file->copy.file.handle()))
      failed.push_back(failure(file->file_name,
                               "converted, but flushing it failed: " + error_text(GetLastError())));
  return failed;
}

// The rename left the old file no name: nothing to remove.
std::vector<file_result> remove_old_names(const std::vector<replacement_ptr>&, bool) { return {}; }

file_result release_old_files(const std::vector<replacement_ptr>& committed) {
  // A reading handle still open holds a file that no name reaches any more
  // (the POSIX rename took its name): nothing to lose.
  file_result result;
  for (const replacement_ptr& file : committed) {
    file->in.reset();
    _doserrno = 0;
    if (const int failed = file->copy.file.close();
        failed != 0 && result.outcome == file_result::converted)
      result =
          failure(file->file_name, "converted, but closing it failed: " + crt_error_text(failed));
  }
  return result;
}

bool same_directory(const replacement& a, const replacement& b) {
  return a.directory == b.directory;
}

// Numbered as the C library numbers it, so that the batch tries the file
// again alone.
file_result out_of_memory(const std::string& file_name) {
  file_result result = failure(file_name, error_text(ERROR_NOT_ENOUGH_MEMORY));
  result.error_number = ENOMEM;
  return result;
}
