// Whether a file is still as this run read it, or a copy still as this run
// wrote it: the one rule asked at every point where the run acts on a name
// (the last look before an exchange or a rename, the look after it, the
// look before a name is removed). A write moves a file's size or its
// modification time; anything else a run keeps (mode, owner, group, ACL,
// extended attributes, inode flags) moves its change time, and so does a
// rename or a new link, this run's own among them: where the change time
// moved, what it points at is compared itself.
#ifndef EOLCONV_UNCHANGED_POSIX_H_
#define EOLCONV_UNCHANGED_POSIX_H_

#include <sys/stat.h>

#include "posix/attributes_posix.h"
#include "posix/inode_flags_posix.h"

// Everything a run keeps of the file it read besides its text.
struct kept_properties {
  const struct stat& status;  // mode, owner, group
  const extended_attributes& attributes;
  const inode_flags& flags;
};

// Whether the file open as `fd` carries `kept`. Another run's result carries
// them all; a file that differs in any is another program's work.
bool carries(int fd, const kept_properties& kept);

enum class change { none, written, properties };

// How the file open as `fd` stands against `before`, its status when it was
// last looked at. With `kept`, a change time moved is judged by the
// properties themselves (a rename moved it, or a change of mode put back);
// without, any move of it is a change, since only the change time tells of a
// write whose modification time was set back.
change change_since(int fd, const struct stat& before, const kept_properties* kept);

// Whether `now` is the file whose status was `before`, written no more since.
bool same_unwritten_file(const struct stat& now, const struct stat& before);

// Whether the name `name` in `directory` holds the file whose status was
// `before`, written no more since: its identity, size and modification time.
// What a name holds is looked at right before the name is removed or taken.
bool holds_unwritten(int directory, const char* name, const struct stat& before);

// Whether the name `name` in `directory` holds the very bytes of the file
// open as `fd`: where a name is known only by the number it shows (FUSE
// without stable inode numbers), another file put under it on the store
// behind, with the same size and times, is told apart by its text alone.
bool holds_same_bytes(int directory, const char* name, int fd);

#endif  // EOLCONV_UNCHANGED_POSIX_H_
