// The conversion of one file in place, in the steps every platform takes.
#ifndef EOLCONV_CONVERT_H_
#define EOLCONV_CONVERT_H_

#include <memory>
#include <string>
#include <vector>

#include "file/file_result.h"

// One file's conversion, in the steps every platform takes, so that
// several files can be in flight at once (see batch.h):
//  1. prepare_file reads the file and, if it needs a change, writes the
//     converted text to a temporary file beside it, the copy;
//  2. sync_copies makes copies durable (on any thread);
//  3. commit_copy puts a copy in the file's place with one rename, only
//     while the name still holds the file that was read, so that the name
//     holds either the whole old text or the whole new one at every moment;
//  4. sync_renames makes the renames of files put in place durable;
//  5. remove_old_names removes the names that old files waited under, where
//     a platform leaves them one, and makes that durable, before the next
//     file is put in place, so that a failure of that sync is known first;
//  6. release_old_files then lets the old files go (on any thread, several
//     at once): until the renames are on the disk, the disk may still name
//     them.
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

// `directory` is the file's directory as the search opened it: the file,
// its copy and the directory synced are reached through it.
struct search_directory;
// `buffers` are the run's, lent to the file's stream.
class stream_buffers;
prepared_file prepare_file(const std::string& file_name, bool unix_to_dos,
                           const std::vector<std::string>& copies_seen,
                           const search_directory& directory, stream_buffers& buffers);

// Whether a copy is made durable together with other copies of its
// directory, by one sync of their whole file system: a small one, where the
// system has such a sync. A large one is synced on its own, so that the time
// a sync of many takes tells of other programs' unwritten data, not of this
// one.
bool syncs_with_others(const replacement& copy);
// Makes the copies in `copies` (of one directory, oldest first) durable: the
// outcome of each, in order, converted or failed with the reason.
// `synced_together` says whether one sync of their file system did it for
// all of them; where it could not, each copy was synced on its own, and a
// copy whose own sync failed is never synced again, since a second sync
// could report success for data that a failed write-back lost.
std::vector<file_result> sync_copies(const std::vector<replacement*>& copies,
                                     bool& synced_together);
file_result commit_copy(replacement& copy);
// Whether commit_copy put the copy in the file's place, also where a step
// after the rename then failed: only such a file waits for its directory's
// sync and has an old file to let go.
bool in_place(const replacement& copy);
// `committed`: files put in place in one directory, in order. Both return
// nothing when what they did is durable, else a failure for each file whose
// change that is uncertain of, in order.
std::vector<file_result> sync_renames(const std::vector<replacement_ptr>& committed);
// `renames_synced` says whether sync_renames succeeded for them.
std::vector<file_result> remove_old_names(const std::vector<replacement_ptr>& committed,
                                          bool renames_synced);
file_result release_old_files(const std::vector<replacement_ptr>& committed);
bool same_directory(const replacement& a, const replacement& b);

// The outcome of a file whose conversion ran out of memory.
file_result out_of_memory(const std::string& file_name);

#endif  // EOLCONV_CONVERT_H_
