// Test-only library, loaded with LD_PRELOAD into the program, that makes
// chosen system calls fail the way a sick disk or a full file system does.
// EOLCONV_FAULTS lists the faults, separated by commas:
//   write:ENOSPC:short  a write to a regular file writes half, then fails
//   write:ERR           every write to a regular file fails with ERR
//   read:ERR            every read from a regular file fails
//   fsync:ERR           every fsync fails, without syncing
//   syncfs:ERR          every syncfs fails, without syncing (ENOSYS: as on
//                       a system without it)
//   fsync:SKIP          every fsync succeeds without syncing (syncfs too): a
//                       program that forgets a sync, for the power-cut tests
//   close:ERR           closing a file open for writing closes it, then fails
//   link:ERR            every linkat fails (the naming of an unnamed copy)
//   unlink:ERR          every unlinkat fails
//   rename:ERR          every rename fails
//   tmpfile:ERR         opening an unnamed temporary file fails
//   flock:ERR           every flock of a regular file fails
//   open:ERR            opening an existing file fails
//   setxattr:ERR        setting an extended attribute on a descriptor fails
//   listxattr:ERR       listing a descriptor's extended attributes fails
//   removexattr:ERR     removing an extended attribute from a descriptor fails
// call:ERR@TARGET narrows a fault to one file: for fsync "dir" (a directory),
// "file" (a regular file) or a size in bytes (a regular file of that size), for flock "dir" (a
// directory, in place of a regular file), for rename the new name, for open
// the name opened, for close "any" (a regular file open for reading too, in
// place of one open for writing) or "old" (a file open only for reading
// that has no name left: an old file let go), for link "old" (a link of anything but a
// copy open for writing: the old file's second name).
// call:ERR:N fails only the Nth such call. In place of an error, STOP or KILL
// sends the program that signal at the first such call or at the Nth
// (call:STOP:N), which then goes on once continued (STOP) or never returns
// (KILL): a moment made certain. Calls are counted across threads.
//   exchange:ERR        every exchange of two names fails (as on a file
//                       system that has none)
//   any:STOP:N@NAME     stops the program before the Nth call it makes into
//                       the system from the open of NAME on (that open is
//                       the first): every open, read, write, status, lock,
//                       lease, attribute, link, rename, unlink, sync and
//                       close is a moment to stop at. Where
//                       EOLCONV_STOPPED_AT names a file, the call's name is
//                       written there when the program stops.
//                       any:STOP:N+K@NAME stops it again before call N+K.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct fault {
  int error = 0;  // 0: no fault
  bool short_first = false;
  bool shortened = false;
  int signal = 0;       // in place of the error
  bool skip = false;    // succeeds without doing anything
  int only_call = 0;    // 0: every call
  int again_after = 0;  // STOP at only_call + again_after too (call:STOP:N+K)
  int calls = 0;
  std::string target;  // empty: any file
};

struct fault_plan {
  fault write, read, fsync, syncfs, close, rename, tmpfile, flock, open, setxattr, listxattr,
      removexattr, link, unlink, exchange, any;
};

int error_named(const std::string& name) {
  static const struct {
    const char* name;
    int value;
  } known[] = {{"ENOSPC", ENOSPC},         {"EIO", EIO},       {"EXDEV", EXDEV},
               {"EOPNOTSUPP", EOPNOTSUPP}, {"EDQUOT", EDQUOT}, {"ENOSYS", ENOSYS},
               {"EMFILE", EMFILE},         {"EINVAL", EINVAL}, {"EROFS", EROFS}};
  for (const auto& k : known)
    if (name == k.name) return k.value;
  std::fprintf(stderr, "fault_preload: unknown error %s\n", name.c_str());
  std::abort();
}

