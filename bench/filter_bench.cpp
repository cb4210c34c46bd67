// Throughput of the line-end rule alone, in memory, on every path this
// processor has.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "rule/rule.h"

namespace {

// One read block of text with lines of 0 to 120 bytes, as bench/run uses.
std::vector<unsigned char> typical_text(bool dos) {
  std::vector<unsigned char> text;
  // Fixed and nonzero: each call yields the same text, and a zero state would stay zero through
  // every shift and xor.
  unsigned long long state = 0x9E3779B97F4A7C15ULL;
  auto next = [&state](unsigned bound) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    // The shift leaves 31 bits, which fit an unsigned; the remainder is 0 to bound - 1.
    return static_cast<unsigned>((state * 0x2545F4914F6CDD1DULL) >> 33) % bound;
  };
  while (text.size() < 256 * 1024) {
    const unsigned length = next(121);
    // Codes 32 to 126, so no CR or LF falls inside a line.
    for (unsigned i = 0; i < length; ++i)
      text.push_back(static_cast<unsigned char>(' ' + next(95)));
    if (dos) text.push_back('\r');
    text.push_back('\n');
  }
  // The last line can overshoot by up to 121 bytes; the cut may leave it without its line end.
  text.resize(256 * 1024);
  return text;
}

void convert_text(benchmark::State& state, filter_path path, bool unix_to_dos,
                  std::vector<unsigned char> text) {
  // Room for two bytes out per byte in, allocated before the timed loop.
  std::vector<unsigned char> out(2 * text.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        convert_buffer_on(path, text.data(), text.size(), out.data(), unix_to_dos));
    // Makes the writes to out count as observed, so they are not optimized away.
    benchmark::ClobberMemory();
  }
  // Counts input bytes, whatever the output's length.
  state.SetBytesProcessed(static_cast<long long>(state.iterations() * text.size()));
}

}  // namespace

int main(int argc, char** argv) {
  for (const filter_path path : supported_filter_paths()) {
    const std::string name = filter_path_name(path);
    benchmark::RegisterBenchmark(("-d/dos_text/" + name).c_str(), convert_text, path, false,
                                 typical_text(true));
    benchmark::RegisterBenchmark(("-u/unix_text/" + name).c_str(), convert_text, path, true,
                                 typical_text(false));
    // Line-end bytes at every position, the opposite extreme to typical text.
    benchmark::RegisterBenchmark(("-d/all_cr/" + name).c_str(), convert_text, path, false,
                                 std::vector<unsigned char>(256 * 1024, '\r'));
    benchmark::RegisterBenchmark(("-u/all_lf/" + name).c_str(), convert_text, path, true,
                                 std::vector<unsigned char>(256 * 1024, '\n'));
  }
  // Registration has to precede the run, which covers only what is registered by then.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
