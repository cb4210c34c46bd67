// A copy's owner is known by its lock, which dies with its process: what a
// run that is gone left behind is removed, and a living run's copy never is.
#ifndef EOLCONV_LEFTOVERS_POSIX_H_
#define EOLCONV_LEFTOVERS_POSIX_H_

#include <string>
#include <vector>

// Removes those of `copies` (names of the temporary form in `directory`)
// that no living run owns.
void remove_abandoned_copies(int directory, const std::vector<std::string>& copies);

// Marks the copy open as `fd` as this run's own until it is closed.
void lock_own_copy(int fd);

#endif  // EOLCONV_LEFTOVERS_POSIX_H_
