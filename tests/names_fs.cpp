// Test-only: a FUSE file system over a directory, numbered as libfuse
// numbers files by default (without `use_ino`): each name is a node of its
// own, so two names of one file show two inode numbers, and a number
// follows a name through a rename. It exchanges nothing (RENAME_EXCHANGE
// is refused, as by most FUSE file systems).
//   names_fs DIRECTORY MOUNTPOINT
// Runs in the foreground on one thread; unmount the mount point to end it.
#define FUSE_USE_VERSION 31
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

std::string backing;

std::string at(const char* path) { return backing + path; }

int result(int value) { return value < 0 ? -errno : value; }

int get_attributes(const char* path, struct stat* status, fuse_file_info* file) {
  return result(file != nullptr ? fstat(static_cast<int>(file->fh), status)
                                : lstat(at(path).c_str(), status));
}

int read_directory(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                   fuse_readdir_flags) {
  DIR* directory = opendir(at(path).c_str());
  if (directory == nullptr) return -errno;
  while (const dirent* entry = readdir(directory))
    fill(buffer, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  closedir(directory);
  return 0;
}

int open_file(const char* path, fuse_file_info* file) {
  const int fd = open(at(path).c_str(), file->flags);
  if (fd < 0) return -errno;
  file->fh = static_cast<unsigned>(fd);
  return 0;
}

int create_file(const char* path, mode_t mode, fuse_file_info* file) {
  const int fd = open(at(path).c_str(), file->flags, mode);
  if (fd < 0) return -errno;
  file->fh = static_cast<unsigned>(fd);
  return 0;
}

int read_file(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* file) {
  return result(static_cast<int>(pread(static_cast<int>(file->fh), buffer, size, offset)));
}

int write_file(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* file) {
  return result(static_cast<int>(pwrite(static_cast<int>(file->fh), buffer, size, offset)));
}

int sync_file(const char*, int, fuse_file_info* file) {
  return result(fsync(static_cast<int>(file->fh)));
}

int release_file(const char*, fuse_file_info* file) {
  close(static_cast<int>(file->fh));
  return 0;
}

int rename_file(const char* from, const char* to, unsigned flags) {
  if (flags != 0 && flags != RENAME_NOREPLACE) return -EINVAL;
  if (flags == RENAME_NOREPLACE && access(at(to).c_str(), F_OK) == 0) return -EEXIST;
  return result(rename(at(from).c_str(), at(to).c_str()));
}

int link_file(const char* from, const char* to) {
  return result(link(at(from).c_str(), at(to).c_str()));
}

int unlink_file(const char* path) { return result(unlink(at(path).c_str())); }

int change_mode(const char* path, mode_t mode, fuse_file_info* file) {
  return result(file != nullptr ? fchmod(static_cast<int>(file->fh), mode)
                                : chmod(at(path).c_str(), mode));
}

int change_owner(const char* path, uid_t owner, gid_t group, fuse_file_info* file) {
  return result(file != nullptr ? fchown(static_cast<int>(file->fh), owner, group)
                                : lchown(at(path).c_str(), owner, group));
}

int change_times(const char* path, const struct timespec times[2], fuse_file_info* file) {
  return result(file != nullptr
                    ? futimens(static_cast<int>(file->fh), times)
                    : utimensat(AT_FDCWD, at(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

int truncate_file(const char* path, off_t size, fuse_file_info* file) {
  return result(file != nullptr ? ftruncate(static_cast<int>(file->fh), size)
                                : truncate(at(path).c_str(), size));
}

int file_system_status(const char*, struct statvfs* status) {
  return result(statvfs(backing.c_str(), status));
}

// A name renamed over goes at once, not under a hidden name kept until its
// file is closed; nothing is cached, so every look reaches the node.
void* start(fuse_conn_info*, fuse_config* configuration) {
  configuration->hard_remove = 1;
  configuration->attr_timeout = 0;
  configuration->entry_timeout = 0;
  configuration->negative_timeout = 0;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  backing = argv[1];
  fuse_operations operations{};
  operations.getattr = get_attributes;
  operations.readdir = read_directory;
  operations.open = open_file;
  operations.create = create_file;
  operations.read = read_file;
  operations.write = write_file;
  operations.fsync = sync_file;
  operations.release = release_file;
  operations.rename = rename_file;
  operations.link = link_file;
  operations.unlink = unlink_file;
  operations.chmod = change_mode;
  operations.chown = change_owner;
  operations.utimens = change_times;
  operations.truncate = truncate_file;
  operations.statfs = file_system_status;
  operations.init = start;
  char foreground[] = "-f", one_thread[] = "-s";
  char* fuse_arguments[] = {argv[0], argv[2], foreground, one_thread, nullptr};
  return fuse_main(4, fuse_arguments, &operations, nullptr);
}
