// Converting one file in place on POSIX systems.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#ifdef __linux__
#include <linux/fs.h>
#endif
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "convert.h"
#include "stream.h"
#include "find.h"

namespace {

// The named temporary files that exist at this moment, so that a
// termination signal can remove them: one slot for each copy a run may hold.
// Written only by the thread that receives those signals (the others never
// do), and only while it holds them back, so the handler never sees a
// half-written entry.
struct pending_copy {
  int directory;
  char name[NAME_MAX + 1];
  volatile sig_atomic_t used;
};
pending_copy pending[most_copies_in_flight + 1];

extern "C" void remove_pending_and_end(int signal_number) {
  for (const pending_copy& copy : pending)
    if (copy.used) unlinkat(copy.directory, copy.name, 0);
  signal(signal_number, SIG_DFL);
  raise(signal_number);  // delivered when the handler returns
}

constexpr int termination_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Holds the termination signals back for the life of the object, so that a
// name and the record of it come and go together.
class termination_block {
 public:
  termination_block() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : termination_signals)
      sigaddset(&set, signal_number);
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
  }
  ~termination_block() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  termination_block(const termination_block&) = delete;
  termination_block& operator=(const termination_block&) = delete;

 private:
  sigset_t saved_;
};

// The slot now holding `name`, or -1 (never with the bound kept).
int record_pending(int directory, const std::string& name) {
  for (pending_copy& copy : pending) {
    if (copy.used) continue;
    std::memcpy(copy.name, name.c_str(), name.size() + 1);
    copy.directory = directory;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    copy.used = 1;
    return static_cast<int>(&copy - pending);
  }
  return -1;
}

void forget_pending(int slot) {
  if (slot >= 0) pending[slot].used = 0;
}

