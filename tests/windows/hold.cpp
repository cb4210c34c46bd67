// Holds a file the way another program might, for the end-to-end tests:
//   eolconv_hold [--reader] FILE MILLISECONDS PROGRAM [ARGS...]
// opens FILE allowing no sharing at all (--reader: for reading, sharing
// reading only), starts PROGRAM, and lets FILE go after MILLISECONDS or as
// soon as PROGRAM ends, whichever is first. Exits with PROGRAM's status.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  const bool reader = argc > 1 && std::wcscmp(argv[1], L"--reader") == 0;
  if (reader) {
    --argc;
    ++argv;
  }
  if (argc < 4) {
    std::fputs("usage: eolconv_hold [--reader] FILE MILLISECONDS PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  const HANDLE held =
      CreateFileW(argv[1], reader ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE,
                  reader ? FILE_SHARE_READ : 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (held == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "eolconv_hold: cannot open the file: %lu\n", GetLastError());
    return 2;
  }
  std::wstring command;
  for (int i = 3; i < argc; ++i) {  // the tests pass no quotes
    if (!command.empty()) command += L' ';
    command += L'"';
    command += argv[i];
    command += L'"';
  }
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;  // its output goes where the test looks
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                      nullptr, &startup, &process)) {
    std::fprintf(stderr, "eolconv_hold: cannot start the program: %lu\n", GetLastError());
    return 2;
  }
  WaitForSingleObject(process.hProcess, static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
  CloseHandle(held);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 2;
  GetExitCodeProcess(process.hProcess, &status);
  return static_cast<int>(status);
}
