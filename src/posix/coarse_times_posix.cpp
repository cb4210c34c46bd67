#include "posix/coarse_times_posix.h"

#include <algorithm>
#include <ctime>
#include <thread>

#include "posix/system_posix.h"

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

nanoseconds since_epoch(const struct timespec& time) {
  return seconds(time.tv_sec) + nanoseconds(time.tv_nsec);
}

// The system stamps a file from a clock that runs behind the one a program
// reads by up to a tick of its timer (a few milliseconds).
constexpr nanoseconds stamp_lag = std::chrono::milliseconds(20);

}  // namespace

nanoseconds times_alike_for(const struct stat& status) {
  const struct timespec& modified = modified_at(status);
  const struct timespec& changed = changed_at(status);
  // A file system that stamps fractions of a second tells any later write.
  if (modified.tv_nsec != 0 || changed.tv_nsec != 0) return nanoseconds(0);
  // Whole seconds, or even ones: an odd second cannot be FAT's.
  const seconds granularity((modified.tv_sec % 2 == 0 && changed.tv_sec % 2 == 0) ? 2 : 1);
  const nanoseconds last_stamp = std::max(since_epoch(modified), since_epoch(changed));
  struct timespec now_time;
  if (clock_gettime(CLOCK_REALTIME, &now_time) != 0) return granularity + stamp_lag;
  const nanoseconds left = last_stamp + granularity + stamp_lag - since_epoch(now_time);
  // A stamp ahead of this clock (another host's, on a network file system)
  // is waited out for no longer than one granularity.
  return std::clamp(left, nanoseconds(0), nanoseconds(granularity + stamp_lag));
}

void wait_until_times_tell(const struct stat& status) {
  if (const nanoseconds left = times_alike_for(status); left > nanoseconds(0))
    std::this_thread::sleep_for(left);
}