class unique_fd {
 public:
  explicit unique_fd(int fd = -1) : fd_(fd) {}
  ~unique_fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  unique_fd& operator=(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports how it went: on some file systems a failed close
  // is the first sign that written data did not reach the disk.
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Enough tries that only a directory full of our own names runs out.
constexpr int name_attempts = 100;

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when `name` in `directory` designates the file open as `fd`.
bool names_file(int directory, const char* name, int fd) {
  struct stat named, opened;
  return fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         fstat(fd, &opened) == 0 && same_file(named, opened);
}

// An flock held for the life of the object, where it could be taken.
class flock_guard {
 public:
  flock_guard(int fd, int operation)
      : fd_(flock(fd, operation) == 0 ? fd : -1) {}
  ~flock_guard() {
    if (fd_ >= 0) flock(fd_, LOCK_UN);
  }
  flock_guard(const flock_guard&) = delete;
  flock_guard& operator=(const flock_guard&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Who owns a copy of the temporary form is told by locks, which die with
// their process however it ends:
//  - A run holds an exclusive flock on its copy from before anyone can rely
//    on the copy's name until after the rename has moved the copy over the
//    file: it closes the copy only then. An unnamed copy is locked before it
//    gets a name. A named copy is created and locked while its run holds a
//    shared flock on the directory, so the instant between the two is
//    covered by that lock.
//  - A run removes copies only while it holds an exclusive flock on the
//    directory, taken without waiting (when another run is making a copy
//    there, nothing is removed this time), and removes a copy only while it
//    holds that copy's lock itself and the name still designates the file
//    it locked.
// So while a run removes copies, every copy with a living owner is locked by
// that owner, or has already been renamed by it (its name designates another
// file, or none). A copy whose lock can be taken has no living owner. Where
// the file system has no locks, no run can take the directory's lock and
// nothing is removed.
void remove_abandoned_copies(int directory, const std::vector<std::string>& copies) {
  if (copies.empty()) return;
  const flock_guard no_copy_in_the_making(directory, LOCK_EX | LOCK_NB);
  if (!no_copy_in_the_making.held()) return;
  for (const std::string& name : copies) {
    const unique_fd copy(openat(directory, name.c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened;
    if (!copy.valid() || fstat(copy.get(), &opened) != 0 ||
        !S_ISREG(opened.st_mode) || flock(copy.get(), LOCK_EX | LOCK_NB) != 0 ||
        !names_file(directory, name.c_str(), copy.get()))
      continue;
    unlinkat(directory, name.c_str(), 0);  // at worst it stays for the next run
  }
}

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
// half-written, and only a kill in the instant between naming it and the
// rename can leave it behind. It is removed unless it has replaced the file.
class temporary_file {
 public:
  temporary_file(int directory, std::string base)
      : directory_(directory), base_(std::move(base)) {}
  ~temporary_file() {
    termination_block block;
    if (!name_.empty() && !replaced_) unlinkat(directory_, name_.c_str(), 0);
    forget_pending(slot_);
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
    const flock_guard making_a_copy(directory_, LOCK_SH);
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

  // Ends the lock on the copy: only while the directory's lock stands in.
  int close() { return fd_.close(); }

  // What stood in the way of a replacement.
  enum class obstacle { none, replaced, written };

  // Puts the copy under `target`, but only while the name still holds the
  // file that was read (`read_fd`) or a file whose text is that text apart
  // from CRs (another run's conversion of it, which loses nothing by being
  // replaced), and, where the file read is `leased`, only while nobody has
  // opened it for writing. Anything else (another program's save, a link,
  // nothing at all, a writer) is left as it is, and `found` says which.
  //
  // One exchange does it where the file system can and the caller allows:
  // the copy takes the name and whatever stood there takes the copy's name,
  // in one step; if that is the file read, unwritten, it is removed, else
  // it is exchanged back. The lease is looked at after the exchange: whoever opens the name
  // from then on gets the new file, and whoever opened it before has broken
  // the lease. At every instant the name holds the old text or the new one,
  // and a kill in between leaves under the temporary name either the old
  // file or the copy, which the next run removes as any abandoned copy. The
  // caller allows it only while it holds a shared lock on the directory,
  // which keeps every other run's cleanup away (it needs the directory's
  // lock exclusively), so what stands under the temporary name for a
  // moment, unlocked, is never taken for abandoned.
  int replace_if_unchanged(const std::string& target, int read_fd, bool leased,
                           bool may_exchange, obstacle& found) {
    termination_block block;
    found = obstacle::none;
    const auto unwritten = [&] {
      return !leased || fcntl(read_fd, F_GETLEASE) == F_RDLCK;
    };
    if (!may_exchange ||
        renameat2(directory_, name_.c_str(), directory_, target.c_str(),
                  RENAME_EXCHANGE) != 0) {
      const int error = may_exchange ? errno : EINVAL;
      if (error == ENOENT && names_nothing(target)) {
        found = obstacle::replaced;
        return 0;
      }
      if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) return error;
      // No exchange here: the same tests, then a plain rename a moment later.
      bool holds_read_text = false;
      if (const int error = holds_text_of(target, read_fd, holds_read_text); error != 0)
        return error;
      if (!holds_read_text || !unwritten()) {
        found = holds_read_text ? obstacle::written : obstacle::replaced;
        return 0;
      }
      if (renameat(directory_, name_.c_str(), directory_, target.c_str()) != 0)
        return errno;
      now_in_place();
      return 0;
    }
    bool holds_read_text = false;
    const int error = holds_text_of(name_, read_fd, holds_read_text);
    if (error == 0 && holds_read_text && unwritten()) {
      now_in_place();
      // The old file; if it cannot go now, the next run removes it.
      unlinkat(directory_, name_.c_str(), 0);
      return 0;
    }
    if (renameat2(directory_, name_.c_str(), directory_, target.c_str(),
                  RENAME_EXCHANGE) != 0)
      return errno;
    if (error == 0) found = holds_read_text ? obstacle::written : obstacle::replaced;
    return error;
  }

 private:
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

  // Whether `name` designates the file open as `read_fd`, or a regular file
  // of the same text apart from CRs.
  int holds_text_of(const std::string& name, int read_fd, bool& holds) const {
    holds = names_file(directory_, name.c_str(), read_fd);
    if (holds) return 0;
    const unique_fd other(openat(directory_, name.c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status;
    if (!other.valid() || fstat(other.get(), &status) != 0 || !S_ISREG(status.st_mode))
      return 0;
    return same_text_apart_from_cr(other.get(), read_fd, holds).error_number;
  }

  // No other run can hold this lock (see remove_abandoned_copies); where the
  // file system has none, the copy goes without, and no run removes it.
  void lock() { flock(fd_.get(), LOCK_EX | LOCK_NB); }

  int directory_;
  std::string base_;
  unique_fd fd_;
  std::string name_;
  std::string last_attempt_;
  int slot_ = -1;
  bool replaced_ = false;
};

file_result failure(const std::string& name, int error_number) {
  return {file_result::failed, name, std::strerror(error_number)};
}

// The file was replaced, but something after the rename failed.
file_result after_replacement(const std::string& name, const char* what,
                              int error_number) {
  return {file_result::failed, name,
          std::string("converted, but ") + what + ": " + std::strerror(error_number)};
}

// Gives the copy the old file's permission bits and every extended
// attribute this process can read: ACLs, security labels, user.* (and
// trusted.* for root). The mode comes after the data, since a write by
// anyone but root clears the set-id bits, and before the attributes, since
// an access ACL sets the group bits of the mode as it was saved with it. A
// file that would lose any of them is refused rather than converted.
file_result keep_attributes(int old_fd, int copy_fd, const struct stat& old_file,
                            const std::string& file_name) {
  if (fchmod(copy_fd, old_file.st_mode & 07777) != 0)
    return failure(file_name, errno);
  std::vector<char> names;
  for (;;) {
    const ssize_t size = flistxattr(old_fd, nullptr, 0);
    if (size < 0 && (errno == ENOTSUP || errno == ENOSYS)) break;  // none here
    if (size < 0) return failure(file_name, errno);
    names.resize(static_cast<std::size_t>(size));
    const ssize_t got = flistxattr(old_fd, names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      break;
    }
    if (errno != ERANGE) return failure(file_name, errno);  // grew meanwhile: again
  }
  std::vector<char> value;
  for (std::size_t at = 0; at < names.size(); at += std::strlen(&names[at]) + 1) {
    const char* name = &names[at];
    ssize_t size = fgetxattr(old_fd, name, nullptr, 0);
    if (size >= 0) {
      value.resize(static_cast<std::size_t>(size));
      size = fgetxattr(old_fd, name, value.data(), value.size());
    }
    if (size < 0) return failure(file_name, errno);
    if (fsetxattr(copy_fd, name, value.data(), static_cast<std::size_t>(size), 0) != 0)
      return {file_result::refused, file_name,
              std::string("its attribute ") + name +
                  " cannot be kept: " + std::strerror(errno)};
  }
  struct stat now;
  if (fstat(copy_fd, &now) != 0) return failure(file_name, errno);
  if ((now.st_mode & 07777) != (old_file.st_mode & 07777))
    return {file_result::refused, file_name,
            "its set-user-ID or set-group-ID bit cannot be kept"};
  return {};
}

// Why the file (`fd`) or its directory may not be changed by anyone, or
// nothing. File systems without such flags have none.
const char* protected_by_flags(int fd, int directory) {
#ifdef FS_IOC_GETFLAGS
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    if (flags & FS_IMMUTABLE_FL) return "the file is immutable";
    if (flags & FS_APPEND_FL) return "the file is append-only";
  }
  if (ioctl(directory, FS_IOC_GETFLAGS, &flags) == 0) {
    if (flags & FS_IMMUTABLE_FL) return "its directory is immutable";
    if (flags & FS_APPEND_FL) return "its directory is append-only";
  }
#endif
  return nullptr;
}

file_result refusal(const std::string& name, int error_number) {
  return {file_result::refused, name, std::strerror(error_number)};
}

}  // namespace

void prepare_signals() {
  signal(SIGXFSZ, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = remove_pending_and_end;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : termination_signals)
    sigaddset(&action.sa_mask, signal_number);
  for (const int signal_number : termination_signals) {
    struct sigaction previous {};
    sigaction(signal_number, nullptr, &previous);
    // A signal ignored by whoever started us (nohup) stays ignored.
    if (previous.sa_handler != SIG_IGN)
      sigaction(signal_number, &action, nullptr);
  }
}

// A read lease makes the system tell this process when another opens the
// file for writing (or truncates it). The lease is given up in the signal
// handler at once, so that the other program's open waits for nothing; the
// conversion then finds the lease gone before its rename, and leaves the
// file to the writer.
int lease_signal() { return SIGRTMIN + 1; }

// The file whose replacement is being decided: its lease is kept through
// the few system calls of the decision (see lease_held_while_deciding).
volatile sig_atomic_t deciding_fd = -1;

extern "C" void give_up_lease(int, siginfo_t* info, void*) {
  if (info->si_fd == deciding_fd) return;
  const int saved = errno;
  fcntl(info->si_fd, F_SETLEASE, F_UNLCK);
  errno = saved;
}

// While the copy is exchanged in and the lease looked at again, a break is
// not answered: a program that opened the old file meanwhile waits in its
// open for those microseconds, and so cannot open the name a second time
// and write into the new file before the run, seeing the break, gives the
// file back to it. The lease is given up when the decision is made.
class lease_held_while_deciding {
 public:
  explicit lease_held_while_deciding(int fd, bool leased) : fd_(leased ? fd : -1) {
    if (fd_ >= 0) deciding_fd = fd_;
  }
  ~lease_held_while_deciding() { decided(); }
  void decided() {
    if (fd_ < 0) return;
    deciding_fd = -1;
    fcntl(fd_, F_SETLEASE, F_UNLCK);
    fd_ = -1;
  }
  lease_held_while_deciding(const lease_held_while_deciding&) = delete;
  lease_held_while_deciding& operator=(const lease_held_while_deciding&) = delete;

 private:
  int fd_;
};

// 0 with the lease held; EAGAIN when the file is open for writing now;
// another error where no lease can be had (a file of another owner, a file
// system without leases).
int take_read_lease(int fd) {
  static const bool handler_set = [] {
    struct sigaction action {};
    action.sa_sigaction = give_up_lease;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    return sigaction(lease_signal(), &action, nullptr) == 0;
  }();
  if (!handler_set) return ENOSYS;
  if (fcntl(fd, F_SETSIG, lease_signal()) != 0) return errno;
  return fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? 0 : errno;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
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
  bool directory_path_only = false;  // opened with O_PATH: not readable
  temporary_file copy;  // declared last: removed while its directory is open
};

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
  remove_abandoned_copies(directory, copies_seen);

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
    return {{file_result::refused, file_name, "it is open for writing in another program"}};

  // A read-only file stays as it is. The rename would replace it all the
  // same, since that needs only the directory's permission.
  if ((old_file.st_mode & S_IWUSR) == 0) return {refusal(file_name, EACCES)};
  // Neither a protected file nor one in a protected directory can be
  // replaced, and in such a directory a copy, once made, could not be
  // removed again: refused before anything is written.
  if (const char* protection = protected_by_flags(input, directory))
    return {{file_result::refused, file_name, protection}};
  if (faccessat(directory, file->base.c_str(), W_OK, AT_EACCESS) != 0)
    return {refusal(file_name, errno)};

  temporary_file& copy = file->copy;
  if (const int error = copy.open(); error != 0)
    return {failure(directory_part + copy.last_attempt(), error)};
  struct stat new_file;
  if (fstat(copy.fd(), &new_file) != 0) return {failure(file_name, errno)};
  if ((new_file.st_uid != old_file.st_uid ||
       new_file.st_gid != old_file.st_gid) &&
      fchown(copy.fd(), old_file.st_uid, old_file.st_gid) != 0)
    return {refusal(file_name, errno)};

  if (const stream_error error = text.write_converted(copy.fd());
      error.side != stream_error::none)
    return {failure(file_name, error.error_number)};
  if (file_result kept = keep_attributes(input, copy.fd(), old_file, file_name);
      kept.outcome != file_result::converted)
    return {std::move(kept)};
  return prepared_file(std::move(file));
}

file_result sync_copy(replacement& file) {
  if (fsync(file.copy.fd()) != 0) return failure(file.file_name, errno);
  return {};
}

constexpr char opened_for_writing[] =
    "it was opened for writing in another program while being converted";

// Whether the file is as it was read: nobody has opened it for writing
// since (its lease still stands; looked at again after the exchange) or,
// without a lease, its size and times are the same.
const char* change_since_read(const replacement& file) {
  if (file.leased)
    return fcntl(file.in.get(), F_GETLEASE) == F_RDLCK ? nullptr : opened_for_writing;
  // A name fewer also moves the change time: that is another run's rename
  // over the file, or a removal, which the rename here checks for itself.
  struct stat now;
  if (fstat(file.in.get(), &now) == 0 && now.st_size == file.as_read.st_size &&
      same_time(now.st_mtim, file.as_read.st_mtim) &&
      (now.st_nlink < file.as_read.st_nlink ||
       same_time(now.st_ctim, file.as_read.st_ctim)))
    return nullptr;
  return "it changed while being converted";
}

file_result commit_copy(replacement& file) {
  temporary_file& copy = file.copy;
  lease_held_while_deciding deciding(file.in.get(), file.leased);
  if (const char* change = change_since_read(file))
    return {file_result::refused, file.file_name, change};
  // From naming the copy to its rename, a shared lock on the directory
  // keeps other runs' cleanup away (see remove_abandoned_copies), so the
  // copy can be closed first: the new file then takes the name with no
  // writer left on it, which another run's lease would take for a program
  // still writing it, and a failed close still leaves the old text. A kill
  // in between leaves the named copy behind, so nothing here waits on
  // anything but the disk.
  // Where that lock cannot be had (a directory reached as a path only, a
  // file system without locks), the copy keeps its own lock to the end, and
  // no exchange puts a file under the copy's name unguarded.
  const flock_guard no_cleanup_here(file.directory.get(), LOCK_SH);
  if (const int error = copy.give_name(); error != 0)
    return failure(file.file_name, error);
  if (no_cleanup_here.held())
    if (const int error = copy.close(); error != 0)
      return failure(file.file_name, error);
  temporary_file::obstacle found;
  if (const int error = copy.replace_if_unchanged(file.base, file.in.get(), file.leased,
                                                  no_cleanup_here.held(), found);
      error != 0)
    return failure(file.file_name, error);
  if (found == temporary_file::obstacle::replaced)
    return {file_result::refused, file.file_name,
            "it was replaced or removed while being converted"};
  if (found == temporary_file::obstacle::written)
    return {file_result::refused, file.file_name, opened_for_writing};

  // The file holds its new text from here on; a failure now can only leave
  // the new text less certain, and the line says so.
  if (!no_cleanup_here.held())
    if (const int error = copy.close(); error != 0)
      return after_replacement(file.file_name, "closing the new file failed", error);
  deciding.decided();
  if (const int error = file.in.close(); error != 0)
    return after_replacement(file.file_name, "closing the old file failed", error);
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

file_result out_of_memory(const std::string& file_name) {
  return failure(file_name, ENOMEM);
}

bool same_directory(const replacement& a, const replacement& b) {
  struct stat a_status, b_status;
  return fstat(a.directory.get(), &a_status) == 0 &&
         fstat(b.directory.get(), &b_status) == 0 && same_file(a_status, b_status);
}

std::thread start_quiet_thread(std::function<void()> body) {
  // A new thread starts with the signals that its creator holds back held
  // back, and keeps them so.
  const termination_block block;
  return std::thread(std::move(body));
}
