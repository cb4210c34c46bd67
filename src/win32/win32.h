// Windows helpers: the program works in UTF-8 and speaks UTF-16 to the
// system only at the edge.
#ifndef EOLCONV_WIN32_H_
#define EOLCONV_WIN32_H_

#include <string>
#include <string_view>

std::wstring to_utf16(std::string_view utf8);
std::string to_utf8(std::wstring_view utf16);

// The directory part of a pattern (as typed: relative, with either
// separator, or empty for the current directory) as an absolute path in the
// \\?\ form, ending in a separator: a found name appended to it reaches
// the file whatever the length of the whole and whatever the name ends in
// (a dot, a space), since the system then takes the path as it is.
std::wstring extended_directory(std::string_view directory);

// The system's text for an error code from GetLastError, on one line.
std::string error_text(unsigned long error);

// Writes one line to standard error: to a console as UTF-16 text, which it
// shows in any code page; elsewhere (a pipe, a file) as UTF-8.
void write_error_line(const std::string& line);

#endif  // EOLCONV_WIN32_H_
