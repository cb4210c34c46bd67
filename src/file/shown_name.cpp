// Names shown so that a line is one line and a terminal sees only text.
#include "file/shown_name.h"

#include <cstddef>
#include <cstdint>

namespace {

// The length of the well-formed UTF-8 character at the start of `text`
// (no overlong form, no surrogate, nothing past U+10FFFF); 0 where there is
// none.
std::size_t utf8_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;  // the bounds of the byte after the lead
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return length;
}

bool is_control(std::uint8_t c) { return c < 0x20 || c == 0x7F; }

// The escape of a byte the $'...' form cannot hold as it is.
std::string escaped(std::uint8_t c) {
  switch (c) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\v':
      return "\\v";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    case 0x1B:
      return "\\e";
    default: {
      constexpr char digits[] = "0123456789ABCDEF";
      return {'\\', 'x', digits[c >> 4], digits[c & 0xF]};
    }
  }
}

}  // namespace

std::string shown_name(std::string_view text) {
  std::string shown = "$'";
  bool quoted = false;  // whether any byte needed the form
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_length(text.substr(i));
    const auto c = static_cast<std::uint8_t>(text[i]);
    if (length == 0 || (length == 1 && is_control(c))) {
      shown += escaped(c);
      quoted = true;
      i += 1;
      continue;
    }
    if (c == '\\' || c == '\'') shown += '\\';
    shown.append(text.substr(i, length));
    i += length;
  }
  if (!quoted) return std::string(text);
  shown += '\'';
  return shown;
}
