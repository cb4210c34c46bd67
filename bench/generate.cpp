// Writes benchmark input: the same bytes for the same arguments, every time.
//   eolconv_generate dos|unix|cr|lf BYTES FILE
//   eolconv_generate path    the filter path eolconv takes on this processor
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rule/rule.h"

namespace {

// xorshift64*: fixed, so the inputs do not depend on the standard library.
struct generator {
  unsigned long long state = 0x9E3779B97F4A7C15ULL;
  unsigned next(unsigned bound) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return static_cast<unsigned>((state * 0x2545F4914F6CDD1DULL) >> 33) % bound;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "path") == 0) {
    std::printf("%s\n", filter_path_name(supported_filter_paths().back()));
    return 0;
  }
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s dos|unix|cr|lf BYTES FILE\n", argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  const unsigned long long total = std::strtoull(argv[2], nullptr, 10);
  std::FILE* out = std::fopen(argv[3], "wb");
  if (out == nullptr) {
    std::perror(argv[3]);
    return 1;
  }
  std::string chunk;
  generator random;
  unsigned long long written = 0;
  while (written < total) {
    chunk.clear();
    while (chunk.size() < (1u << 20)) {
      if (kind == "cr" || kind == "lf") {
        chunk.append(1u << 20, kind == "cr" ? '\r' : '\n');
        break;
      }
      // Lines of 0 to 120 printable bytes.
      const unsigned length = random.next(121);
      for (unsigned i = 0; i < length; ++i) chunk += static_cast<char>(' ' + random.next(95));
      chunk += kind == "dos" ? "\r\n" : "\n";
    }
    const std::size_t take =
        static_cast<std::size_t>(std::min<unsigned long long>(chunk.size(), total - written));
    if (std::fwrite(chunk.data(), 1, take, out) != take) {
      std::perror(argv[3]);
      return 1;
    }
    written += take;
  }
  if (std::fclose(out) != 0) {
    std::perror(argv[3]);
    return 1;
  }
  return 0;
}
