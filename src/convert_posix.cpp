// Converting one file in place on POSIX systems: the copy is written beside
// the file, made durable, and takes the file's name in one step, only while
// the name still holds the file that was read and nobody writes it.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "attributes_posix.h"
#include "convert.h"
#include "descriptor_posix.h"
#include "find.h"
#include "lease_posix.h"
#include "leftovers_posix.h"
#include "outcome_posix.h"
#include "pending_posix.h"
#include "stream.h"

namespace {

// Enough tries that only a directory full of our own names runs out.
constexpr int name_attempts = 100;

// The name a locked, unnamed copy gets for its rename. linkat of the
// descriptor itself is the cheaper call, but needs a capability that most
// users lack; then the copy is reached through /proc.
int link_unnamed(int fd, int directory, const char* name) {
  static bool by_descriptor = true;
  if (by_descriptor) {
    if (linkat(fd, "", directory, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return errno;
    by_descriptor = false;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return linkat(AT_FDCWD, self.c_str(), directory, name, AT_SYMLINK_FOLLOW) == 0
             ? 0
             : errno;
}

// The converted copy of one file, in the file's own directory, so that the
// final rename never crosses a file system. Where the file system allows it
// the copy has no name while it is written: no other run can pick it up
// half-written, and a kill can leave it behind only once its whole text is
// in. It is removed unless it has replaced the file.
class temporary_file {
 public:
  temporary_file(int directory, std::string base)
      : directory_(directory), base_(std::move(base)) {}
  ~temporary_file() {
    termination_block block;
    if (!name_.empty() && !replaced_) unlinkat(directory_, name_.c_str(), 0);
    forget_pending(slot_);
    remove_displaced();
  }
  temporary_file(const temporary_file&) = delete;
  temporary_file& operator=(const temporary_file&) = delete;

  int fd() const { return fd_.get(); }

  int open() {
    fd_ = openat(directory_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd_.valid()) {
      lock();
      return 0;
    }
    // No unnamed files here: create a fresh name, never an existing file
    // and never through a symbolic link planted in its place.
    const bounded_flock making_a_copy(directory_, LOCK_SH);
    if (making_a_copy.busy()) return EWOULDBLOCK;
    int error = EEXIST;
    for (int attempt = 0; attempt < name_attempts && error == EEXIST;
         ++attempt) {
      last_attempt_ = temporary_name(base_, random_name_part());
      termination_block block;
      fd_ = openat(directory_, last_attempt_.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd_.valid()) {
        name_ = last_attempt_;
        slot_ = record_pending(directory_, name_);
        lock();
        return 0;
      }
      error = errno;
    }
    return error;
  }

  // The name that open() last tried, for the error line when it failed.
  const std::string& last_attempt() const { return last_attempt_; }

  // An unnamed file can only be renamed over the target once it has a name.
  int give_name() {
    if (!name_.empty()) return 0;
    for (int attempt = 0; attempt < name_attempts; ++attempt) {
      const std::string candidate = temporary_name(base_, random_name_part());
      termination_block block;
      const int error = link_unnamed(fd_.get(), directory_, candidate.c_str());
      if (error == 0) {
        name_ = candidate;
        slot_ = record_pending(directory_, name_);
        return 0;
      }
      if (error != EEXIST) return error;
    }
    return EEXIST;
  }

  // Where a file found in the target's place could not be put back: the
  // name it is under now.
  const std::string& stranded() const { return stranded_; }

  // Removes the old file that the exchange put under the copy's name; if it
  // cannot go now, the next run removes it.
  bool remove_displaced() {
    termination_block block;
    if (displaced_.empty()) return false;
    unlinkat(directory_, displaced_.c_str(), 0);
    displaced_.clear();
    forget_pending(displaced_slot_);
    displaced_slot_ = -1;
    return true;
  }

  // Ends the lock on the copy: only while the directory's lock stands in.
  int close() { return fd_.close(); }

  // What stood in the way of a replacement.
  enum class obstacle { none, replaced, written };

  // Puts the copy under `target`, but only while the name still holds the
  // file that was read (`read_fd`) or a file whose text is that text apart
  // from CRs (another run's conversion of it, which loses nothing by being
  // replaced), and, where that file is leased, only while nobody has opened
  // it for writing. Anything else (another program's save, a link, nothing
  // at all, a writer) is left as it is, and `found` says which.
  int replace_if_unchanged(const std::string& target, int read_fd, bool leased,
                           bool may_exchange, obstacle& found) {
    termination_block block;
    found = obstacle::none;
    read_fd_ = read_fd;
    int expected = read_fd;
    bool expected_leased = leased;
    unique_fd other_run_result;
    // Each round either settles it or finds another run's result in the
    // name, which then stands in for the file read; that happens only as
    // often as other runs finish meanwhile, and a name that keeps changing
    // beyond that is refused.
    for (int round = 0; round < 16; ++round) {
      const attempt outcome = replace_once(target, expected, expected_leased, may_exchange);
      if (outcome.error != 0) return outcome.error;
      if (outcome.found != obstacle::none || outcome.done) {
        found = outcome.found;
        return 0;
      }
      // Something else holds the name. Reading it would hold up whoever
      // waits on the lease, so that is done here, after the name has its
      // old file back.
      unique_fd next(openat(directory_, target.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat status;
      if (!next.valid() || fstat(next.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        found = obstacle::replaced;
        return 0;
      }
      // Another run's result is guarded as the file read is: by a lease.
      if (const int lease = take_read_lease(next.get()); lease != 0) {
        found = lease == EAGAIN ? obstacle::written : obstacle::replaced;
        return 0;
      }
      bool same = false;
      if (const stream_error error = same_text_apart_from_cr(next.get(), read_fd, same);
          error.side != stream_error::none)
        return error.error_number;
      if (!same) {
        found = obstacle::replaced;
        return 0;
      }
      other_run_result = next.release();
      expected = other_run_result.get();
      expected_leased = true;
    }
    found = obstacle::replaced;
    return 0;
  }

 private:
  struct attempt {
    int error = 0;
    bool done = false;
    obstacle found = obstacle::none;  // none and not done: another file is there
  };

  // One try at putting the copy in place of the file open as `expected`.
  //
  // One exchange does it where the file system can and the caller allows:
  // the copy takes the name and whatever stood there takes the copy's name,
  // in one step; if that is the expected file, unwritten, it is removed,
  // else it is exchanged back at once, before anything is read. The lease
  // is looked at after the exchange: whoever opens the name from then on
  // gets the new file, and whoever opened it before has broken the lease,
  // and waits in its open (the break is held back) until the decision is
  // made, a few system calls later. At every instant the name holds the
  // old text or the new one. The caller allows the exchange only while it
  // holds a shared lock on the directory, which keeps every other run's
  // cleanup away (it needs the directory's lock exclusively), so what
  // stands under the temporary name for a moment, unlocked, is never taken
  // for abandoned.
  attempt replace_once(const std::string& target, int expected, bool leased,
                       bool may_exchange) {
    lease_held_while_deciding deciding(expected, leased);
    const auto unwritten = [&] { return !leased || lease_unbroken(expected); };
    if (!unwritten()) return {0, false, obstacle::written};
    if (may_exchange) {
      if (renameat2(directory_, name_.c_str(), directory_, target.c_str(),
                    RENAME_EXCHANGE) == 0) {
        const bool displaced_expected = names_file(directory_, name_.c_str(), expected);
        if (displaced_expected && unwritten()) {
          // The file read stays under the copy's name until the directory
          // is synced (remove_displaced): on a file system without a
          // journal, its last name gone, its inode could reach the disk
          // with no links while the disk still names it, and a check of
          // the disk would then clear that name. Its name stays recorded,
          // so that a termination removes it. Another run's result, which
          // this run holds no lock on, goes at once.
          if (expected == read_fd_) {
            replaced_ = true;
            displaced_ = name_;
            displaced_slot_ = slot_;
            slot_ = -1;
          } else {
            now_in_place();
            unlinkat(directory_, name_.c_str(), 0);  // else the next run removes it
          }
          return {0, true, obstacle::none};
        }
        if (renameat2(directory_, name_.c_str(), directory_, target.c_str(),
                      RENAME_EXCHANGE) != 0) {
          // Neither file may go: the name holds the new text, and the
          // copy's name what stood there, which the line tells.
          const int error = errno;
          stranded_ = name_;
          forget_pending(slot_);
          slot_ = -1;
          replaced_ = true;
          return {error, false, obstacle::none};
        }
        return {0, false, displaced_expected ? obstacle::written : obstacle::none};
      }
      const int error = errno;
      if (error == ENOENT && names_nothing(target)) return {0, false, obstacle::replaced};
      if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) return {error};
    }
    // No exchange here: the same tests, then a plain rename a moment later,
    // with a second name of the file read standing in for the exchange: a
    // writer that opened the file meanwhile waits in its open, and gets the
    // file back under its name. Where no second name can be made (a file
    // system without hard links), nothing can give the file back, and a
    // writer in that instant writes into the old file.
    if (!names_file(directory_, target.c_str(), expected))
      return {0, false, names_nothing(target) ? obstacle::replaced : obstacle::none};
    if (!unwritten()) return {0, false, obstacle::written};
    std::string aside;
    for (int attempt = 0; expected == read_fd_ && attempt < name_attempts; ++attempt) {
      const std::string candidate = temporary_name(base_, random_name_part());
      if (linkat(directory_, target.c_str(), directory_, candidate.c_str(), 0) == 0) {
        aside = candidate;
        break;
      }
      if (errno != EEXIST) break;
    }
    const int aside_slot = aside.empty() ? -1 : record_pending(directory_, aside);
    if (renameat(directory_, name_.c_str(), directory_, target.c_str()) != 0) {
      const int error = errno;
      if (!aside.empty()) unlinkat(directory_, aside.c_str(), 0);
      forget_pending(aside_slot);
      return {error};
    }
    now_in_place();
    if (!aside.empty() && !unwritten() &&
        renameat(directory_, aside.c_str(), directory_, target.c_str()) == 0) {
      forget_pending(aside_slot);
      return {0, false, obstacle::written};  // the copy went with the name
    }
    displaced_ = aside;
    displaced_slot_ = aside_slot;
    return {0, true, obstacle::none};
  }

  void now_in_place() {
    replaced_ = true;
    forget_pending(slot_);
    slot_ = -1;
  }

  bool names_nothing(const std::string& name) const {
    struct stat status;
    return fstatat(directory_, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 &&
           errno == ENOENT;
  }

  void lock() { lock_own_copy(fd_.get()); }

  int directory_;
  std::string base_;
  unique_fd fd_;
  std::string name_;
  std::string last_attempt_;
  int slot_ = -1;
  bool replaced_ = false;
  std::string displaced_;  // the name the file read waits under, if any
  int displaced_slot_ = -1;
  std::string stranded_;    // another's file left under this name
  int read_fd_ = -1;
};

}  // namespace

void prepare_signals() {
  signal(SIGXFSZ, SIG_IGN);
  remove_pending_on_termination();
}

struct replacement {
  replacement(std::string name, std::string base_name, int directory_fd, int input_fd)
      : file_name(std::move(name)),
        base(std::move(base_name)),
        directory(directory_fd),
        in(input_fd),
        copy(directory_fd, base) {}

  std::string file_name;
  std::string base;
  unique_fd directory;
  unique_fd in;
  // How the file stood when it was opened: told of any writer by the lease
  // where there is one, else by its size and times.
  bool leased = false;
  struct stat as_read {};
  extended_attributes attributes_as_read;
  bool directory_path_only = false;  // opened with O_PATH: not readable
  // The copy once its attributes were set: nobody else may change it after.
  struct stat copy_as_made {};
  temporary_file copy;  // declared last: removed while its directory is open
};

constexpr char directory_locked[] =
    "its directory is locked by another program";
constexpr char copy_changed[] =
    "its new copy was changed by another program while being converted";

// Whether the copy still holds exactly what this run put in it: a write
// moves its modification time and size, and a change of its owner, mode,
// attributes or times moves its change time.
bool copy_unchanged(const replacement& file) {
  struct stat now;
  return fstat(file.copy.fd(), &now) == 0 && now.st_size == file.copy_as_made.st_size &&
         same_time(now.st_mtim, file.copy_as_made.st_mtim) &&
         same_time(now.st_ctim, file.copy_as_made.st_ctim);
}

void replacement_deleter::operator()(replacement* copy) const { delete copy; }

prepared_file prepare_file(const std::string& file_name, bool unix_to_dos,
                           const std::vector<std::string>& copies_seen,
                           const search_directory* searched) {
  const pattern_parts parts = split_pattern(file_name);
  const std::string directory_part(parts.directory);

  // Everything below works relative to the directory the search went
  // through, so the file, its copy and the directory synced at the end are
  // the same ones even if a path component is renamed or swapped for a
  // link meanwhile.
  int directory = -1;
  bool path_only = false;
  if (searched != nullptr) {
    directory = fcntl(searched->fd, F_DUPFD_CLOEXEC, 0);
    path_only = searched->path_only;
  } else {
    const char* path = directory_part.empty() ? "." : directory_part.c_str();
    directory = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A directory you may search and write but not read (mode 0733) still
    // lets its files be converted by name: it is reached as a path only,
    // and synced through its file system instead (see sync_directory).
    path_only = directory < 0 && errno == EACCES;
    if (path_only) directory = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (directory < 0) return {failure(file_name, errno)};
  // Not following a link and not waiting on a FIFO: the name was a regular
  // file when it was found, but it may have been swapped since. What it is
  // now (a link, a socket, a FIFO, a directory) is passed over, as the
  // search would have passed it over.
  const int input = openat(directory, std::string(parts.name).c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const int open_error = errno;
  replacement_ptr file(
      new replacement(file_name, std::string(parts.name), directory, input));
  file->directory_path_only = path_only;
  if (!file->in.valid())
    return open_error == ELOOP || open_error == ENXIO
               ? prepared_file()
               : prepared_file(failure(file_name, open_error));
  struct stat old_file;
  if (fstat(input, &old_file) != 0) return {failure(file_name, errno)};
  if (!S_ISREG(old_file.st_mode)) return {};
  const int lease = take_read_lease(input);
  file->leased = lease == 0;
  file->as_read = old_file;
  if (const std::string kept = remove_abandoned_copies(directory, copies_seen, input);
      !kept.empty())
    return {refusal(directory_part + kept,
                    "left in place: it is not a copy of " + file->base +
                        " and may hold another program's work; " + file->base +
                        " is converted once it is moved away")};

  // A file already in the target form is left exactly as it is: same inode,
  // date, links and attributes, and nothing written or synced.
  text_stream text(input, unix_to_dos);
  bool needs_change = false;
  if (const stream_error error = text.find_change(needs_change);
      error.side != stream_error::none)
    return {failure(file_name, error.error_number)};
  if (!needs_change) return {};

  // Another program writing the file would write on into the old file, or
  // see its lines dropped by the rename.
  if (lease == EAGAIN)
    return {refusal(file_name, "it is open for writing in another program")};

  // A read-only file stays as it is. The rename would replace it all the
  // same, since that needs only the directory's permission.
  if ((old_file.st_mode & S_IWUSR) == 0) return {refusal(file_name, EACCES)};
  // Neither a protected file nor one in a protected directory can be
  // replaced, and in such a directory a copy, once made, could not be
  // removed again: refused before anything is written.
  if (const char* protection = protected_by_flags(input, directory))
    return {refusal(file_name, protection)};
  if (faccessat(directory, file->base.c_str(), W_OK, AT_EACCESS) != 0)
    return {refusal(file_name, errno)};

  temporary_file& copy = file->copy;
  if (const int error = copy.open(); error != 0) {
    if (error == EWOULDBLOCK) return {refusal(file_name, directory_locked)};
    // A line names the temporary file only when its name was the trouble.
    const bool out_of_descriptors = error == EMFILE || error == ENFILE;
    return {failure(out_of_descriptors || copy.last_attempt().empty()
                        ? file_name
                        : directory_part + copy.last_attempt(),
                    error)};
  }
  if (const int error = make_private(copy.fd()); error != 0)
    return {failure(file_name, error)};
  if (const stream_error error = text.write_converted(copy.fd());
      error.side != stream_error::none)
    return {error.side == stream_error::changed
                ? refusal(file_name, "it changed while being converted")
                : failure(file_name, error.error_number)};

  // The text is in; from the change of owner on, the old file's owner may
  // open the copy, so whatever it holds from then on is checked just before
  // the rename against how it stands once its attributes are set.
  struct stat as_written;
  if (fstat(copy.fd(), &as_written) != 0) return {failure(file_name, errno)};
  if (file_result owned = keep_owner(copy.fd(), old_file, file_name);
      owned.outcome != file_result::converted)
    return {std::move(owned)};
  if (const int error = read_extended_attributes(input, file->attributes_as_read); error != 0)
    return {failure(file_name, error)};
  if (file_result kept = keep_attributes(copy.fd(), old_file, file->attributes_as_read,
                                         file_name);
      kept.outcome != file_result::converted)
    return {std::move(kept)};
  // Named before its sync, so that the sync makes the copy durable as a
  // file with a name: a copy synced while it had none could be found, after
  // a power cut, under the file's name with no link to it and be cleared.
  if (const int error = copy.give_name(); error != 0) return {failure(file_name, error)};
  if (fstat(copy.fd(), &file->copy_as_made) != 0) return {failure(file_name, errno)};
  if (!same_time(file->copy_as_made.st_mtim, as_written.st_mtim) ||
      file->copy_as_made.st_size != as_written.st_size)
    return {refusal(file_name, copy_changed)};
  return prepared_file(std::move(file));
}

file_result sync_copy(replacement& file) {
  if (fsync(file.copy.fd()) != 0) return failure(file.file_name, errno);
  return {};
}

bool small_copy(const replacement& file) {
  return file.copy_as_made.st_size <= 256 * 1024;
}

std::optional<file_result> sync_copies(const std::vector<replacement*>& copies) {
  // Through the oldest copy: a failed write-back anywhere on the file
  // system since it was opened, so of every copy here, is reported to it.
  replacement& oldest = *copies.front();
  if (syncfs(oldest.copy.fd()) != 0) {
    if (errno == ENOSYS) return std::nullopt;
    return failure(oldest.file_name, errno);
  }
  // A file system without a journal may write its own records (inode
  // tables, bitmaps) after the flush of the disk's cache that ends
  // syncfs; an fsync, with nothing left to write, flushes it once more.
  if (fsync(oldest.copy.fd()) != 0) return failure(oldest.file_name, errno);
  return file_result{};
}

constexpr char opened_for_writing[] =
    "it was opened for writing in another program while being converted";

// Whether the file is as it was read: nobody has opened it for writing
// since (where it is leased; looked at again after the exchange), and its
// size and times are the same.
const char* change_since_read(const replacement& file) {
  constexpr const char* changed = "it changed while being converted";
  if (file.leased && !lease_unbroken(file.in.get())) return opened_for_writing;
  // A change of mode, owner, ACL or attribute breaks no lease, and would be
  // undone by putting the copy, made with the old ones, in the file's place.
  // The change time tells of it, with or without a lease; but renames move
  // it too (another run's over the file, a removal, which the rename here
  // checks for itself), so where there is a lease to tell of writes, what
  // the change time points at is looked at itself.
  struct stat now;
  if (fstat(file.in.get(), &now) != 0 || now.st_size != file.as_read.st_size ||
      !same_time(now.st_mtim, file.as_read.st_mtim))
    return changed;
  if (same_time(now.st_ctim, file.as_read.st_ctim)) return nullptr;
  if (file.leased || now.st_nlink < file.as_read.st_nlink)
    return same_attributes(file.in.get(), file.as_read, file.attributes_as_read) ? nullptr
                                                                                 : changed;
  return changed;
}

file_result commit_copy(replacement& file) {
  temporary_file& copy = file.copy;
  if (const char* change = change_since_read(file)) return refusal(file.file_name, change);
  // Up to here the copy's own lock keeps other runs' cleanup away; from
  // here to its rename a shared lock on the directory does (see
  // remove_abandoned_copies), so the copy can be closed first: the new file then takes the name with no
  // writer left on it, which another run's lease would take for a program
  // still writing it, and a failed close still leaves the old text. A kill
  // in between leaves the named copy behind, so nothing here waits on
  // anything but the disk.
  // Where that lock cannot be had (a directory reached as a path only, a
  // file system without locks), the copy keeps its own lock to the end, and
  // no exchange puts a file under the copy's name unguarded. Another user
  // may hold the directory's lock as long as they like: that is waited out
  // only so long, and the file then refused.
  const bounded_flock no_cleanup_here(file.directory.get(), LOCK_SH);
  if (no_cleanup_here.busy()) return refusal(file.file_name, directory_locked);
  if (!copy_unchanged(file)) return refusal(file.file_name, copy_changed);
  if (no_cleanup_here.held())
    if (const int error = copy.close(); error != 0)
      return failure(file.file_name, error);
  // Once exchanged out, the old file waits under the copy's name for the
  // directory's sync; its lock keeps other runs' cleanup from taking it for
  // an abandoned copy meanwhile.
  flock(file.in.get(), LOCK_SH | LOCK_NB);
  temporary_file::obstacle found;
  if (const int error = copy.replace_if_unchanged(file.base, file.in.get(), file.leased,
                                                  no_cleanup_here.held(), found);
      error != 0) {
    if (!copy.stranded().empty())
      return {file_result::failed, file.file_name,
              "holds its converted text, but the file found in its place could not be "
              "put back: it is " + std::string(split_pattern(file.file_name).directory) +
                  copy.stranded() + ": " + std::strerror(error),
              error};
    return failure(file.file_name, error);
  }
  if (found == temporary_file::obstacle::replaced)
    return refusal(file.file_name, "it was replaced or removed while being converted");
  if (found == temporary_file::obstacle::written)
    return refusal(file.file_name, opened_for_writing);

  // The file holds its new text from here on; a failure now can only leave
  // the new text less certain, and the line says so.
  if (!no_cleanup_here.held())
    if (const int error = copy.close(); error != 0)
      return after_replacement(file.file_name, "closing the new file failed", error);
  // The old file stays open until its directory is synced (release_old_file).
  return {};
}

file_result sync_directory(replacement& committed) {
  // Makes the renames themselves survive a crash. A directory that cannot
  // be read cannot be synced on its own; its whole file system is, through
  // the new file.
  if (committed.directory_path_only) {
    const unique_fd renamed(openat(committed.directory.get(), committed.base.c_str(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!renamed.valid() || syncfs(renamed.get()) != 0)
      return after_replacement(committed.file_name,
                               "its directory could not be synced", errno);
    return {};
  }
  if (fsync(committed.directory.get()) != 0)
    return after_replacement(committed.file_name,
                             "its directory could not be synced", errno);
  return {};
}

descriptor_budget descriptors_that_fit() {
  // Each copy in flight holds three descriptors (its directory, the file
  // read, the copy), each file put in place two until its directory is
  // synced (its directory, the old file); besides those a run holds the
  // search's directory and a few for a moment.
  constexpr int per_copy = 3;
  constexpr int per_file_in_place = 2;
  constexpr int besides = 5;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > static_cast<rlim_t>(1024))
    return {most_copies_in_flight, most_awaiting_directory_sync};
  const int most = static_cast<int>(limit.rlim_cur);
  int open_now = 0;
  for (int fd = 0; fd < most; ++fd) open_now += fcntl(fd, F_GETFD) >= 0;
  const int spare = most - open_now - besides;
  const int copies = std::clamp(spare / (per_copy + per_file_in_place), 1,
                                most_copies_in_flight);
  const int in_place = std::clamp((spare - copies * per_copy) / per_file_in_place, 1,
                                  most_awaiting_directory_sync);
  return {static_cast<std::size_t>(copies), static_cast<std::size_t>(in_place)};
}

bool out_of_descriptors(const file_result& result) {
  return result.outcome == file_result::failed &&
         (result.error_number == EMFILE || result.error_number == ENFILE);
}

bool remove_old_name(replacement& committed) { return committed.copy.remove_displaced(); }

file_result release_old_file(replacement& committed) {
  // Until the rename, and the removal of the name the old file waited
  // under, are on the disk, the disk still names the old file; its last
  // descriptor gone, the system would free its blocks (and discard them,
  // on a file system mounted so), and a power cut would then leave a name
  // on blocks that no longer hold its text.
  if (!committed.in.valid()) return {};
  committed.copy.remove_displaced();
  if (const int error = committed.in.close(); error != 0)
    return after_replacement(committed.file_name, "closing the old file failed", error);
  return {};
}

file_result out_of_memory(const std::string& file_name) {
  return failure(file_name, ENOMEM);
}

bool same_directory(const replacement& a, const replacement& b) {
  struct stat a_status, b_status;
  return fstat(a.directory.get(), &a_status) == 0 &&
         fstat(b.directory.get(), &b_status) == 0 && same_file(a_status, b_status);
}
