// Test-only: what a disk with a volatile write cache may hold after a power
// cut, from the log that disk_recorder kept of a run. A flush makes every
// write before it durable; of the writes after the last completed flush,
// any may have reached the disk and any not, each block on its own, and
// those that did were applied in the order they came (a discard zeroes its
// range, or is lost). So a state is: the image before the run, every write
// before flush number EPOCH, and a subset of the blocks written between that
// flush and the next.
//   crash_states plan LOG BLOCK SMALL SAMPLES CAP SEED
//     one line per state: EPOCH UNITS BITS EXPECT. BITS has a 0 or 1 for each
//     of the epoch's UNITS blocks (- for none). Every subset of an epoch of
//     at most SMALL blocks; of a larger one the empty and full sets, and
//     SAMPLES each of prefixes, all-but-one and random subsets. At most CAP
//     states in all (0: no cap), picked evenly. EXPECT is "new" from the
//     first epoch on whose flushes include every flush made before a mark
//     "exit 0", else "either".
//   crash_states make LOG BLOCK IMAGE EPOCH BITS
//     applies that state to IMAGE, a copy of the image before the run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "disk_log.h"

namespace {

struct record {
  char kind;
  std::uint64_t offset, length;
  std::size_t data;  // where its bytes start in the log, for writes and marks
};

struct unit {  // one block of a write or discard
  std::size_t record;
  std::uint64_t offset, length;
};

std::string log_bytes;
std::vector<record> records;

bool read_log(const char* path) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  char buffer[1 << 16];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) log_bytes.append(buffer, got);
  std::fclose(file);
  std::size_t at = 0;
  while (at + sizeof(disk_record) <= log_bytes.size()) {
    disk_record header;
    std::memcpy(&header, log_bytes.data() + at, sizeof header);
    at += sizeof header;
    record r{header.kind, header.offset, header.length, at};
    if (header.kind == 'W' || header.kind == 'M') at += header.length;
    records.push_back(r);
  }
  return at == log_bytes.size();
}

// The records of epoch `epoch`: from just after flush number `epoch` (the
// start for 0) to the next flush or the end.
std::pair<std::size_t, std::size_t> epoch_range(std::size_t epoch) {
  std::size_t begin = 0, flushes = 0;
  while (begin < records.size() && flushes < epoch)
    if (records[begin++].kind == 'F') ++flushes;
  std::size_t end = begin;
  while (end < records.size() && records[end].kind != 'F') ++end;
  return {begin, end};
}

std::size_t epoch_count() {
  std::size_t flushes = 0;
  for (const record& r : records) flushes += r.kind == 'F';
  return flushes + 1;
}

std::vector<unit> units_of(std::size_t begin, std::size_t end, std::uint64_t block) {
  std::vector<unit> units;
  for (std::size_t n = begin; n < end; ++n) {
    const record& r = records[n];
    if (r.kind != 'W' && r.kind != 'D' && r.kind != 'Z') continue;
    for (std::uint64_t at = r.offset; at < r.offset + r.length;) {
      const std::uint64_t next = std::min(r.offset + r.length, (at / block + 1) * block);
      units.push_back({n, at, next - at});
      at = next;
    }
  }
  return units;
}

bool apply(int image, const unit& u) {
  const record& r = records[u.record];
  if (r.kind == 'W')
    return pwrite(image, log_bytes.data() + r.data + (u.offset - r.offset), u.length,
                  static_cast<off_t>(u.offset)) == static_cast<ssize_t>(u.length);
  const std::vector<char> zeros(u.length, 0);
  return pwrite(image, zeros.data(), u.length, static_cast<off_t>(u.offset)) ==
         static_cast<ssize_t>(u.length);
}

// The first epoch whose durable part holds every flush made before the
// run ended well, or none.
std::size_t first_settled_epoch() {
  std::size_t flushes = 0;
  for (const record& r : records) {
    if (r.kind == 'F') ++flushes;
    if (r.kind == 'M' && log_bytes.compare(r.data, r.length, "exit 0") == 0) return flushes;
  }
  return SIZE_MAX;
}

