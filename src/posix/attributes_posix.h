// The new file carries exactly the old one's owner, group, mode, set-id
// bits, ACLs and extended attributes, or the file is refused.
#ifndef EOLCONV_ATTRIBUTES_POSIX_H_
#define EOLCONV_ATTRIBUTES_POSIX_H_

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "file/file_result.h"

// Makes a fresh copy, made with mode 0600, this process's alone before any
// text goes into it: no access ACL, whatever the directory's default ACL
// gave it.
int make_private(int copy_fd);

// Gives the copy the old file's owner and group. Once it is done, the old
// file's owner may open the copy; the mode comes after it, since a change of
// owner clears the set-id bits.
// `copy` is how the copy stands now.
step_outcome keep_owner(int copy_fd, const struct stat& copy, const struct stat& old_file,
                        const std::string& file_name);

// Every extended attribute of the file open as `fd` that this process can
// read: ACLs, security labels, user.* (and trusted.* for root), in the
// order the system lists them. ENODATA: they kept changing while read.
using extended_attributes = std::vector<std::pair<std::string, std::string>>;
int read_extended_attributes(int fd, extended_attributes& attributes);

// Gives the copy the old file's mode and extended attributes; after its data
// and its owner, since a write by anyone but root and a change of owner
// clear the set-id bits.
step_outcome keep_attributes(int copy_fd, const struct stat& old_file,
                             const extended_attributes& attributes, const std::string& file_name);

// Whether the file open as `fd` still has the mode, owner, group and
// extended attributes it had when it was read.
bool same_attributes(int fd, const struct stat& as_read, const extended_attributes& read);

#endif  // EOLCONV_ATTRIBUTES_POSIX_H_
