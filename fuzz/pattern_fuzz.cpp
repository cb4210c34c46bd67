// The wildcard matcher and the pattern split: no crash, and the rules that
// the rest of the program builds on.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "file/temporary_name.h"
#include "search/find.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const std::string pattern = provider.ConsumeRandomLengthString(512);
  const std::string name = provider.ConsumeRemainingBytesAsString();

  const bool matches = match_wildcard(pattern, name);
  if (pattern.find_first_of("*?") == std::string::npos && matches != (pattern == name))
    std::abort();  // without wildcards a pattern matches just itself
  if (!match_wildcard("*", name)) std::abort();
  if (!match_wildcard(name, name) && name.find_first_of("*?") == std::string::npos) std::abort();
  if (pattern == "?" && matches != (name.size() == 1)) std::abort();

  // The found file is designated by the directory part and the found name.
  const pattern_parts parts = split_pattern(pattern);
  if (std::string(parts.directory) + std::string(parts.name) != pattern) std::abort();
  if (!parts.directory.empty() && parts.directory.back() != '/') std::abort();
  if (parts.name.find('/') != std::string_view::npos) std::abort();

  // A search never hands out a name of the temporary form, and tells from
  // it which file it belongs to.
  const std::string temporary = temporary_name(name, "Ab3dEf9h");
  if (temporary_name_base(temporary) != carried_base(name) || temporary.size() > 255) std::abort();
  // The form is exact: a name of it that fits a directory entry is rebuilt
  // from its parts.
  if (const auto base = temporary_name_base(name);
      base && name.size() <= 255 && temporary_name(*base, name.substr(name.size() - 20, 8)) != name)
    std::abort();
  return 0;
}