int plan(std::uint64_t block, std::size_t small, std::size_t samples, std::size_t cap,
         unsigned seed) {
  std::mt19937 generator(seed);
  struct state {
    std::size_t epoch;
    std::string bits;
  };
  std::vector<state> states;
  const std::size_t settled = first_settled_epoch();
  for (std::size_t epoch = 0; epoch < epoch_count(); ++epoch) {
    const auto [begin, end] = epoch_range(epoch);
    const std::size_t n = units_of(begin, end, block).size();
    std::set<std::string> chosen;
    if (n <= small) {
      for (std::uint64_t mask = 0; mask < (std::uint64_t{1} << n); ++mask) {
        std::string bits(n, '0');
        for (std::size_t i = 0; i < n; ++i) bits[i] = (mask >> i) & 1 ? '1' : '0';
        chosen.insert(bits);
      }
    } else {
      chosen.insert(std::string(n, '0'));
      chosen.insert(std::string(n, '1'));
      for (std::size_t k = 1; k <= samples; ++k) {
        const std::size_t cut = n * k / (samples + 1);
        chosen.insert(std::string(cut, '1') + std::string(n - cut, '0'));  // a prefix
        std::string all_but_one(n, '1');
        all_but_one[std::uniform_int_distribution<std::size_t>(0, n - 1)(generator)] = '0';
        chosen.insert(all_but_one);
        std::string random(n, '0');
        for (char& bit : random) bit = generator() % 2 ? '1' : '0';
        chosen.insert(random);
      }
    }
    // The full set of an epoch is the next epoch's empty one.
    if (n > 0 && epoch + 1 < epoch_count()) chosen.erase(std::string(n, '1'));
    for (const std::string& bits : chosen) states.push_back({epoch, bits});
  }
  std::vector<state> picked;
  if (cap == 0 || states.size() <= cap) {
    picked = states;
  } else {
    for (std::size_t k = 0; k < cap; ++k) picked.push_back(states[k * states.size() / cap]);
  }
  for (const state& s : picked)
    std::printf("%zu %zu %s %s\n", s.epoch, s.bits.size(), s.bits.empty() ? "-" : s.bits.c_str(),
                s.epoch >= settled ? "new" : "either");
  return 0;
}

int make(std::uint64_t block, const char* image_path, std::size_t epoch, std::string bits) {
  const int image = open(image_path, O_WRONLY | O_CLOEXEC);
  if (image < 0) return 1;
  const auto [begin, end] = epoch_range(epoch);
  for (const unit& u : units_of(0, begin, block))
    if (!apply(image, u)) return 1;
  if (bits == "-") bits.clear();
  const std::vector<unit> volatile_units = units_of(begin, end, block);
  if (bits.size() != volatile_units.size()) {
    std::fprintf(stderr, "crash_states: epoch %zu has %zu blocks, not %zu\n", epoch,
                 volatile_units.size(), bits.size());
    return 1;
  }
  for (std::size_t i = 0; i < volatile_units.size(); ++i)
    if (bits[i] == '1' && !apply(image, volatile_units[i])) return 1;
  return close(image) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "plan" && argc == 8 && read_log(argv[2]))
    return plan(std::strtoull(argv[3], nullptr, 10), std::strtoul(argv[4], nullptr, 10),
                std::strtoul(argv[5], nullptr, 10), std::strtoul(argv[6], nullptr, 10),
                static_cast<unsigned>(std::strtoul(argv[7], nullptr, 10)));
  if (command == "make" && argc == 7 && read_log(argv[2]))
    return make(std::strtoull(argv[3], nullptr, 10), argv[4], std::strtoul(argv[5], nullptr, 10),
                argv[6]);
  std::fprintf(stderr,
               "usage: crash_states plan LOG BLOCK SMALL SAMPLES CAP SEED\n"
               "       crash_states make LOG BLOCK IMAGE EPOCH BITS\n");
  return 2;
}
