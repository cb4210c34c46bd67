// A listing of a directory through a descriptor of its own, so that the
// descriptor it was opened from stays open for the conversions. The two
// share one offset in the directory: each listing starts from its first
// entry, wherever the one before ended.
#ifndef EOLCONV_DIRECTORY_STREAM_POSIX_H_
#define EOLCONV_DIRECTORY_STREAM_POSIX_H_

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

class directory_stream {
 public:
  explicit directory_stream(int fd) {
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    dir_ = own < 0 ? nullptr : fdopendir(own);
    if (own >= 0 && dir_ == nullptr) close(own);
    if (dir_ != nullptr) rewinddir(dir_);
  }
  ~directory_stream() {
    if (dir_ != nullptr) closedir(dir_);
  }
  directory_stream(const directory_stream&) = delete;
  directory_stream& operator=(const directory_stream&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_ = nullptr;
};

#endif  // EOLCONV_DIRECTORY_STREAM_POSIX_H_
