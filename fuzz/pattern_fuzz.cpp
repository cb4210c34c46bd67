// The wildcard matcher and the pattern split: no crash, and the rules that
// the rest of the program builds on.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "convert.h"
#include "find.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const std::string pattern = provider.ConsumeRandomLengthString(512);
  const std::string name = provider.ConsumeRemainingBytesAsString();

  const bool matches = match_wildcard(pattern, name);
  if (pattern.find_first_of("*?") == std::string::npos &&
      matches != (pattern == name))
    std::abort();  // without wildcards a pattern matches just itself
  if (!match_wildcard("*", name)) std::abort();
  if (!match_wildcard(name, name) && name.find_first_of("*?") == std::string::npos)
    std::abort();
  if (pattern == "?" && matches != (name.size() == 1)) std::abort();

  // The found file is designated by the directory part and the found name.
  const pattern_parts parts = split_pattern(pattern);
  if (std::string(parts.directory) + std::string(parts.name) != pattern) std::abort();
  if (!parts.directory.empty() && parts.directory.back() != '/') std::abort();
  if (parts.name.find('/') != std::string_view::npos) std::abort();

  // A search never hands out a name of the temporary form.
  const std::string temporary = temporary_name(name, "Ab3dEf9h");
  if (!is_temporary_name(temporary) || temporary.size() > 255) std::abort();
  return 0;
}
