// The names of temporary files.
#include "file/temporary_name.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>

#ifndef _WIN32
#include <unistd.h>
#if __has_include(<sys/random.h>)
#include <sys/random.h>
#endif
#endif

namespace {

constexpr std::string_view temporary_suffix = ".eolconv-tmp";
constexpr std::size_t longest_name = 255;  // NAME_MAX on the file systems in use
constexpr std::size_t unique_size = 8;
constexpr char name_alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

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
    const char c =
        tail[i] >= 'A' && tail[i] <= 'Z' ? static_cast<char>(tail[i] - 'A' + 'a') : tail[i];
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
  std::size_t cut = std::min(base.size(), longest_name - 2 - unique_size - temporary_suffix.size());
#ifdef _WIN32
  // Names are UTF-16 there: a name cut inside a character would not come
  // back from the system as it went in, and no cleanup would find its copy.
  while (cut > 0 && cut < base.size() && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80)
    --cut;
#endif
  return base.substr(0, cut);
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

namespace {

// The seed of a run's names, from the system's own randomness by a call that
// needs no descriptor (a random device opened as a file fails where the run
// has none to spare, under `ulimit -n 7`, and some C++ libraries then end
// the program). Where there is no such call, the time and the process: a
// clash is retried anyway.
std::uint64_t name_seed() {
  std::uint64_t seed = 0;
#if defined(_WIN32)
  seed = std::random_device{}();
#else
  if (getentropy(&seed, sizeof seed) == 0) return seed;
  seed = static_cast<std::uint64_t>(getpid()) << 32;
#endif
  return seed ^
         static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace

std::string random_name_part() {
  static std::mt19937_64 generator{name_seed()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof name_alphabet - 2);
  std::string part(unique_size, '0');
  for (char& c : part) c = name_alphabet[pick(generator)];
  return part;
}

std::optional<std::string_view> temporary_name_base(std::string_view name) {
  constexpr std::size_t fixed = 2 + unique_size + temporary_suffix.size();
  if (name.size() < fixed || name.front() != '.' || !same_suffix(name)) return std::nullopt;
  const std::size_t dot = name.size() - temporary_suffix.size() - unique_size - 1;
  if (name[dot] != '.') return std::nullopt;
  for (std::size_t i = dot + 1; i < dot + 1 + unique_size; ++i)
    if (!in_name_alphabet(name[i])) return std::nullopt;
  return name.substr(1, dot - 1);
}
