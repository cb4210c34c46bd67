#include "posix/bounded_flock_posix.h"
#include "batch/tuning.h"

#include <sys/file.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

namespace {

using std::chrono::steady_clock;

// How long a whole run may wait for locks that others hold, in all: any
// user may hold a lock on every directory a run goes through, or take one
// back the moment it is let go, and neither may cost more than this.
constexpr steady_clock::duration most_waited = tuning::most_lock_wait;

// What this run has waited so far, in steady_clock ticks.
std::atomic<steady_clock::rep> waited{0};

bool try_lock(int fd, int operation, bool& gave_up) {
  if (flock(fd, operation | LOCK_NB) == 0) return true;
  gave_up = errno != EWOULDBLOCK && errno != EINTR;
  return false;
}

}  // namespace

bounded_flock::bounded_flock(int fd, int operation) {
  using namespace std::chrono;
  bool no_locks_here = false;
  if (try_lock(fd, operation, no_locks_here)) {
    lock_ = flock_guard::already_held(fd);
    return;
  }
  if (no_locks_here) return;
  const auto started = steady_clock::now();
  const auto left = most_waited - steady_clock::duration(waited.load());
  auto pause = tuning::first_lock_pause;
  while (steady_clock::now() - started < left) {
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, duration_cast<microseconds>(tuning::longest_lock_pause));
    if (try_lock(fd, operation, no_locks_here)) {
      lock_ = flock_guard::already_held(fd);
      break;
    }
    if (no_locks_here) break;
  }
  waited += (steady_clock::now() - started).count();
  busy_ = !held() && !no_locks_here;
}
