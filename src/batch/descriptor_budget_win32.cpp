// How many files a run may hold in flight on Windows.
#include <cerrno>

#include "batch/descriptor_budget.h"

// Windows has no small limit on open handles to live with; the C library's
// table of descriptors is the one bound, far above what a run holds. But
// while this run holds a file put in place, no other program may read it
// (the copy shares nothing but deletion) or, without POSIX semantics,
// replace it: each is flushed and let go right after its rename, one
// awaiting its flush while the one before is closed.
descriptor_budget descriptors_that_fit() { return {most_copies_in_flight, 2}; }

bool short_of_what_the_run_holds(const file_result& result) {
  return result.outcome == file_result::failed &&
         (result.error_number == EMFILE || result.error_number == ENOMEM ||
          result.error_number == ENOSPC);
}
