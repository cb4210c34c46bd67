// The directory a search went through, held open by its descriptor: the
// files it yields are converted in that directory, whatever happens to its
// path meanwhile.
#ifndef EOLCONV_SEARCH_DIRECTORY_POSIX_H_
#define EOLCONV_SEARCH_DIRECTORY_POSIX_H_

#include <sys/types.h>

#include <optional>

struct directory_identity {
  dev_t device;
  ino_t inode;
  bool operator==(const directory_identity&) const = default;
};

struct search_directory {
  search_directory() = default;
  ~search_directory();
  search_directory(const search_directory&) = delete;
  search_directory& operator=(const search_directory&) = delete;
  int fd = -1;
  bool path_only = false;  // may be searched, not read (O_PATH)
  // Which directory it is, learned by the first file converted in it, so
  // that the others need not ask.
  mutable std::optional<directory_identity> identity;
};

#endif  // EOLCONV_SEARCH_DIRECTORY_POSIX_H_
