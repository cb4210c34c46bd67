// One file in flight on POSIX systems, in three parts each filled once:
// the file as it was opened (open_for_conversion), what its copy must carry
// of it besides the text (each read at the last moment before the copy is
// given it), and the copy with what puts that in place (write_copy, then
// commit_copy's decision). The steps in convert.h share it; each unit keeps
// its own promise about it.
#ifndef EOLCONV_REPLACEMENT_POSIX_H_
#define EOLCONV_REPLACEMENT_POSIX_H_

#include <sys/stat.h>

#include <string>
#include <utility>

#include "posix/attributes_posix.h"
#include "posix/descriptor_posix.h"
#include "posix/inode_flags_posix.h"
#include "posix/placement_posix.h"
#include "search/search_directory_posix.h"
#include "posix/temporary_copy_posix.h"

// The file as it was opened, and its directory: fixed from then on.
struct opened_file {
  opened_file(std::string name, std::string base_name, int directory_fd, int input_fd)
      : file_name(std::move(name)),
        base(std::move(base_name)),
        directory(directory_fd),
        in(input_fd) {}

  std::string file_name;  // as the lines name it
  std::string base;       // its name in its directory
  unique_fd directory;
  bool directory_path_only = false;  // opened with O_PATH: not readable
  // Which directory it is, so that files of one directory share its syncs.
  directory_identity directory_id{};
  bool directory_known = false;
  unique_fd in;
  // How it stood when it was opened: told of any writer by the lease where
  // there is one, else by its size and times.
  bool leased = false;
  int lease_error = 0;  // how taking the read lease went
  struct stat as_read {};
};

// What the copy must carry of the file besides its text.
struct carried_properties {
  inode_flags flags;               // read when the run asks whether it may replace the file
  extended_attributes attributes;  // read once the copy's text is in
};

struct replacement {
  replacement(std::string name, std::string base_name, int directory_fd, int input_fd)
      : read(std::move(name), std::move(base_name), directory_fd, input_fd),
        copy(directory_fd, read.base,
             read.file_name.substr(0, read.file_name.size() - read.base.size())),
        place(copy) {}

  opened_file read;
  carried_properties kept;
  // The copy once its attributes were set: nobody else may change it after.
  struct stat copy_as_made {};
  bool in_place = false;  // commit_copy's decision: the copy holds the file's name
  // Declared last: removed while its directory is open.
  temporary_file copy;
  placement place;  // gone before the copy it puts in place
};

#endif  // EOLCONV_REPLACEMENT_POSIX_H_
