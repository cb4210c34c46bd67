// Nobody can make a run wait for long for a directory's lock: any user who
// may open a directory may hold its lock as long as they like, or take it
// back the moment it is let go, so it is tried without blocking, again and
// again, and then given up as `busy`; a run waits for such locks about two
// seconds in all, whatever the number of directories and files, and once
// that is spent a lock is tried once only.
#ifndef EOLCONV_BOUNDED_FLOCK_POSIX_H_
#define EOLCONV_BOUNDED_FLOCK_POSIX_H_

#include "posix/descriptor_posix.h"

// A shared or exclusive flock on a directory, held for the life of the
// object where it could be had. Where the file system or the descriptor has
// no locks it is neither held nor busy.
class bounded_flock {
 public:
  bounded_flock(int fd, int operation);
  bool held() const { return lock_.held(); }
  bool busy() const { return busy_; }

 private:
  flock_guard lock_;
  bool busy_ = false;
};

#endif  // EOLCONV_BOUNDED_FLOCK_POSIX_H_
