// How many files a run may hold in flight within what this process may
// still open.
#ifndef EOLCONV_DESCRIPTOR_BUDGET_H_
#define EOLCONV_DESCRIPTOR_BUDGET_H_

#include <cstddef>

#include "file/file_result.h"

// The most prepared copies a run may hold at once, and the most files put
// in place whose renames are not synced yet.
constexpr int most_copies_in_flight = 64;
constexpr int most_awaiting_directory_sync = 128;

// How many of each fit with room to spare in what this process may still
// open: at least one of each, at most the numbers above.
struct descriptor_budget {
  std::size_t copies_in_flight;
  std::size_t awaiting_directory_sync;
};
descriptor_budget descriptors_that_fit();

// True for a failure that what the run itself holds may have caused rather
// than the file: descriptors, memory, and the space, inodes or quota that
// copies in flight and old files not yet let go take. It may go away once
// the files in flight are settled, as it would for a run of that file alone.
bool short_of_what_the_run_holds(const file_result& result);

#endif  // EOLCONV_DESCRIPTOR_BUDGET_H_
