// Holds a file the way another program might, for the end-to-end tests:
//   eolconv_hold [--reader] FILE MILLISECONDS PROGRAM [ARGS...]
// opens FILE allowing no sharing at all (--reader: for reading, sharing
// reading only), starts PROGRAM, and lets FILE go after MILLISECONDS or as
// soon as PROGRAM ends, whichever is first.
//   eolconv_hold --directory delete|alone DIRECTORY MILLISECONDS PROGRAM [ARGS...]
// holds a directory instead: with the right to delete it and every sharing
// (delete), or for listing with no sharing (alone).
//   eolconv_hold --until SENTINEL FILE PROGRAM [ARGS...]
// the same, but lets FILE go once the file SENTINEL is gone.
//   eolconv_hold --then append|append-retry|rotate|rotate-held|delete|secure FILE PROGRAM [ARGS...]
// holds FILE for reading with every sharing, which the program's reading
// allows but a rename without POSIX semantics does not (it waits), starts
// PROGRAM, and changes FILE while the program converts it: once the
// program has had FILE open for reading (an open for writing fails with a
// sharing violation) and let it go (it succeeds), appends a line (append-retry:
// tries to every millisecond from the first, as a logger would); while the
// program still reads it, renames it to FILE.1 and makes a new FILE, or
// deletes it (rotate-held: the new FILE held with no sharing, as a logger
// holds its log), or takes every access from Everyone and makes it hidden
// and read-only once the program has made its copy (secure; FILE in the
// current directory). Lets go of FILE when PROGRAM ends.
// Exits with PROGRAM's status, or 2 when it could not do its part.
//   eolconv_hold --log FILE LINE SECONDS
// appends LINE (and CR LF) to FILE as a logger that opens it for each line
// would: the open retried every millisecond while it fails (the file held,
// or not there), for at most SECONDS. Exits with 0 once the line is in.
#include <windows.h>
#include <sddl.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

bool write_all(HANDLE file, const char* text) {
  DWORD written = 0;
  const DWORD size = static_cast<DWORD>(std::strlen(text));
  return WriteFile(file, text, size, &written, nullptr) && written == size;
}

// An open for appending that shares everything: it fails with a sharing
// violation exactly while the program has the file open for reading.
HANDLE open_for_append(const wchar_t* file) {
  return CreateFileW(file, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, 0, nullptr);
}

bool program_ended(HANDLE program) {
  if (WaitForSingleObject(program, 1) != WAIT_OBJECT_0) return false;
  std::fputs("eolconv_hold: the program ended before the change was made\n", stderr);
  return true;
}

