// Read leases on the files being converted.
#include "posix/lease_posix.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>

#include "posix/system_posix.h"

#if defined(EOLCONV_LEASES)

namespace {

// A break is answered in the signal handler at once, so that the other
// program's open waits for nothing; the conversion then finds the lease gone
// before its rename, and leaves the file to the writer.
int lease_signal() { return SIGRTMIN + 1; }

// The file whose replacement is being decided: its lease is kept through
// the few system calls of the decision.
volatile sig_atomic_t deciding_fd = -1;

extern "C" void give_up_lease(int, siginfo_t* info, void*) {
  if (info->si_fd == deciding_fd) return;
  const int saved = errno;
  fcntl(info->si_fd, F_SETLEASE, F_UNLCK);
  errno = saved;
}

}  // namespace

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

bool lease_unbroken(int fd) { return fcntl(fd, F_GETLEASE) == F_RDLCK; }

lease_held_while_deciding::lease_held_while_deciding(int fd, bool leased) : fd_(leased ? fd : -1) {
  if (fd_ >= 0) deciding_fd = fd_;
}

void lease_held_while_deciding::decided() {
  if (fd_ < 0) return;
  deciding_fd = -1;
  fcntl(fd_, F_SETLEASE, F_UNLCK);
  fd_ = -1;
}

#else  // no leases here: every file is judged by its size and times

int take_read_lease(int) { return ENOSYS; }

bool lease_unbroken(int) { return false; }

lease_held_while_deciding::lease_held_while_deciding(int, bool) : fd_(-1) {}

void lease_held_while_deciding::decided() { fd_ = -1; }

#endif