fault_plan read_plan() {
  fault_plan plan;
  const char* setting = std::getenv("EOLCONV_FAULTS");
  std::string rest = setting != nullptr ? setting : "";
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string item = rest.substr(0, comma);
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    const std::size_t colon = item.find(':');
    const std::string call = item.substr(0, colon);
    std::string error = item.substr(colon + 1);
    fault f;
    if (const std::size_t at = error.find('@'); at != std::string::npos) {
      f.target = error.substr(at + 1);
      error.resize(at);
    }
    if (error.ends_with(":short")) {
      f.short_first = true;
      error.resize(error.size() - 6);
    }
    if (const std::size_t at = error.find(':'); at != std::string::npos) {
      f.only_call = std::atoi(error.c_str() + at + 1);
      if (const std::size_t plus = error.find('+', at); plus != std::string::npos)
        f.again_after = std::atoi(error.c_str() + plus + 1);
      error.resize(at);
    }
    if (error == "SKIP") {
      f.skip = true;
    } else if (error == "STOP" || error == "KILL") {
      f.signal = error == "STOP" ? SIGSTOP : SIGKILL;
      f.only_call = std::max(f.only_call, 1);
    } else {
      f.error = error_named(error);
    }
    if (call == "write")
      plan.write = f;
    else if (call == "read")
      plan.read = f;
    else if (call == "fsync")
      plan.fsync = f;
    else if (call == "syncfs")
      plan.syncfs = f;
    else if (call == "close")
      plan.close = f;
    else if (call == "rename")
      plan.rename = f;
    else if (call == "tmpfile")
      plan.tmpfile = f;
    else if (call == "flock")
      plan.flock = f;
    else if (call == "open")
      plan.open = f;
    else if (call == "setxattr")
      plan.setxattr = f;
    else if (call == "listxattr")
      plan.listxattr = f;
    else if (call == "removexattr")
      plan.removexattr = f;
    else if (call == "link")
      plan.link = f;
    else if (call == "unlink")
      plan.unlink = f;
    else if (call == "exchange")
      plan.exchange = f;
    else if (call == "any")
      plan.any = f;
    else {
      std::fprintf(stderr, "fault_preload: unknown call %s\n", call.c_str());
      std::abort();
    }
  }
  return plan;
}

fault_plan& plan() {
  static fault_plan faults = read_plan();
  return faults;
}

