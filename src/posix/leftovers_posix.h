// A copy's owner is known by its lock, which dies with its process: what a
// run that is gone left behind is removed, and a living run's copy never is;
// nor is a file under a temporary name whose text exists nowhere else.
#ifndef EOLCONV_LEFTOVERS_POSIX_H_
#define EOLCONV_LEFTOVERS_POSIX_H_

#include <sys/stat.h>

#include <string>
#include <vector>

// Whether a file of the temporary form is owned as a copy of a file owned
// by `file_owner` would be: a regular file of the user who runs this or of
// the file's owner, whose the copy becomes. Any other, another user's say,
// is not this program's to read, keep, remove or speak of.
bool owned_like_a_copy(const struct stat& candidate, uid_t file_owner);

// Removes those of `copies` (names of the temporary form in `directory`)
// that no living run owns and whose text, apart from CRs, is that of the
// file open as `file` or the start of it: a conversion of it, whole or cut
// short, or the file itself as a run left it there. Returns the name of one
// it left because it holds other text (a save that a killed run's exchange
// put there, say), or nothing. Names of another owner than the run's or the
// file's, or longer than twice the file, are not looked at; where the file's
// name is `name_cut_short` in temporary names, a copy of other text may be
// another file's, and is passed over.
std::string remove_abandoned_copies(int directory, const std::vector<std::string>& copies, int file,
                                    bool name_cut_short);

// Marks the copy open as `fd` as this run's own until it is closed.
void lock_own_copy(int fd);

#endif  // EOLCONV_LEFTOVERS_POSIX_H_
