// Test-only: a disk with a volatile write cache, as a file that a loop
// device can stand on. A small FUSE file system holds one file, `disk`,
// whose bytes live in an image file, and appends every write, every flush
// (the loop driver's fsync of its backing file) and every discard to a log,
// in the order they arrive: from that log tests/crash-cache makes what such
// a disk may hold after a power cut. A write to the second file, `mark`,
// puts its text in the log as a mark (the moment a program ended, say).
//   disk_recorder IMAGE LOG MOUNTPOINT
// Runs in the foreground on one thread, so the log's order is the order of
// arrival; unmount the mount point to end it.
#define FUSE_USE_VERSION 31
#include <fcntl.h>
#include <fuse.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "disk_log.h"

namespace {

int image_fd = -1;
int log_fd = -1;

bool append_record(char kind, std::uint64_t offset, std::uint64_t length, const void* data) {
  disk_record record{kind, offset, length};
  std::vector<char> bytes(sizeof record + (data != nullptr ? length : 0));
  std::memcpy(bytes.data(), &record, sizeof record);
  if (data != nullptr) std::memcpy(bytes.data() + sizeof record, data, length);
  return write(log_fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

int recorder_getattr(const char* path, struct stat* status, fuse_file_info*) {
  std::memset(status, 0, sizeof *status);
  if (std::strcmp(path, "/") == 0) {
    status->st_mode = S_IFDIR | 0755;
    status->st_nlink = 2;
    return 0;
  }
  if (std::strcmp(path, "/disk") == 0) {
    struct stat image;
    if (fstat(image_fd, &image) != 0) return -errno;
    status->st_mode = S_IFREG | 0600;
    status->st_nlink = 1;
    status->st_size = image.st_size;
    return 0;
  }
  if (std::strcmp(path, "/mark") == 0) {
    status->st_mode = S_IFREG | 0600;
    status->st_nlink = 1;
    return 0;
  }
  return -ENOENT;
}

int recorder_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                     fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  for (const char* name : {".", "..", "disk", "mark"})
    fill(buffer, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int recorder_open(const char* path, fuse_file_info* info) {
  if (std::strcmp(path, "/disk") != 0 && std::strcmp(path, "/mark") != 0) return -ENOENT;
  // Every write reaches this program as it is made, none waits in a cache
  // of the kernel's: the disk's cache is what the log models.
  info->direct_io = 1;
  return 0;
}

int recorder_truncate(const char*, off_t, fuse_file_info*) { return 0; }

int recorder_read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info*) {
  if (std::strcmp(path, "/disk") != 0) return 0;
  const ssize_t got = pread(image_fd, buffer, size, offset);
  return got < 0 ? -errno : static_cast<int>(got);
}

int recorder_write(const char* path, const char* data, size_t size, off_t offset, fuse_file_info*) {
  if (std::strcmp(path, "/mark") == 0)
    return append_record('M', 0, size, data) ? static_cast<int>(size) : -EIO;
  if (pwrite(image_fd, data, size, offset) != static_cast<ssize_t>(size)) return -EIO;
  return append_record('W', static_cast<std::uint64_t>(offset), size, data) ? static_cast<int>(size)
                                                                            : -EIO;
}

int recorder_fsync(const char* path, int, fuse_file_info*) {
  if (std::strcmp(path, "/disk") != 0) return 0;
  return append_record('F', 0, 0, nullptr) ? 0 : -EIO;
}

int recorder_fallocate(const char* path, int mode, off_t offset, off_t length, fuse_file_info*) {
  if (std::strcmp(path, "/disk") != 0) return -EOPNOTSUPP;
  if ((mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) == 0) return -EOPNOTSUPP;
  if (fallocate(image_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) != 0)
    return -errno;
  // A discard may be dropped by the disk; zeros written on purpose may not.
  const char kind = (mode & FALLOC_FL_PUNCH_HOLE) != 0 ? 'D' : 'Z';
  return append_record(kind, static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length),
                       nullptr)
             ? 0
             : -EIO;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: disk_recorder IMAGE LOG MOUNTPOINT\n");
    return 2;
  }
  image_fd = open(argv[1], O_RDWR | O_CLOEXEC);
  log_fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (image_fd < 0 || log_fd < 0) {
    std::perror("disk_recorder");
    return 1;
  }
  fuse_operations operations{};
  operations.getattr = recorder_getattr;
  operations.readdir = recorder_readdir;
  operations.open = recorder_open;
  operations.truncate = recorder_truncate;
  operations.read = recorder_read;
  operations.write = recorder_write;
  operations.fsync = recorder_fsync;
  operations.fallocate = recorder_fallocate;
  std::string program = argv[0];
  std::string mountpoint = argv[3];
  std::string foreground = "-f", single = "-s";
  char* fuse_argv[] = {program.data(), foreground.data(), single.data(), mountpoint.data(),
                       nullptr};
  return fuse_main(4, fuse_argv, &operations, nullptr);
}