template <typename Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Standard streams and pipes keep working, so the error line gets out.
bool regular_file(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool open_for_writing(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

// A file read and replaced, at its last close: open only for reading, and
// no name left.
bool old_file(int fd) {
  struct stat st;
  return !open_for_writing(fd) && fstat(fd, &st) == 0 && st.st_nlink == 0;
}

int fail(int error) {
  errno = error;
  return -1;
}

// True when this call is to fail; sends the planned signal when its turn
// has come.
bool strike(fault& f) {
  if (f.error == 0 && f.signal == 0 && !f.skip) return false;
  if (f.only_call != 0 && __atomic_add_fetch(&f.calls, 1, __ATOMIC_SEQ_CST) != f.only_call)
    return false;
  if (f.signal != 0) raise(f.signal);
  return f.error != 0 || f.skip;
}

bool counting_started = false;
thread_local int depth = 0;  // calls the library makes itself are not counted

// Writes `call` where EOLCONV_STOPPED_AT says, with the system's own calls:
// the library's would count themselves.
void tell_stopped_at(const char* call) {
  const char* where = std::getenv("EOLCONV_STOPPED_AT");
  if (where == nullptr) return;
  const long fd =
      syscall(SYS_openat, AT_FDCWD, where, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  syscall(SYS_write, fd, call, std::strlen(call));
  syscall(SYS_close, fd);
}

// Counts one call into the system for any:STOP:N, and stops the program
// before the Nth; the open of the named file starts the count.
struct counted_call {
  explicit counted_call(const char* call, const char* opened = nullptr) {
    if (depth++ != 0) return;
    fault& f = plan().any;
    if (f.signal == 0) return;
    if (!counting_started) {
      if (opened == nullptr) return;
      const char* slash = std::strrchr(opened, '/');
      if (f.target != (slash != nullptr ? slash + 1 : opened)) return;
      counting_started = true;
    }
    const int call_number = __atomic_add_fetch(&f.calls, 1, __ATOMIC_SEQ_CST);
    if (call_number != f.only_call &&
        (f.again_after == 0 || call_number != f.only_call + f.again_after))
      return;
    tell_stopped_at(call);
    raise(f.signal);
  }
  ~counted_call() { --depth; }
  counted_call(const counted_call&) = delete;
  counted_call& operator=(const counted_call&) = delete;
};

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t size) {
  const counted_call counted("write");
  static const auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
  fault& f = plan().write;
  if (regular_file(fd) && strike(f)) {
    if (f.short_first && !f.shortened && size > 1) {
      f.shortened = true;
      return next(fd, data, size / 2);
    }
    return fail(f.error);
  }
  return next(fd, data, size);
}

ssize_t read(int fd, void* data, size_t size) {
  const counted_call counted("read");
  static const auto next = real<ssize_t (*)(int, void*, size_t)>("read");
  if (regular_file(fd) && strike(plan().read)) return fail(plan().read.error);
  return next(fd, data, size);
}

// Whether `fd` is the target that an fsync fault names.
bool fsync_target(int fd, const std::string& target) {
  struct stat st;
  if (target.empty()) return true;
  if (fstat(fd, &st) != 0) return false;
  if (target == "dir") return S_ISDIR(st.st_mode);
  if (target == "file") return S_ISREG(st.st_mode);
  return S_ISREG(st.st_mode) && std::to_string(st.st_size) == target;
}

int fsync(int fd) {
  const counted_call counted("fsync");
  static const auto next = real<int (*)(int)>("fsync");
  fault& f = plan().fsync;
  if (fsync_target(fd, f.target) && strike(f)) return f.skip ? 0 : fail(f.error);
  return next(fd);
}

int syncfs(int fd) {
  const counted_call counted("syncfs");
  static const auto next = real<int (*)(int)>("syncfs");
  if (strike(plan().syncfs)) return plan().syncfs.skip ? 0 : fail(plan().syncfs.error);
  return next(fd);
}

int close(int fd) {
  const counted_call counted("close");
  static const auto next = real<int (*)(int)>("close");
  const std::string& target = plan().close.target;
  const bool faulty = regular_file(fd) &&
                      (target == "any"   ? true
                       : target == "old" ? old_file(fd)
                                         : open_for_writing(fd)) &&
                      strike(plan().close);
  const int result = next(fd);
  return faulty ? fail(plan().close.error) : result;
}

int rename(const char* from, const char* to) {
  const counted_call counted("rename");
  static const auto next = real<int (*)(const char*, const char*)>("rename");
  if (plan().rename.error != 0) return fail(plan().rename.error);
  return next(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  const counted_call counted("renameat");
  static const auto next = real<int (*)(int, const char*, int, const char*)>("renameat");
  fault& f = plan().rename;
  if ((f.target.empty() || f.target == to) && strike(f)) return fail(f.error);
  return next(from_dir, from, to_dir, to);
}

// The replacement's exchange, and its plain rename where there is none.
int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  const counted_call counted((flags & RENAME_EXCHANGE) != 0 ? "exchange" : "renameat2");
  static const auto next = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  if ((flags & RENAME_EXCHANGE) != 0 && strike(plan().exchange)) return fail(plan().exchange.error);
  fault& f = plan().rename;
  if ((f.target.empty() || f.target == to) && strike(f)) return fail(f.error);
  return next(from_dir, from, to_dir, to, flags);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  const counted_call counted("fsetxattr");
  static const auto next = real<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr");
  if (strike(plan().setxattr)) return fail(plan().setxattr.error);
  return next(fd, name, value, size, flags);
}

int flock(int fd, int operation) {
  const counted_call counted("flock");
  static const auto next = real<int (*)(int, int)>("flock");
  fault& f = plan().flock;
  struct stat st;
  const bool target =
      f.target == "dir" ? fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) : regular_file(fd);
  if (target && strike(f)) return fail(f.error);
  return next(fd, operation);
}

// Whether a linkat names something other than a copy being written, which
// is always linked through its descriptor (itself, or through /proc).
bool links_other_than_a_copy(int from_dir, const char* from, int flags) {
  int fd = -1;
  if ((flags & AT_EMPTY_PATH) != 0)
    fd = from_dir;
  else if (std::sscanf(from, "/proc/self/fd/%d", &fd) != 1)
    return true;
  return !open_for_writing(fd);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  const counted_call counted("linkat");
  static const auto next = real<int (*)(int, const char*, int, const char*, int)>("linkat");
  fault& f = plan().link;
  if ((f.target.empty() || links_other_than_a_copy(from_dir, from, flags)) && strike(f))
    return fail(f.error);
  return next(from_dir, from, to_dir, to, flags);
}

int unlinkat(int dir, const char* path, int flags) {
  const counted_call counted("unlinkat");
  static const auto next = real<int (*)(int, const char*, int)>("unlinkat");
  if (strike(plan().unlink)) return fail(plan().unlink.error);
  return next(dir, path, flags);
}

int openat(int dir, const char* path, int flags, ...) {
  static const auto next = real<int (*)(int, const char*, int, ...)>("openat");
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  const counted_call counted("open", path);
  if ((flags & O_TMPFILE) == O_TMPFILE && plan().tmpfile.error != 0)
    return fail(plan().tmpfile.error);
  fault& f = plan().open;
  if ((flags & (O_CREAT | O_TMPFILE)) == 0 && (f.target.empty() || f.target == path) && strike(f))
    return fail(f.error);
  return next(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) __attribute__((alias("openat")));

// Calls that only look or set what a file carries: here only to be counted.
int fstat(int fd, struct stat* status) {
  static const auto next = real<int (*)(int, struct stat*)>("fstat");
  const counted_call counted("fstat");
  return next(fd, status);
}
int fstat64(int fd, struct stat64* status) __attribute__((alias("fstat")));

int fstatat(int dir, const char* path, struct stat* status, int flags) {
  static const auto next = real<int (*)(int, const char*, struct stat*, int)>("fstatat");
  const counted_call counted("fstatat");
  return next(dir, path, status, flags);
}
int fstatat64(int dir, const char* path, struct stat64* status, int flags)
    __attribute__((alias("fstatat")));

int fcntl(int fd, int command, ...) {
  static const auto next = real<int (*)(int, int, ...)>("fcntl");
  va_list args;
  va_start(args, command);
  void* argument = va_arg(args, void*);
  va_end(args);
  const counted_call counted("fcntl");
  return next(fd, command, argument);
}
int fcntl64(int fd, int command, ...) __attribute__((alias("fcntl")));

int ioctl(int fd, unsigned long request, ...) {
  static const auto next = real<int (*)(int, unsigned long, ...)>("ioctl");
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  const counted_call counted("ioctl");
  return next(fd, request, argument);
}

int faccessat(int dir, const char* path, int mode, int flags) {
  static const auto next = real<int (*)(int, const char*, int, int)>("faccessat");
  const counted_call counted("faccessat");
  return next(dir, path, mode, flags);
}

int fchmod(int fd, mode_t mode) {
  static const auto next = real<int (*)(int, mode_t)>("fchmod");
  const counted_call counted("fchmod");
  return next(fd, mode);
}

int fchown(int fd, uid_t owner, gid_t group) {
  static const auto next = real<int (*)(int, uid_t, gid_t)>("fchown");
  const counted_call counted("fchown");
  return next(fd, owner, group);
}

ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
  static const auto next = real<ssize_t (*)(int, const char*, void*, size_t)>("fgetxattr");
  const counted_call counted("fgetxattr");
  return next(fd, name, value, size);
}

ssize_t flistxattr(int fd, char* list, size_t size) {
  static const auto next = real<ssize_t (*)(int, char*, size_t)>("flistxattr");
  const counted_call counted("flistxattr");
  if (strike(plan().listxattr)) return fail(plan().listxattr.error);
  return next(fd, list, size);
}

int fremovexattr(int fd, const char* name) {
  static const auto next = real<int (*)(int, const char*)>("fremovexattr");
  const counted_call counted("fremovexattr");
  if (strike(plan().removexattr)) return fail(plan().removexattr.error);
  return next(fd, name);
}

}  // extern "C"
