// The numbers a run is tuned by, each with why it is what it is: every
// platform's units take them from here.
#ifndef EOLCONV_TUNING_H_
#define EOLCONV_TUNING_H_

#include <chrono>
#include <cstddef>

namespace tuning {

// Tries at a fresh random name of the temporary form: only a directory full
// of names of that form (its own, or planted) runs out.
inline constexpr int name_attempts = 100;

// Rounds of one replacement: each either settles it or finds another run's
// result in the name, which then stands in for the file read; that happens
// only as often as other runs finish meanwhile, and a name that keeps
// changing beyond that is refused. The same bound holds for giving back
// what an exchange took out.
inline constexpr int replacement_rounds = 16;

// Copies up to this size are made durable together, by one sync of their
// file system: small enough that such a sync takes milliseconds, so that a
// slow one tells of other programs' unwritten data.
inline constexpr std::size_t small_copy_bytes = 256 * 1024;

// A sync of small copies together that takes longer than this waited on
// other programs' data, which every later one would wait for too: each
// later copy is synced alone.
inline constexpr std::chrono::milliseconds slow_group_sync{200};

// Above this soft limit on open files, the descriptors in use are not
// counted: the most copies in flight fit with room to spare.
inline constexpr long counted_open_files_limit = 1024;

// Another program's lock on a directory is waited for this long in all,
// over a whole run, in pauses that grow from the first to the longest.
inline constexpr std::chrono::seconds most_lock_wait{2};
inline constexpr std::chrono::microseconds first_lock_pause{200};
inline constexpr std::chrono::milliseconds longest_lock_pause{50};

// Another program's brief hold on a file (a virus scanner, an indexer, a
// backup program, another run) is tried again this often, each pause this
// much longer than the one before: 2.25 s in all.
inline constexpr unsigned hold_tries = 10;
inline constexpr unsigned hold_pause_step_ms = 50;

}  // namespace tuning

#endif  // EOLCONV_TUNING_H_