// Waits until the program has `file` open for reading.
bool wait_until_read(const wchar_t* file, HANDLE program) {
  for (;;) {
    const HANDLE writer = open_for_append(file);
    if (writer == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
    CloseHandle(writer);  // not yet
    if (program_ended(program)) return false;
  }
}

// Waits until the program lets `file` go; the open for appending, or none.
HANDLE wait_until_let_go(const wchar_t* file, HANDLE program) {
  for (;;) {
    const HANDLE writer = open_for_append(file);
    if (writer != INVALID_HANDLE_VALUE) return writer;
    if (GetLastError() != ERROR_SHARING_VIOLATION || program_ended(program))
      return INVALID_HANDLE_VALUE;
  }
}

// The change another program makes while the run converts `file`; false
// when it could not be made as the test means it. A file left in the name
// is held in `kept` until the program ends, so that the program's rename
// can only fail until then.
// Waits until the program has made its copy of `file` (a name in the
// current directory), which it does once it has looked at the file.
bool wait_until_copied(const wchar_t* file, HANDLE program) {
  const std::wstring copies = std::wstring(L".") + file + L".*.eolconv-tmp";
  for (;;) {
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(copies.c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      FindClose(search);
      return true;
    }
    if (program_ended(program)) return false;
  }
}

bool change_while_converted(const wchar_t* action, const wchar_t* file, HANDLE program,
                            HANDLE program_thread, HANDLE& kept) {
  const bool logger = std::wcscmp(action, L"append-retry") == 0;
  // A logger writes its line whatever became of the run: one that ended
  // before it was seen reading (its open raced this helper's own opens) has
  // the line appended to what it left, as a logger would.
  if (!wait_until_read(file, program) &&
      !(logger && WaitForSingleObject(program, 0) == WAIT_OBJECT_0))
    return false;
  // A change of the file's security made before the program has read how
  // the file stands would only be what it reads.
  if (std::wcscmp(action, L"secure") == 0 && !wait_until_copied(file, program)) return false;
  // As a logger that retries its open every millisecond while the file is
  // held, then appends its line and closes it. An open that failed just
  // before the program let the file go and ended is tried once more: a
  // logger does not give up its line because the holder is gone (given up,
  // the round ended with no line, counted as a line the program lost).
  if (logger) {
    for (bool program_gone = false;;) {
      const HANDLE writer = open_for_append(file);
      if (writer != INVALID_HANDLE_VALUE) {
        const bool done = write_all(writer, "three\r\n");
        CloseHandle(writer);
        return done;
      }
      if (GetLastError() != ERROR_SHARING_VIOLATION || program_gone) return false;
      program_gone = WaitForSingleObject(program, 0) == WAIT_OBJECT_0;
      Sleep(1);
    }
  }
  if (std::wcscmp(action, L"append") == 0) {
    const HANDLE writer = wait_until_let_go(file, program);
    if (writer == INVALID_HANDLE_VALUE) return false;
    const bool done = write_all(writer, "three\r\n");
    CloseHandle(writer);
    return done;
  }
  // Renamed away while the program still reads it, so that it cannot have
  // looked at the name yet: it might otherwise look just before the
  // rename and rename just after, the moment no program can close here.
  // The program's thread (it converts on its only one) is held meanwhile,
  // and the file seen still open in it. A deletion moves the file out of
  // the name first too: wine keeps a deleted file's name until its last
  // handle closes, as Windows did before POSIX deletion.
  if (SuspendThread(program_thread) == static_cast<DWORD>(-1)) return false;
  struct resumer {
    HANDLE thread;
    ~resumer() { ResumeThread(thread); }
  } const resume_at_end{program_thread};
  if (std::wcscmp(action, L"secure") == 0) {
    // This account alone, and no inherited entries: Everyone loses its
    // access.
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    char user_buffer[256];
    DWORD size = 0;
    const bool got_user =
        GetTokenInformation(token, TokenUser, user_buffer, sizeof user_buffer, &size) != 0;
    CloseHandle(token);
    wchar_t* user = nullptr;
    if (!got_user ||
        !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user_buffer)->User.Sid, &user))
      return false;
    const std::wstring dacl = std::wstring(L"D:P(A;;FA;;;") + user + L")";
    LocalFree(user);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(dacl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr))
      return false;
    const bool secured = SetFileSecurityW(file, DACL_SECURITY_INFORMATION, descriptor) != 0;
    LocalFree(descriptor);
    return secured &&
           SetFileAttributesW(file, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN) != 0;
  }
  const bool rotate = std::wcsncmp(action, L"rotate", 6) == 0;
  const std::wstring moved = std::wstring(file) + (rotate ? L".1" : L".deleted");
  if (!MoveFileExW(file, moved.c_str(), 0)) return false;
  const HANDLE writer = open_for_append(moved.c_str());
  if (writer != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION) {
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    std::fputs("eolconv_hold: the program let the file go before it was held\n", stderr);
    return false;
  }
  if (!rotate) return DeleteFileW(moved.c_str()) != 0;
  const HANDLE fresh = CreateFileW(file, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (fresh == INVALID_HANDLE_VALUE) return false;
  const bool written = write_all(fresh, "new\r\n");
  CloseHandle(fresh);
  const bool held_alone = std::wcscmp(action, L"rotate-held") == 0;
  kept = CreateFileW(file, GENERIC_READ,
                     held_alone ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, 0, nullptr);
  return written && kept != INVALID_HANDLE_VALUE;
}

