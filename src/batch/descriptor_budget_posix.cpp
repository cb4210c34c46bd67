// How many files a run may hold in flight, from what this process may still
// open: a low limit on open files slows a run down, never fails it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

#include "batch/descriptor_budget.h"
#include "batch/tuning.h"

namespace {

// How many descriptors this process holds: one listing of them where the
// system keeps one (Linux's /proc/self/fd), else one question per number
// below `most`.
int descriptors_open(int most) {
  if (DIR* listing = opendir("/proc/self/fd")) {
    int listed = 0;
    while (const dirent* entry = readdir(listing)) listed += entry->d_name[0] != '.';
    closedir(listing);
    return listed - 1;  // the listing's own
  }
  int open_now = 0;
  for (int fd = 0; fd < most; ++fd) open_now += fcntl(fd, F_GETFD) >= 0;
  return open_now;
}

}  // namespace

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
      limit.rlim_cur > static_cast<rlim_t>(tuning::counted_open_files_limit))
    return {most_copies_in_flight, most_awaiting_directory_sync};
  const int most = static_cast<int>(limit.rlim_cur);
  const int open_now = descriptors_open(most);
  const int spare = most - open_now - besides;
  const int copies = std::clamp(spare / (per_copy + per_file_in_place), 1, most_copies_in_flight);
  const int in_place =
      std::clamp((spare - copies * per_copy) / per_file_in_place, 1, most_awaiting_directory_sync);
  return {static_cast<std::size_t>(copies), static_cast<std::size_t>(in_place)};
}

bool short_of_what_the_run_holds(const file_result& result) {
  if (result.outcome != file_result::failed) return false;
  switch (result.error_number) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOSPC:
    case EDQUOT:
      return true;
    default:
      return false;
  }
}
