// Converting one file in place on POSIX systems: the copy is written beside
// the file, made durable, and takes the file's name in one step, only while
// the name still holds the file that was read and nobody writes it.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "posix/attributes_posix.h"
#include "file/convert.h"
#include "batch/descriptor_budget.h"
#include "batch/quiet_threads.h"
#include "file/refusals.h"
#include "file/temporary_name.h"
#include "posix/bounded_flock_posix.h"
#include "posix/coarse_times_posix.h"
#include "posix/descriptor_posix.h"
#include "search/find.h"
#include "posix/inode_flags_posix.h"
#include "posix/lease_posix.h"
#include "file/leftover_verdict.h"
#include "posix/leftovers_posix.h"
#include "posix/outcome_posix.h"
#include "posix/pending_posix.h"
#include "posix/placement_posix.h"
#include "file/prepare_steps.h"
#include "posix/replacement_posix.h"
#include "rule/stream.h"
#include "rule/text_compare.h"
#include "posix/system_posix.h"
#include "posix/temporary_copy_posix.h"
#include "posix/unchanged_posix.h"

void prepare_signals() {
  signal(SIGXFSZ, SIG_IGN);
  remove_pending_on_termination();
}

void replacement_deleter::operator()(replacement* copy) const { delete copy; }

namespace {

// Whether the copy still holds exactly what this run put in it: a write
// moves its modification time and size, and a change of its owner, mode,
// attributes or times moves its change time.
bool copy_unchanged(const replacement& file) {
  return change_since(file.copy.fd(), file.copy_as_made, nullptr) == change::none;
}

// The file's directory, through which everything below works: the one the
// search went through, so that the file, its copy and the directory synced
// at the end are the same ones even if a path component is renamed or
// swapped for a link meanwhile. -1 with errno on failure.
int open_directory(const search_directory& searched, bool& path_only) {
  path_only = searched.path_only;
  return fcntl(searched.fd, F_DUPFD_CLOEXEC, 0);
}

// Which directory `directory` is: asked once a search, since every file
// the search finds is in the directory it holds. False where it can't be
// told.
bool identify_directory(int directory, const search_directory& searched,
                        directory_identity& identity) {
  if (searched.identity) {
    identity = *searched.identity;
    return true;
  }
  struct stat status;
  if (fstat(directory, &status) != 0) return false;
  identity = {status.st_dev, status.st_ino};
  searched.identity = identity;
  return true;
}

// What a stream's error means for the file: a change seen, or a writer that
// stopped the stream, refuses it; anything else is a failure.
file_result stream_outcome(const std::string& file_name, const stream_error& error) {
  if (error.side == stream_error::changed) return refusal(file_name, changed_meanwhile);
  if (error.side == stream_error::given_up) return refusal(file_name, opened_for_writing_meanwhile);
  return failure(file_name, error.error_number);
}

// The status of what the name holds, or nothing where it cannot be looked at.
std::optional<struct stat> look_at_name(const replacement& file) {
  struct stat status;
  if (fstatat(file.read.directory.get(), file.read.base.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
    return std::nullopt;
  return status;
}

// Whether an open that was refused met a file of this run's user: the name
// held the same file of theirs before the open and after it. A name that
// another user may swap in between, to make the refusal look like the run's
// own failure, is their business.
bool own_file_refused(const replacement& file, const std::optional<struct stat>& before) {
  const std::optional<struct stat> after = look_at_name(file);
  return before && after && same_file(*before, *after) && before->st_uid == geteuid() &&
         after->st_uid == geteuid();
}

// Opens the file read in `directory`, not following a link and not waiting
// on a FIFO: the name was a regular file when it was found, but it may
// have been swapped since. What it is now (a link, a socket, a FIFO, a
// directory) is passed over, as the search would have passed it over.
// Nothing when the conversion goes on, else the file's outcome.
step_outcome open_file(replacement& file) {
  const std::optional<struct stat> before = look_at_name(file);
  const int input = openat(file.read.directory.get(), file.read.base.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // A file removed since the listing, or held under a write lease (by
  // whoever may write it, as a file server does for its clients), is
  // another program's doing, and ends nothing but this file.
  if (input < 0) {
    const int open_error = errno;
    if (open_error == ELOOP || open_error == ENXIO) return passed_over();
    if (open_error == ENOENT) return refusal(file.read.file_name, removed_since_found, open_error);
    if (open_error == EWOULDBLOCK) return refusal(file.read.file_name, open_for_writing);
    // A file of another user that this one may not open (or root may not:
    // another user's FUSE mount over it) is that user's business; only one
    // of the run's own ends the run.
    if ((open_error == EACCES || open_error == EPERM) && !own_file_refused(file, before))
      return refusal(file.read.file_name, another_users_unreadable, open_error);
    return failure(file.read.file_name, open_error);
  }
  file.read.in = input;
  if (fstat(input, &file.read.as_read) != 0) return failure(file.read.file_name, errno);
  if (!S_ISREG(file.read.as_read.st_mode)) return passed_over();
  return std::nullopt;
}

}  // namespace

step_outcome open_for_conversion(const std::string& file_name, const search_directory& searched,
                                 replacement_ptr& file) {
  const pattern_parts parts = split_pattern(file_name);
  bool path_only = false;
  const int directory = open_directory(searched, path_only);
  if (directory < 0) return failure(file_name, errno);
  file.reset(new replacement(file_name, std::string(parts.name), directory, -1));
  file->read.directory_path_only = path_only;
  file->read.directory_known = identify_directory(directory, searched, file->read.directory_id);
  if (step_outcome outcome = open_file(*file)) return outcome;
  file->read.lease_error = take_read_lease(file->read.in.get());
  file->read.leased = file->read.lease_error == 0;
  // The status the file is judged by is taken again under the lease: a
  // write that came before it (an appender's line between the open and the
  // lease) is part of the text read, and one after it breaks the lease.
  if (file->read.leased && fstat(file->read.in.get(), &file->read.as_read) != 0)
    return failure(file_name, errno);
  // Without a lease only the file's times tell of a writer: they must be
  // able to, from the first read on.
  if (!file->read.leased) wait_until_times_tell(file->read.as_read);
  return std::nullopt;
}

step_outcome clear_abandoned_copies(replacement& file,
                                    const std::vector<std::string>& copies_seen) {
  const std::string kept =
      remove_abandoned_copies(file.read.directory.get(), copies_seen, file.read.in.get(),
                              carried_base(file.read.base).size() < file.read.base.size());
  if (kept.empty()) return std::nullopt;
  return left_in_place(std::string(split_pattern(file.read.file_name).directory) + kept,
                       file.read.base);
}

int reading_descriptor(const replacement& file) { return file.read.in.get(); }

step_outcome find_change(replacement& file, text_stream& text, bool& needs_change) {
  // A writer that opens the file while it is read ends the reading at once.
  if (file.read.leased) text.stop_when(lease_unbroken, file.read.in.get());
  if (const stream_error error = text.find_change(needs_change); error.side != stream_error::none)
    return stream_outcome(file.read.file_name, error);
  return std::nullopt;
}

step_outcome check_may_replace(replacement& file) {
  // Another program writing the file would write on into the old file, or
  // see its lines dropped by the rename.
  if (file.read.lease_error == EAGAIN) return refusal(file.read.file_name, open_for_writing);
  // A read-only file stays as it is. The rename would replace it all the
  // same, since that needs only the directory's permission.
  if ((file.read.as_read.st_mode & S_IWUSR) == 0) return refusal(file.read.file_name, read_only);
  // Neither a protected file nor one in a protected directory can be
  // replaced, and in such a directory a copy, once made, could not be
  // removed again: refused before anything is written.
  file.kept.flags = read_inode_flags(file.read.in.get(), file.read.directory.get());
  if (const char* protection = protected_by_flags(file.kept.flags))
    return refusal(file.read.file_name, protection);
  if (faccessat(file.read.directory.get(), file.read.base.c_str(), W_OK, AT_EACCESS) != 0)
    return refusal(file.read.file_name, may_not_write, errno);
  return std::nullopt;
}

namespace {

// A fresh copy, this run's alone, with the inode flags it must have before
// any text is in it.
step_outcome open_private_copy(replacement& file) {
  const std::string& file_name = file.read.file_name;
  temporary_file& copy = file.copy;
  if (const int error = copy.open(); error != 0) {
    if (error == EWOULDBLOCK) return refusal(file_name, directory_locked);
    // A line names the temporary file only when its name was the trouble.
    const bool out_of_descriptors = error == EMFILE || error == ENFILE;
    return failure(out_of_descriptors || copy.last_attempt().empty()
                       ? file_name
                       : std::string(split_pattern(file_name).directory) + copy.last_attempt(),
                   error);
  }
  if (const int error = make_private(copy.fd()); error != 0) return failure(file_name, error);
  return keep_inode_flags(copy.fd(), file.kept.flags, file_name);
}

// The file's owner, mode and attributes given to the copy, whose text is in
// (`as_written`). From the change of owner on, the old file's owner may
// open the copy, so whatever it holds from then on is checked just before
// the rename against how it stands once its attributes are set.
step_outcome give_what_the_file_has(replacement& file, const struct stat& as_written) {
  const std::string& file_name = file.read.file_name;
  const int copy = file.copy.fd();
  if (step_outcome refused = keep_owner(copy, as_written, file.read.as_read, file_name))
    return refused;
  if (const int error = read_extended_attributes(file.read.in.get(), file.kept.attributes);
      error != 0)
    // A list of attributes too long to be read at all (over 64 KiB) is
    // anyone's to make who may write the file: a refusal.
    return error == ENODATA ? refusal(file_name, changed_meanwhile)
           : error == E2BIG ? refusal(file_name, attributes_too_many, error)
                            : failure(file_name, error);
  return keep_attributes(copy, file.read.as_read, file.kept.attributes, file_name);
}

}  // namespace

// The copy gets the old file's owner, mode and attributes, then a name.
step_outcome write_copy(replacement& file, text_stream& text) {
  const std::string& file_name = file.read.file_name;
  temporary_file& copy = file.copy;
  if (step_outcome refused = open_private_copy(file)) return refused;
  if (const stream_error error = text.write_converted(copy.fd()); error.side != stream_error::none)
    return stream_outcome(file_name, error);
  struct stat as_written;
  if (fstat(copy.fd(), &as_written) != 0) return failure(file_name, errno);
  if (step_outcome refused = give_what_the_file_has(file, as_written)) return refused;
  // Named before its sync, so that the sync makes the copy durable as a
  // file with a name: a copy synced while it had none could be found, after
  // a power cut, under the file's name with no link to it and be cleared.
  if (const int error = copy.give_name(); error != 0) return failure(file_name, error);
  file.copy_as_made = copy.as_named();
  if (!same_time(modified_at(file.copy_as_made), modified_at(as_written)) ||
      file.copy_as_made.st_size != as_written.st_size)
    return refusal(file_name, copy_changed);
  return std::nullopt;
}

namespace {

// Whether the file's text now is one whose conversion the copy (open for
// reading as `copy_read`) holds, the copy written by nobody since this run
// made it.
bool converts_to_copy(const replacement& file, int copy_read) {
  struct stat copy;
  bool same = false;
  return fstat(copy_read, &copy) == 0 && same_unwritten_file(copy, file.copy_as_made) &&
         same_text_apart_from_cr(file.read.in.get(), copy_read, same).side == stream_error::none &&
         same;
}

kept_properties kept_of(const replacement& file) {
  return {file.read.as_read, file.kept.attributes, file.kept.flags};
}

// Whether the file is as it was read: its size and times are the same, and
// where it is leased, nobody has opened it for writing since. The lease is
// looked at here only to name a change found: the replacement itself looks
// at it, as part of its decision, where it tells more.
const char* change_since_read(const replacement& file, int copy_read) {
  // A change of mode, owner, ACL or attribute breaks no lease, and would be
  // undone by putting the copy, made with the old ones, in the file's place.
  // The change time tells of it, with or without a lease; but renames move
  // it too (another run's over the file, a removal, which the rename here
  // checks for itself), so where there is a lease to tell of writes, what
  // the change time points at is looked at itself; and so it is where the
  // name holds the file no more (another run put its result there, after a
  // second name of the file moved the change time as well): the file read
  // is then not what the rename would replace, and what the name holds is
  // judged by the rename's own look.
  struct stat now;
  if (fstat(file.read.in.get(), &now) != 0) return changed_meanwhile;
  const kept_properties kept = kept_of(file);
  const bool judged_by_properties =
      file.read.leased || now.st_nlink != file.read.as_read.st_nlink ||
      !names_file(file.read.directory.get(), file.read.base.c_str(), file.read.as_read);
  const change since =
      change_since(file.read.in.get(), file.read.as_read, judged_by_properties ? &kept : nullptr);
  if (since == change::none) return nullptr;
  // Without a lease, a change time moved with all else as read is another
  // run's second name of the file, made and taken away again, or a write
  // whose modification time was set back: the text tells them apart. A text
  // whose conversion is the copy's loses nothing by the copy.
  if (!file.read.leased && !judged_by_properties &&
      change_since(file.read.in.get(), file.read.as_read, &kept) == change::none &&
      converts_to_copy(file, copy_read))
    return nullptr;
  return file.read.leased && !lease_unbroken(file.read.in.get()) ? opened_for_writing_meanwhile
                                                                 : changed_meanwhile;
}

// Another program's file that could not be given the file's name back is
// left under the copy's name, and the line says where; a failure only where
// a call failed.
file_result stranded(const replacement& file, int error) {
  const std::string where =
      std::string(split_pattern(file.read.file_name).directory) + file.place.stranded();
  if (error == 0)
    return refusal(file.read.file_name,
                   "it was replaced twice while being converted; the file that stood in its "
                   "place in between is left as " +
                       where);
  return {file_result::failed, file.read.file_name,
          std::string(file.place.copy_in_place() ? "holds its converted text, but " : "") +
              "the file found in its place could not be put back: it is " + where + ": " +
              std::strerror(error),
          error};
}

// A refusal for `reason`; where another program wrote into the copy (while
// it stood under the file's name, or through its own name), the line says
// where that text is, which stays.
file_result refused_keeping_writes(replacement& file, const char* reason) {
  std::string written = file.place.written_copy();
  if (written.empty() && file.copy.keep_if_written()) written = file.copy.name();
  if (written.empty()) return refusal(file.read.file_name, reason);
  return refusal(file.read.file_name,
                 std::string(reason) +
                     "; what another program wrote into the new file is left as " +
                     std::string(split_pattern(file.read.file_name).directory) + written);
}

// Why the copy did not take the name.
file_result refused_at_placement(replacement& file, placement::obstacle found) {
  switch (found) {
    case placement::obstacle::replaced:
      return refused_keeping_writes(file, replaced_or_removed);
    case placement::obstacle::written:
      return refused_keeping_writes(file, opened_for_writing_meanwhile);
    case placement::obstacle::changed:
    case placement::obstacle::texts_differ:
      return refused_keeping_writes(file, changed_meanwhile);
    case placement::obstacle::not_compared:
      return failure(file.read.file_name, file.place.compare_error());
    default:
      return refused_keeping_writes(file, copy_changed);
  }
}

// The copy, read back by the looks that judge the name (is it this run's
// result that stands there?), through a descriptor for reading only: none
// for writing outlives the close.
step_outcome open_copy_for_reading(replacement& file, unique_fd& copy_read) {
  copy_read = openat(file.read.directory.get(), file.copy.name().c_str(),
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!copy_read.valid() && errno != ENOENT && errno != ELOOP)
    return failure(file.read.file_name, errno);
  struct stat copy_status;
  if (!copy_read.valid() || fstat(copy_read.get(), &copy_status) != 0 ||
      !same_file(copy_status, file.copy.as_named()))
    return refused_keeping_writes(file, copy_changed);
  return std::nullopt;
}

}  // namespace

file_result commit_copy(replacement& file) {
  temporary_file& copy = file.copy;
  // Every wait comes first: what is looked at after it is what the act
  // relies on. Up to here the copy's own lock keeps other runs' cleanup
  // away; from here to its rename a shared lock on the directory does (see
  // remove_abandoned_copies), so the copy can be closed first: the new file
  // then takes the name with no writer left on it, which another run's
  // lease would take for a program still writing it, and a failed close
  // still leaves the old text. A kill in between leaves the named copy
  // behind, so nothing here waits on anything but the disk.
  // Where that lock cannot be had (a directory reached as a path only, a
  // file system without locks), the copy keeps its own lock to the end, and
  // no exchange puts a file under the copy's name unguarded. Another user
  // may hold the directory's lock as long as they like: that is waited out
  // only so long, and the file then refused.
  const bounded_flock no_cleanup_here(file.read.directory.get(), LOCK_SH);
  if (no_cleanup_here.busy()) return refusal(file.read.file_name, directory_locked);
  if (!copy_unchanged(file)) return refused_keeping_writes(file, copy_changed);
  if (no_cleanup_here.held())
    if (const int error = copy.close(); error != 0) return failure(file.read.file_name, error);
  unique_fd copy_read;
  if (step_outcome refused = open_copy_for_reading(file, copy_read)) return *refused;
  // Once exchanged out, the old file waits under the copy's name for the
  // directory's sync; its lock keeps other runs' cleanup from taking it for
  // an abandoned copy meanwhile. Where the file system has no locks, no
  // run's cleanup can take it either (it removes only what it has locked);
  // a lock that another program holds on the file itself refuses it.
  if (flock(file.read.in.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    return refusal(file.read.file_name, file_locked);
  // The last look, with no wait between it and the act; the act itself is
  // verified after (see placement).
  if (const char* change = change_since_read(file, copy_read.get()))
    return refusal(file.read.file_name, change);
  placement::obstacle found;
  const kept_properties kept = kept_of(file);
  const int error = file.place.replace_if_unchanged(
      file.read.base, file.read.in.get(), file.read.as_read, file.read.leased,
      no_cleanup_here.held(), kept, copy_read.get(), found);
  if (!file.place.stranded().empty()) return stranded(file, error);
  // A mount point over the name (another user's FUSE mount, a bind mount)
  // cannot be renamed over: not the run's trouble.
  if (error == EBUSY) return refusal(file.read.file_name, mounted_over, error);
  if (error != 0) return failure(file.read.file_name, error);
  if (found != placement::obstacle::none) return refused_at_placement(file, found);

  // The file holds its new text from here on; a failure now can only leave
  // the new text less certain, and the line says so.
  file.in_place = true;
  if (!no_cleanup_here.held())
    if (const int error = copy.close(); error != 0)
      return after_replacement(file.read.file_name, "closing the new file failed", error);
  // The old file stays open until its directory is synced (release_old_files).
  return {};
}

bool in_place(const replacement& file) { return file.in_place; }

namespace {

int sync_directory(const replacement& committed) {
  // Makes the renames themselves survive a crash. A directory that cannot
  // be read cannot be synced on its own; its whole file system is, through
  // the new file.
  if (committed.read.directory_path_only) {
    const unique_fd renamed(openat(committed.read.directory.get(), committed.read.base.c_str(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return renamed.valid() ? sync_file_system(renamed.get()) : errno;
  }
  return sync_to_disk(committed.read.directory.get());
}

// Each file whose change a failed sync of its directory covered: none of
// them is certain to survive a crash, and the sync is never asked again.
std::vector<file_result> each_uncertain(const std::vector<const replacement*>& covered, int error) {
  std::vector<file_result> lines;
  if (error == 0) return lines;
  lines.reserve(covered.size());
  for (const replacement* file : covered)
    lines.push_back(
        after_replacement(file->read.file_name, "its directory could not be synced", error));
  return lines;
}

}  // namespace

std::vector<file_result> sync_renames(const std::vector<replacement_ptr>& committed) {
  // One sync of the directory makes every rename in it durable.
  std::vector<const replacement*> covered;
  covered.reserve(committed.size());
  for (const replacement_ptr& file : committed) covered.push_back(file.get());
  return each_uncertain(covered, sync_directory(*committed.back()));
}

namespace {

file_result release_old_file(replacement& committed) {
  // Until the rename, and the removal of the name the old file waited
  // under, are on the disk, the disk still names the old file; its last
  // descriptor gone, the system would free its blocks (and discard them,
  // on a file system mounted so), and a power cut would then leave a name
  // on blocks that no longer hold its text.
  if (!committed.read.in.valid()) return {};
  committed.place.remove_displaced();
  if (const int error = committed.read.in.close(); error != 0)
    return after_replacement(committed.read.file_name, "closing the old file failed", error);
  return {};
}

}  // namespace

std::vector<file_result> remove_old_names(const std::vector<replacement_ptr>& committed,
                                          bool renames_synced) {
  // The names the old files waited under go before the files do, and that
  // removal is synced, so that the disk no longer names them anywhere when
  // their blocks are freed.
  std::vector<const replacement*> covered;
  covered.reserve(committed.size());
  for (const replacement_ptr& file : committed)
    if (file->place.remove_displaced()) covered.push_back(file.get());
  if (covered.empty() || !renames_synced) return {};
  return each_uncertain(covered, sync_directory(*committed.back()));
}

file_result release_old_files(const std::vector<replacement_ptr>& committed) {
  file_result result;
  for (const replacement_ptr& file : committed)
    if (file_result released = release_old_file(*file); result.outcome == file_result::converted)
      result = std::move(released);
  return result;
}

file_result out_of_memory(const std::string& file_name) { return failure(file_name, ENOMEM); }

bool same_directory(const replacement& a, const replacement& b) {
  return a.read.directory_known && b.read.directory_known &&
         a.read.directory_id == b.read.directory_id;
}
