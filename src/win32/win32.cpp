/*
 * Converts text between UTF-8 and UTF-16, and uses that to build system messages, directory paths
 * and error lines. Both converters, like the path lookup, call the system twice: once for the
 * size, once to fill a string of that size.
 */
#include "win32/win32.h"

#include <windows.h>

#include <cstdio>

std::wstring to_utf16(std::string_view utf8) {
  // The system call rejects a length of zero, so empty text is answered here.
  if (utf8.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring utf16(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), utf16.data(), size);
  return utf16;
}

std::string to_utf8(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), utf8.data(), size,
                      nullptr, nullptr);
  return utf8;
}

std::string error_text(unsigned long error) {
  wchar_t* message = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  if (length == 0 || message == nullptr) return "Error " + std::to_string(error);
  std::wstring text(message, length);
  LocalFree(message);
  // System messages usually end in CR LF, which would break the caller's line.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.pop_back();
  return to_utf8(text);
}

std::wstring extended_directory(std::string_view directory) {
  std::wstring typed = directory.empty() ? std::wstring(L".\\") : to_utf16(directory);
  const DWORD size = GetFullPathNameW(typed.c_str(), 0, nullptr, nullptr);
  if (size == 0) return typed;
  std::wstring full(size, L'\0');
  // The first call's size counts the terminating null, the second's result does not: C:\dir gives
  // 8, then 7, and the resize drops the null.
  full.resize(GetFullPathNameW(typed.c_str(), size, full.data(), nullptr));
  if (full.empty() || (full.back() != L'\\' && full.back() != L'/')) full += L'\\';
  if (full.starts_with(L"\\\\?\\")) return full;
  // The device form of a drive path (\\.\C:\dir) names what \\?\C:\dir does.
  if (full.starts_with(L"\\\\.\\")) return L"\\\\?\\" + full.substr(4);
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

void write_error_line(const std::string& line) {
  const HANDLE error_output = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode fails for a pipe or a file, which sends the line to fprintf below, as does a
  // failed console write.
  if (error_output != nullptr && error_output != INVALID_HANDLE_VALUE &&
      GetConsoleMode(error_output, &mode)) {
    const std::wstring text = to_utf16(line + "\n");
    // Text still buffered in stderr must come out before this direct write.
    std::fflush(stderr);
    DWORD written = 0;
    if (WriteConsoleW(error_output, text.data(), static_cast<DWORD>(text.size()), &written,
                      nullptr))
      return;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}
