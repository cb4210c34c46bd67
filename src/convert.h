// The conversion of one file in place, and the names of its temporary files.
#ifndef EOLCONV_CONVERT_H_
#define EOLCONV_CONVERT_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// What became of one file. `converted` is the only success. A `refused` file
// was left exactly as it was and the run may go on; after a `failed` file the
// run must end. The file holds its whole old text or its whole new one in
// every case; only where Windows fails halfway through a replacement may that
// text be left under the temporary name, which the reason then gives.
struct file_result {
  enum { converted, refused, failed } outcome = converted;
  std::string name;    // what the error line names
  std::string reason;  // the error text
  int error_number = 0;  // the system's error behind a failure, where there is one
};

// One file's conversion, in steps, so that several files can be in flight
// at once. prepare_file reads the file and, if it needs a change, writes the
// converted text to a temporary file beside it; the copy is then synced
// (sync_copy, on any thread), and commit_copy puts it in the file's place
// with one rename, so the name holds either the whole old text or the whole
// new one at every moment. The rename becomes durable with
// sync_directory, which one call does for every rename made before it in
// that directory; only then may the name the old file waited under go
// (remove_old_name), and once that removal is synced too, the old file
// itself (release_old_file), since until then the disk may still name it.
// `copies_seen` are names of the temporary form for this file
// that the search saw beside it: those that no living run still owns were
// left by a run that was killed, and are removed.
struct replacement;  // a prepared copy; destroyed unused, it is removed
struct replacement_deleter {
  void operator()(replacement* copy) const;
};
using replacement_ptr = std::unique_ptr<replacement, replacement_deleter>;

// The outcome, when nothing is left to do (`copy` empty): converted (also
// when the file needed no change and was left as it was), refused or failed.
struct prepared_file {
  prepared_file(file_result outcome = {}) : result(std::move(outcome)) {}
  prepared_file(replacement_ptr prepared) : copy(std::move(prepared)) {}
  file_result result;
  replacement_ptr copy;
};

// The most prepared copies a run may hold at once.
constexpr int most_copies_in_flight = 64;

// How many prepared copies, and how many files put in place whose directory
// is not synced yet, fit with room to spare in what this process may still
// open: at least one of each, at most most_copies_in_flight and
// most_awaiting_directory_sync.
constexpr int most_awaiting_directory_sync = 128;
struct descriptor_budget {
  std::size_t copies_in_flight;
  std::size_t awaiting_directory_sync;
};
descriptor_budget descriptors_that_fit();

// True for a failure that only too many open files caused: it goes away
// once fewer copies are in flight.
bool out_of_descriptors(const file_result& result);

// `directory`, where given, is the file's directory as the search opened
// it; else the directory is opened by its path.
struct search_directory;
prepared_file prepare_file(const std::string& file_name, bool unix_to_dos,
                           const std::vector<std::string>& copies_seen = {},
                           const search_directory* directory = nullptr);
// Makes the copy durable: converted, or failed with the reason.
file_result sync_copy(replacement& copy);
// Whether a copy is small enough to be made durable together with others
// (sync_copies). A large one is synced on its own, so that the time a sync
// of many takes tells of other programs' unwritten data, not of this one.
bool small_copy(const replacement& copy);
// Makes every copy in `copies` (of one directory, oldest first) durable
// with one sync of their file system, then the oldest copy's own sync;
// nothing where the system has no such sync, and they are then synced one
// by one. `oldest_synced` says whether the oldest copy's own sync was made:
// where it failed, that is the oldest copy's failure, and it is never
// synced again, since a second sync could report success for data that a
// failed write-back lost.
std::optional<file_result> sync_copies(const std::vector<replacement*>& copies,
                                       bool& oldest_synced);
file_result commit_copy(replacement& copy);
file_result sync_directory(replacement& committed);
bool remove_old_name(replacement& committed);  // true if a name went
file_result release_old_file(replacement& committed);
bool same_directory(const replacement& a, const replacement& b);

// The outcome of a file whose conversion ran out of memory.
file_result out_of_memory(const std::string& file_name);

// A thread that never receives the termination signals, so that their
// handler runs where the record of named copies is kept.
std::thread start_quiet_thread(std::function<void()> body);

// Readies the process for conversions: a termination signal removes a
// temporary file that has a name before the program ends, and a write past
// the file size limit fails instead of killing the program.
void prepare_signals();

// The name of a temporary file for the file `base`, made unique by `unique`;
// never longer than a directory entry allows.
std::string temporary_name(std::string_view base, std::string_view unique);

// Eight random letters and digits for temporary_name; a clash with another
// run is retried, so they need only be unlikely to repeat.
std::string random_name_part();

// For a name of exactly the form temporary_name gives, the part of the base
// it carries (the whole base, or its first bytes when the base is long);
// nothing for any other name. A search never hands such a name out: another
// run may still be writing it.
std::optional<std::string_view> temporary_name_base(std::string_view name);
inline bool is_temporary_name(std::string_view name) {
  return temporary_name_base(name).has_value();
}

// The part of `base` that its temporary names carry.
std::string_view carried_base(std::string_view base);

#endif  // EOLCONV_CONVERT_H_
