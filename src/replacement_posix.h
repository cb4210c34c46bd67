// One file in flight on POSIX systems: the file read, how it stood when it
// was opened, its directory, and its copy with what puts that in place. The
// steps in convert.h share it; each unit keeps its own promise about it.
#ifndef EOLCONV_REPLACEMENT_POSIX_H_
#define EOLCONV_REPLACEMENT_POSIX_H_

#include <sys/stat.h>

#include <string>
#include <utility>

#include "attributes_posix.h"
#include "descriptor_posix.h"
#include "search_directory_posix.h"
#include "inode_flags_posix.h"
#include "placement_posix.h"
#include "temporary_copy_posix.h"

struct replacement {
  replacement(std::string name, std::string base_name, int directory_fd, int input_fd)
      : file_name(std::move(name)),
        base(std::move(base_name)),
        directory(directory_fd),
        in(input_fd),
        copy(directory_fd, base, file_name.substr(0, file_name.size() - base.size())),
        place(copy) {}

  std::string file_name;
  std::string base;
  unique_fd directory;
  unique_fd in;
  // How the file stood when it was opened: told of any writer by the lease
  // where there is one, else by its size and times.
  bool leased = false;
  int lease_error = 0;  // how taking the read lease went
  struct stat as_read {};
  extended_attributes attributes_as_read;
  inode_flags flags_as_read;
  bool directory_path_only = false;  // opened with O_PATH: not readable
  // Which directory it is, so that files of one directory share its syncs.
  directory_identity directory_id{};
  bool directory_known = false;
  // The copy once its attributes were set: nobody else may change it after.
  struct stat copy_as_made {};
  bool in_place = false;  // the copy holds the file's name
  // Declared last: removed while its directory is open.
  temporary_file copy;
  placement place;  // gone before the copy it puts in place
};

#endif  // EOLCONV_REPLACEMENT_POSIX_H_
