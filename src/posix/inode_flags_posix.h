// A file's inode flags (chattr) that its owner may set are kept: a file
// marked not to be dumped stays out of backups, one marked for no access
// times or no copy-on-write keeps that, and a copy does not pick up such a
// flag from its directory that the file did not have. Where the new file
// cannot have them the file is refused. A file or directory that nobody may
// change (immutable, append-only) is refused before anything is made.
#ifndef EOLCONV_INODE_FLAGS_POSIX_H_
#define EOLCONV_INODE_FLAGS_POSIX_H_

#include <string>

#include "file/file_result.h"

// The flags of a file and of its directory; none on file systems without.
struct inode_flags {
  unsigned file = 0;
  unsigned directory = 0;
};
inode_flags read_inode_flags(int fd, int directory);

// Why the file or its directory may not be changed by anyone, or nothing.
const char* protected_by_flags(const inode_flags& flags);

// Gives the fresh copy, before any text is in it (a flag such as no
// copy-on-write takes only on an empty file), the file's flags of those an
// owner may set, and none of those it had not.
step_outcome keep_inode_flags(int copy_fd, const inode_flags& old_file,
                              const std::string& file_name);

// Whether the file open as `fd` still has the flags it had when read.
bool same_inode_flags(int fd, const inode_flags& as_read);

#endif  // EOLCONV_INODE_FLAGS_POSIX_H_