// One line appended as a logger appends it: see --log above.
int log_line(const wchar_t* file, const wchar_t* line, const wchar_t* seconds) {
  std::string text;
  for (const wchar_t* at = line; *at != L'\0'; ++at) text += static_cast<char>(*at);
  text += "\r\n";
  const ULONGLONG give_up = GetTickCount64() + 1000 * std::wcstoul(seconds, nullptr, 10);
  while (GetTickCount64() < give_up) {
    const HANDLE writer = open_for_append(file);
    if (writer != INVALID_HANDLE_VALUE) {
      const bool done = write_all(writer, text.c_str());
      CloseHandle(writer);
      return done ? 0 : 2;
    }
    Sleep(1);
  }
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 5 && std::wcscmp(argv[1], L"--log") == 0) return log_line(argv[2], argv[3], argv[4]);
  const wchar_t* action = nullptr;
  const wchar_t* sentinel = nullptr;
  bool reader = false;
  const wchar_t* directory_hold = nullptr;
  if (argc > 2 && std::wcscmp(argv[1], L"--directory") == 0) {
    directory_hold = argv[2];
    argc -= 2;
    argv += 2;
  } else if (argc > 2 && std::wcscmp(argv[1], L"--then") == 0) {
    action = argv[2];
    argc -= 2;
    argv += 2;
  } else if (argc > 2 && std::wcscmp(argv[1], L"--until") == 0) {
    sentinel = argv[2];
    argc -= 2;
    argv += 2;
  } else if (argc > 1 && std::wcscmp(argv[1], L"--reader") == 0) {
    reader = true;
    --argc;
    ++argv;
  }
  // argv[1] is FILE; the program's words start after MILLISECONDS, or
  // right after FILE with --then and --until.
  const int first_word = action || sentinel ? 2 : 3;
  if (argc <= first_word) {
    std::fputs(
        "usage: eolconv_hold [--reader | --directory delete|alone] FILE MILLISECONDS "
        "PROGRAM [ARGS...]\n"
        "       eolconv_hold --until SENTINEL FILE PROGRAM [ARGS...]\n"
        "       eolconv_hold --then append|rotate|rotate-held|delete|secure FILE PROGRAM "
        "[ARGS...]\n",
        stderr);
    return 2;
  }
  constexpr DWORD every_sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const bool by_delete = directory_hold && std::wcscmp(directory_hold, L"delete") == 0;
  const HANDLE held =
      directory_hold ? CreateFileW(argv[1], by_delete ? DELETE : FILE_LIST_DIRECTORY,
                                   by_delete ? every_sharing : 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr)
      : action       ? CreateFileW(argv[1], GENERIC_READ | DELETE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, 0, nullptr)
                     : CreateFileW(argv[1], reader ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE,
                             reader ? FILE_SHARE_READ : 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (held == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "eolconv_hold: cannot open the file: %lu\n", GetLastError());
    return 2;
  }
  std::wstring command;
  for (int i = first_word; i < argc; ++i) {  // the tests pass no quotes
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
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process)) {
    std::fprintf(stderr, "eolconv_hold: cannot start the program: %lu\n", GetLastError());
    return 2;
  }
  bool helped = true;
  if (action) {
    // Held to the end, so that the program's rename can only fail until
    // then: it must see the change before it renames, not win a race.
    HANDLE kept = INVALID_HANDLE_VALUE;
    helped = change_while_converted(action, argv[1], process.hProcess, process.hThread, kept);
    if (!helped) std::fprintf(stderr, "eolconv_hold: %ls failed: %lu\n", action, GetLastError());
    WaitForSingleObject(process.hProcess, INFINITE);
    if (kept != INVALID_HANDLE_VALUE) CloseHandle(kept);
  } else if (sentinel) {
    while (GetFileAttributesW(sentinel) != INVALID_FILE_ATTRIBUTES &&
           WaitForSingleObject(process.hProcess, 1) != WAIT_OBJECT_0) {
    }
  } else {
    WaitForSingleObject(process.hProcess, static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
  }
  CloseHandle(held);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 2;
  GetExitCodeProcess(process.hProcess, &status);
  return helped ? static_cast<int>(status) : 2;
}
