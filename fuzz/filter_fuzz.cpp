// Every path of the line-end rule, fed the text in blocks cut at points the
// fuzzer chooses, must give what the rule gives one byte at a time, and must
// tell a text that needs no change as the rule does: converting it gives it
// back.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "rule/rule.h"
#include "reference_rule.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const bool unix_to_dos = provider.ConsumeBool();
  std::vector<std::size_t> cuts;
  const std::size_t cut_count = provider.ConsumeIntegralInRange<std::size_t>(0, 8);
  for (std::size_t i = 0; i < cut_count; ++i)
    cuts.push_back(provider.ConsumeIntegralInRange<std::size_t>(0, 300));
  const std::string text = provider.ConsumeRemainingBytesAsString();
  const std::string expected = reference(text, unix_to_dos);

  for (const filter_path path : supported_filter_paths()) {
    std::string converted;
    bool in_form = true;
    bool after_lf = false;
    std::size_t offset = 0;
    for (std::size_t block = 0; offset < text.size(); ++block) {
      const std::size_t length =
          block < cuts.size() ? std::min(cuts[block], text.size() - offset) : text.size() - offset;
      // Exactly the size of the block and the room promised, so the
      // sanitizers see any access past them.
      const std::vector<unsigned char> in(text.begin() + offset, text.begin() + offset + length);
      std::vector<unsigned char> out(2 * length);
      const std::size_t written =
          convert_buffer_on(path, in.data(), length, out.data(), unix_to_dos);
      converted.append(reinterpret_cast<const char*>(out.data()), written);
      in_form &= in_target_form_on(path, in.data(), length, unix_to_dos, after_lf);
      offset += length;
    }
    if (converted != expected) std::abort();
    if ((in_form && !after_lf) != (expected == text)) std::abort();
  }
  return 0;
}
