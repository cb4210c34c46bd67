// The line-end rule, and the copy of one descriptor into another through it.
#include "convert.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

#if EOLCONV_X86
#include "convert_x86.h"
#endif

namespace {

constexpr unsigned char CR = 0x0D;
constexpr unsigned char LF = 0x0A;

// Large enough that the system calls cost little next to the copy itself.
constexpr std::size_t block_size = 256 * 1024;

// Starts writing the output to disk while the rest is still converted, so
// that the sync at the end has little left to wait for. Only a hint: where
// the system cannot do it, nothing changes but the speed.
class early_writeback {
 public:
  explicit early_writeback(int fd) : fd_(fd) {}
  void wrote(std::size_t size) {
#ifdef SYNC_FILE_RANGE_WRITE
    written_ += static_cast<off_t>(size);
    if (written_ - started_ < step) return;
    sync_file_range(fd_, started_, written_ - started_, SYNC_FILE_RANGE_WRITE);
    started_ = written_;
#else
    (void)fd_;
    (void)size;
#endif
  }

 private:
  static constexpr off_t step = 8 * 1024 * 1024;
  int fd_;
  off_t written_ = 0;
  off_t started_ = 0;
};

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

// Each byte is stored unconditionally and the output position moves on only
// when the byte is kept: no branch depends on the data.
std::size_t convert_scalar(const unsigned char* in, std::size_t size,
                           unsigned char* out, bool unix_to_dos) {
  std::size_t kept = 0;
  if (unix_to_dos) {
    // Both slots of a byte are written in one go; the CR slot counts only
    // after an LF, and is overwritten by the next byte otherwise.
    for (std::size_t i = 0; i < size; ++i) {
      const unsigned char c = in[i];
      const unsigned char pair[2] = {c, CR};
      std::memcpy(out + kept, pair, 2);
      kept += static_cast<std::size_t>(c != CR) + (c == LF);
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

filter_path fastest_path() {
  static const filter_path fastest = supported_filter_paths().back();
  return fastest;
}

}  // namespace

std::vector<filter_path> supported_filter_paths() {
  std::vector<filter_path> paths = {filter_path::scalar};
#if EOLCONV_X86
  if (cpu_has_avx2()) paths.push_back(filter_path::avx2);
  if (cpu_has_avx512()) paths.push_back(filter_path::avx512);
#endif
  return paths;
}

const char* filter_path_name(filter_path path) {
  switch (path) {
    case filter_path::scalar: return "scalar";
    case filter_path::avx2: return "avx2";
    case filter_path::avx512: return "avx512";
  }
  return "?";
}

std::size_t convert_buffer_on(filter_path path, const unsigned char* in,
                              std::size_t size, unsigned char* out,
                              bool unix_to_dos) {
  std::size_t consumed = 0;
  std::size_t written = 0;
#if EOLCONV_X86
  if (path == filter_path::avx512)
    written = convert_avx512(in, size, out, unix_to_dos, consumed);
  else if (path == filter_path::avx2)
    written = convert_avx2(in, size, out, unix_to_dos, consumed);
#else
  (void)path;
#endif
  return written + convert_scalar(in + consumed, size - consumed,
                                  out + written, unix_to_dos);
}

std::size_t convert_buffer(const unsigned char* in, std::size_t size,
                           unsigned char* out, bool unix_to_dos) {
  return convert_buffer_on(fastest_path(), in, size, out, unix_to_dos);
}

stream_error convert_stream(int in, int out, bool unix_to_dos) {
#ifdef POSIX_FADV_SEQUENTIAL
  posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);  // a hint: failure is harmless
#endif
  const auto input = std::make_unique_for_overwrite<unsigned char[]>(block_size);
  const auto output =
      std::make_unique_for_overwrite<unsigned char[]>(2 * block_size);
  early_writeback writeback(out);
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
    writeback.wrote(size);
  }
}

namespace {

constexpr std::string_view temporary_suffix = ".eolconv-tmp";
constexpr std::size_t longest_name = 255;  // NAME_MAX on the file systems in use
constexpr std::size_t unique_size = 8;
constexpr char name_alphabet[] =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

bool in_name_alphabet(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Windows compares names without case, so a copy may be listed under
// another case than it was made with.
bool same_suffix(std::string_view name) {
  if (name.size() < temporary_suffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - temporary_suffix.size());
#ifdef _WIN32
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const char c = tail[i] >= 'A' && tail[i] <= 'Z' ? tail[i] - 'A' + 'a' : tail[i];
    if (c != temporary_suffix[i]) return false;
  }
  return true;
#else
  return tail == temporary_suffix;
#endif
}

}  // namespace

std::string_view carried_base(std::string_view base) {
  // Cut short so that the whole temporary name fits in one directory entry.
  return base.substr(0, longest_name - 2 - unique_size - temporary_suffix.size());
}

std::string temporary_name(std::string_view base, std::string_view unique) {
  // Hidden, and led by the file's own name so that a copy left behind by a
  // crash tells which file it belonged to.
  std::string name = ".";
  name += carried_base(base);
  name += '.';
  name += unique;
  name += temporary_suffix;
  return name;
}

std::string random_name_part() {
  static std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof name_alphabet - 2);
  std::string part(unique_size, '0');
  for (char& c : part) c = name_alphabet[pick(generator)];
  return part;
}

std::optional<std::string_view> temporary_name_base(std::string_view name) {
  constexpr std::size_t fixed = 2 + unique_size + temporary_suffix.size();
  if (name.size() < fixed || name.front() != '.' || !same_suffix(name))
    return std::nullopt;
  const std::size_t dot = name.size() - temporary_suffix.size() - unique_size - 1;
  if (name[dot] != '.') return std::nullopt;
  for (std::size_t i = dot + 1; i < dot + 1 + unique_size; ++i)
    if (!in_name_alphabet(name[i])) return std::nullopt;
  return name.substr(1, dot - 1);
}
