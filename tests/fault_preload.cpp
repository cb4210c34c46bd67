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
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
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
  int signal = 0;  // in place of the error
  bool skip = false;  // succeeds without doing anything
  int only_call = 0;  // 0: every call
  int calls = 0;
  std::string target;  // empty: any file
};

struct fault_plan {
  fault write, read, fsync, syncfs, close, rename, tmpfile, flock, open, setxattr, link,
      unlink;
};

int error_named(const std::string& name) {
  static const struct {
    const char* name;
    int value;
  } known[] = {{"ENOSPC", ENOSPC}, {"EIO", EIO}, {"EXDEV", EXDEV},
               {"EOPNOTSUPP", EOPNOTSUPP}, {"EDQUOT", EDQUOT},
               {"ENOSYS", ENOSYS}, {"EMFILE", EMFILE}};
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
    if (call == "write") plan.write = f;
    else if (call == "read") plan.read = f;
    else if (call == "fsync") plan.fsync = f;
    else if (call == "syncfs") plan.syncfs = f;
    else if (call == "close") plan.close = f;
    else if (call == "rename") plan.rename = f;
    else if (call == "tmpfile") plan.tmpfile = f;
    else if (call == "flock") plan.flock = f;
    else if (call == "open") plan.open = f;
    else if (call == "setxattr") plan.setxattr = f;
    else if (call == "link") plan.link = f;
    else if (call == "unlink") plan.unlink = f;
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

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t size) {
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
  static const auto next = real<int (*)(int)>("fsync");
  fault& f = plan().fsync;
  if (fsync_target(fd, f.target) && strike(f)) return f.skip ? 0 : fail(f.error);
  return next(fd);
}

int syncfs(int fd) {
  static const auto next = real<int (*)(int)>("syncfs");
  if (strike(plan().syncfs)) return plan().syncfs.skip ? 0 : fail(plan().syncfs.error);
  return next(fd);
}

int close(int fd) {
  static const auto next = real<int (*)(int)>("close");
  const std::string& target = plan().close.target;
  const bool faulty =
      regular_file(fd) &&
      (target == "any" ? true : target == "old" ? old_file(fd) : open_for_writing(fd)) &&
      strike(plan().close);
  const int result = next(fd);
  return faulty ? fail(plan().close.error) : result;
}

int rename(const char* from, const char* to) {
  static const auto next = real<int (*)(const char*, const char*)>("rename");
  if (plan().rename.error != 0) return fail(plan().rename.error);
  return next(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static const auto next =
      real<int (*)(int, const char*, int, const char*)>("renameat");
  fault& f = plan().rename;
  if ((f.target.empty() || f.target == to) && strike(f)) return fail(f.error);
  return next(from_dir, from, to_dir, to);
}

// The replacement's exchange, and its plain rename where there is none.
int renameat2(int from_dir, const char* from, int to_dir, const char* to,
              unsigned flags) {
  static const auto next =
      real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  fault& f = plan().rename;
  if ((f.target.empty() || f.target == to) && strike(f)) return fail(f.error);
  return next(from_dir, from, to_dir, to, flags);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  static const auto next =
      real<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr");
  if (strike(plan().setxattr)) return fail(plan().setxattr.error);
  return next(fd, name, value, size, flags);
}

int flock(int fd, int operation) {
  static const auto next = real<int (*)(int, int)>("flock");
  fault& f = plan().flock;
  struct stat st;
  const bool target = f.target == "dir" ? fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)
                                         : regular_file(fd);
  if (target && strike(f)) return fail(f.error);
  return next(fd, operation);
}

// Whether a linkat names something other than a copy being written, which
// is always linked through its descriptor (itself, or through /proc).
bool links_other_than_a_copy(int from_dir, const char* from, int flags) {
  int fd = -1;
  if ((flags & AT_EMPTY_PATH) != 0) fd = from_dir;
  else if (std::sscanf(from, "/proc/self/fd/%d", &fd) != 1) return true;
  return !open_for_writing(fd);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  static const auto next = real<int (*)(int, const char*, int, const char*, int)>("linkat");
  fault& f = plan().link;
  if ((f.target.empty() || links_other_than_a_copy(from_dir, from, flags)) && strike(f))
    return fail(f.error);
  return next(from_dir, from, to_dir, to, flags);
}

int unlinkat(int dir, const char* path, int flags) {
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
  if ((flags & O_TMPFILE) == O_TMPFILE && plan().tmpfile.error != 0)
    return fail(plan().tmpfile.error);
  fault& f = plan().open;
  if ((flags & (O_CREAT | O_TMPFILE)) == 0 && (f.target.empty() || f.target == path) &&
      strike(f))
    return fail(f.error);
  return next(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...)
    __attribute__((alias("openat")));

}  // extern "C"
