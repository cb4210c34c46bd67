// Windows helpers: the program works in UTF-8 and speaks UTF-16 to the
// system only at the edge.
#ifndef EOLCONV_WIN32_H_
#define EOLCONV_WIN32_H_

#include <string>
#include <string_view>

std::wstring to_utf16(std::string_view utf8);
std::string to_utf8(std::wstring_view utf16);

// The system's text for an error code from GetLastError, on one line.
std::string error_text(unsigned long error);

#endif  // EOLCONV_WIN32_H_
