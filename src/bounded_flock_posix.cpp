/*
 * Takes a flock without blocking in the call, retrying with growing pauses for about two seconds.
 * A file whose lock outlasted one such wait is remembered process-wide, and later attempts on it
 * get a single try.
 */
#include "bounded_flock_posix.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace {

using file_identity = std::pair<dev_t, ino_t>;

// The directories whose lock someone held through a whole wait in this run.
std::mutex held_up_mutex;
std::set<file_identity> held_up;

bool identify(int fd, file_identity& identity) {
  struct stat status;
  if (fstat(fd, &status) != 0) return false;
  // Device and inode match across separate descriptors of one directory.
  identity = {status.st_dev, status.st_ino};
  return true;
}

bool waited_for_before(int fd) {
  file_identity identity;
  if (!identify(fd, identity)) return false;
  const std::lock_guard<std::mutex> lock(held_up_mutex);
  return held_up.count(identity) != 0;
}

void remember_waiting_for(int fd) {
  file_identity identity;
  if (!identify(fd, identity)) return;
  const std::lock_guard<std::mutex> lock(held_up_mutex);
  held_up.insert(identity);
}

}  // namespace

bounded_flock::bounded_flock(int fd, int operation) {
  using namespace std::chrono;
  if (flock(fd, operation | LOCK_NB) == 0) {
    fd_ = fd;
    return;
  }
  // Any other error sets neither fd_ nor busy_, so callers can tell it from a lock held elsewhere.
  if (errno != EWOULDBLOCK && errno != EINTR) return;
  if (waited_for_before(fd)) {
    busy_ = true;
    return;
  }
  const auto give_up_at = steady_clock::now() + seconds(2);
  auto pause = microseconds(200);
  for (;;) {
    std::this_thread::sleep_for(pause);
    // Pauses run 200, 400, 800 µs up to 25.6 ms, then stay at 50 ms.
    pause = std::min(pause * 2, duration_cast<microseconds>(milliseconds(50)));
    if (flock(fd, operation | LOCK_NB) == 0) {
      fd_ = fd;
      return;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return;
    if (steady_clock::now() >= give_up_at) {
      remember_waiting_for(fd);
      busy_ = true;
      return;
    }
  }
}

bounded_flock::~bounded_flock() {
  // The descriptor is only borrowed: its owner must keep it open until here.
  if (fd_ >= 0) flock(fd_, LOCK_UN);
}
