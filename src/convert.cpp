// The line-end rule, and the copy of one descriptor into another through it.
#include "convert.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace {

constexpr unsigned char CR = 0x0D;
constexpr unsigned char LF = 0x0A;

// Large enough that the system calls cost little next to the copy itself.
constexpr std::size_t block_size = 256 * 1024;

// Writes all of `data`, going on after short writes.
int write_all(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (written == 0) return EIO;  // no progress and no reason: never loop
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

}  // namespace

std::size_t convert_buffer(const unsigned char* in, std::size_t size,
                           unsigned char* out, bool unix_to_dos) {
  // Each byte is stored unconditionally and the output position moves on only
  // when the byte is kept: no branch depends on the data.
  std::size_t kept = 0;
  if (unix_to_dos) {
    for (std::size_t i = 0; i < size; ++i) {
      const unsigned char c = in[i];
      out[kept] = c;
      kept += c != CR;
      out[kept] = CR;
      kept += c == LF;
    }
  } else {
    for (std::size_t i = 0; i < size; ++i) {
      const unsigned char c = in[i];
      out[kept] = c;
      kept += c != CR;
    }
  }
  return kept;
}

stream_error convert_stream(int in, int out, bool unix_to_dos) {
  posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);  // a hint: failure is harmless
  const auto input = std::make_unique_for_overwrite<unsigned char[]>(block_size);
  const auto output =
      std::make_unique_for_overwrite<unsigned char[]>(2 * block_size);
  for (;;) {
    const ssize_t got = read(in, input.get(), block_size);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {stream_error::reading, errno};
    }
    if (got == 0) return {};
    const std::size_t size = convert_buffer(
        input.get(), static_cast<std::size_t>(got), output.get(), unix_to_dos);
    if (const int error = write_all(out, output.get(), size); error != 0)
      return {stream_error::writing, error};
  }
}

namespace {
constexpr std::string_view temporary_suffix = ".eolconv-tmp";
constexpr std::size_t longest_name = 255;  // NAME_MAX on the file systems in use
}  // namespace

std::string temporary_name(std::string_view base, std::string_view unique) {
  // Hidden, and led by the file's own name so that a copy left behind by a
  // crash tells which file it belonged to; the base is cut short so that the
  // whole name still fits in one directory entry.
  const std::size_t room =
      longest_name - 2 - unique.size() - temporary_suffix.size();
  std::string name = ".";
  name += base.substr(0, room);
  name += '.';
  name += unique;
  name += temporary_suffix;
  return name;
}

bool is_temporary_name(std::string_view name) {
  return name.size() > temporary_suffix.size() && name.front() == '.' &&
         name.ends_with(temporary_suffix);
}
