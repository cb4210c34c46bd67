// The new file carries exactly the old one's owner, group, mode, set-id
// bits, ACLs and extended attributes, or the file is refused; and a file
// that the system protects from change is refused before anything is made.
#ifndef EOLCONV_ATTRIBUTES_POSIX_H_
#define EOLCONV_ATTRIBUTES_POSIX_H_

#include <sys/stat.h>

#include <string>

#include "convert.h"

// Gives the copy the old file's owner and group.
file_result keep_owner(int copy_fd, const struct stat& old_file,
                       const std::string& file_name);

// Gives the copy the old file's mode and extended attributes; after its
// data, since a write by anyone but root clears the set-id bits.
file_result keep_attributes(int old_fd, int copy_fd, const struct stat& old_file,
                            const std::string& file_name);

// Why the file (`fd`) or its directory may not be changed by anyone, or
// nothing. File systems without such flags have none.
const char* protected_by_flags(int fd, int directory);

#endif  // EOLCONV_ATTRIBUTES_POSIX_H_
