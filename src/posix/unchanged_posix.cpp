/*
 * Compares a fresh status, taken by descriptor or by name, with an earlier one, and turns to the
 * properties or the bytes themselves where a status cannot decide. change_since and
 * holds_unwritten share the size and modification time test; only the latter also asks for the
 * same identity.
 */
#include "posix/unchanged_posix.h"

#include <fcntl.h>

#include "posix/descriptor_posix.h"
#include "rule/stream.h"
#include "rule/text_compare.h"
#include "posix/system_posix.h"

namespace {

bool same_size_and_modification(const struct stat& now, const struct stat& before) {
  return now.st_size == before.st_size && same_time(modified_at(now), modified_at(before));
}

}  // namespace

bool carries(int fd, const kept_properties& kept) {
  return same_attributes(fd, kept.status, kept.attributes) && same_inode_flags(fd, kept.flags);
}

change change_since(int fd, const struct stat& before, const kept_properties* kept) {
  struct stat now;
  // A failed fstat counts as written, so a file that cannot be examined never passes for
  // unchanged.
  if (fstat(fd, &now) != 0 || !same_size_and_modification(now, before)) return change::written;
  if (same_time(changed_at(now), changed_at(before))) return change::none;
  if (kept == nullptr) return change::written;
  return carries(fd, *kept) ? change::none : change::properties;
}

bool same_unwritten_file(const struct stat& now, const struct stat& before) {
  return same_file(now, before) && same_size_and_modification(now, before);
}

bool holds_unwritten(int directory, const char* name, const struct stat& before) {
  struct stat named;
  // A missing name gives false; a symbolic link is examined itself, not followed.
  return fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_unwritten_file(named, before);
}

// O_NONBLOCK keeps the open from waiting for a writer if the name now holds a FIFO.
bool holds_same_bytes(int directory, const char* name, int fd) {
  // Both read to their ends: the descriptor's own status may be out of
  // reach where its name is known only by number (see names_file).
  const unique_fd named(openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  bool same = false;
  return named.valid() && same_bytes(named.get(), fd, same).side == stream_error::none && same;
}
