// Other programs at work on files while a run converts them, for the
// end-to-end tests:
//   eolconv_storm SEED COUNT PROGRAM [ARGS...]
// makes f000.txt... (COUNT files of DOS text) in the current directory and
// starts PROGRAM, which is to convert them to UNIX text (-d). About three
// in eight of them, chosen by SEED, each get one change from another
// program, made a few milliseconds after the run is seen holding the file
// (an open for appending fails with a sharing violation then), and retried
// every millisecond while the file is held, as a logger retries its open:
// a line appended, five lines appended by a logger that opens the file for
// each (retrying each while the file is held), the file cut to nothing, the
// file saved anew in place, the hidden or the read-only attribute set, the
// file removed, or renamed away (to fNNN.txt.moved). Once the run has ended and every change is
// made, checks that none was undone and no text lost: each file holds its
// own text (converted or not) with its change, or, untouched, its converted
// text; and no other name is left, but for a second name of a file made
// read-only while its conversion waited, which wine cannot remove
// (doc/windows.md). A removal or a rename away that lands in the moment
// between the end of the run's look at the name and its rename is undone
// (the converted text takes the name again, doc/windows.md): that loses no
// text, and is counted, not a fault. Prints each fault and exits with 1;
// 0 when there is none; 2 when it could not do its part.
//   eolconv_storm --marker SEED COUNT PROGRAM [ARGS...]
// starts PROGRAM twice at once instead, and marks every file hidden or
// read-only (chosen by SEED) as soon as its size shows it was converted,
// as a program that marks what it has seen would: the second run must not
// undo the mark by putting its own conversion in the first one's place.
//   eolconv_storm --logger SEED COUNT PROGRAM [ARGS...]
// gives every file the logger of five lines instead, started as soon as
// the run has made the file's second name (a second name of the temporary
// form beside the copy's), where no POSIX rename can replace an open file.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

enum class change {
  none,
  append,
  truncate,
  rewrite,
  hidden,
  read_only,
  remove,
  rename_away,
  log_lines
};

const char* const change_names[] = {"none",      "append", "truncate", "rewrite", "hidden",
                                    "read-only", "remove", "rename",   "log"};
constexpr unsigned change_kinds = 8;
constexpr int logged_lines = 5;

std::string logged_line(const std::string& number, int line) {
  return "log " + number + " " + std::to_string(line) + "\r\n";
}

struct target {
  std::wstring name;
  std::string number;
  change kind = change::none;
  bool made = false;
};

std::string dos_text(const std::string& number) {
  std::string text;
  for (int line = 0; line < 40; ++line) text += "line " + number + "\r\n";
  return text;
}

std::string without_cr(const std::string& text) {
  std::string converted;
  for (const char c : text)
    if (c != '\r') converted += c;
  return converted;
}

bool write_all(HANDLE file, const std::string& text) {
  DWORD written = 0;
  return WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
         written == text.size();
}

constexpr DWORD every_sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Whether the run holds `name` open: an open for appending that shares
// everything fails with a sharing violation exactly then.
bool held(const std::wstring& name) {
  const HANDLE probe = CreateFileW(name.c_str(), FILE_APPEND_DATA, every_sharing, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(probe);
  return false;
}

std::wstring moved_name(const target& file) { return file.name + L".moved"; }

// One try of the change; false while the file is held.
bool try_change(const target& file) {
  if (file.kind == change::remove) return DeleteFileW(file.name.c_str()) != 0;
  if (file.kind == change::rename_away)
    return MoveFileExW(file.name.c_str(), moved_name(file).c_str(), 0) != 0;
  if (file.kind == change::hidden || file.kind == change::read_only) {
    const DWORD attributes = GetFileAttributesW(file.name.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           SetFileAttributesW(file.name.c_str(), attributes | (file.kind == change::hidden
                                                                   ? FILE_ATTRIBUTE_HIDDEN
                                                                   : FILE_ATTRIBUTE_READONLY)) != 0;
  }
  const bool append = file.kind == change::append;
  const HANDLE writer =
      CreateFileW(file.name.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE, every_sharing,
                  nullptr, append ? OPEN_EXISTING : TRUNCATE_EXISTING, 0, nullptr);
  if (writer == INVALID_HANDLE_VALUE) return false;
  bool written = true;
  if (append) written = write_all(writer, "appended " + file.number + "\r\n");
  if (file.kind == change::rewrite) written = write_all(writer, "saved " + file.number + "\r\n");
  CloseHandle(writer);
  return written;
}

// One line appended by a logger that opens the file for it, retried every
// millisecond while the file is held; false if it never could.
bool log_line(const target& file, int line) {
  for (int attempt = 0; attempt < 60000; ++attempt) {
    const HANDLE writer = CreateFileW(file.name.c_str(), FILE_APPEND_DATA, every_sharing, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    if (writer != INVALID_HANDLE_VALUE) {
      const bool written = write_all(writer, logged_line(file.number, line));
      CloseHandle(writer);
      return written;
    }
    Sleep(1);
  }
  return false;
}

void make_change(target& file, unsigned delay_ms) {
  Sleep(delay_ms);
  if (file.kind == change::log_lines) {
    file.made = true;
    for (int line = 0; line < logged_lines && file.made; ++line) {
      file.made = log_line(file, line);
      Sleep(1 + line % 3);
    }
    return;
  }
  for (int attempt = 0; attempt < 60000 && !file.made; ++attempt) {
    file.made = try_change(file);
    if (!file.made) Sleep(1);
  }
}

bool exists(const std::wstring& name) {
  return GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string contents(const std::wstring& name) {
  const HANDLE file =
      CreateFileW(name.c_str(), GENERIC_READ, every_sharing, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "(cannot be opened)";
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  CloseHandle(file);
  return text;
}

// What is wrong with the file now, or nothing; `undone` tells whether a
// removal or a rename away was undone, its text kept.
std::string fault_of(const target& file, bool& undone) {
  undone = false;
  if (file.kind != change::none && !file.made) return "the change could not be made";
  const std::string dos = dos_text(file.number), unix_text = without_cr(dos);
  if (file.kind == change::rename_away) {
    const std::string moved = contents(moved_name(file));
    if (moved != dos && moved != unix_text)
      return "its new name holds '" + moved.substr(0, 60) + "'";
  }
  if ((file.kind == change::remove || file.kind == change::rename_away) && !exists(file.name))
    return {};
  const std::string text = contents(file.name);
  const DWORD attributes = GetFileAttributesW(file.name.c_str());
  const auto either = [&](const std::string& after) {
    return text == dos + after || text == unix_text + after;
  };
  switch (file.kind) {
    case change::none:
      if (text == unix_text) return {};
      break;
    case change::append:
      if (either("appended " + file.number + "\r\n")) return {};
      break;
    case change::log_lines: {
      // Converted at any point between two lines, or not: every line is
      // there once, in order, after the text.
      std::string logged = dos;
      for (int line = 0; line < logged_lines; ++line) logged += logged_line(file.number, line);
      if (without_cr(text) == without_cr(logged)) return {};
      break;
    }
    case change::truncate:
      if (text.empty()) return {};
      break;
    case change::rewrite:
      if (text == "saved " + file.number + "\r\n") return {};
      break;
    case change::hidden:
      if ((attributes & FILE_ATTRIBUTE_HIDDEN) == 0) return "its hidden attribute is gone";
      if (either("")) return {};
      break;
    case change::read_only:
      if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) return "its read-only attribute is gone";
      if (either("")) return {};
      break;
    case change::remove:
    case change::rename_away:
      undone = text == unix_text;
      if (undone) return {};
      break;
  }
  return "it holds " + std::to_string(text.size()) + " bytes: '" + text.substr(0, 60) + "'";
}

ULONGLONG index_of(const std::wstring& name) {
  const HANDLE file = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, every_sharing, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  BY_HANDLE_FILE_INFORMATION info;
  const bool known = file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &info);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return known ? (ULONGLONG{info.nFileIndexHigh} << 32) | info.nFileIndexLow : 0;
}

// The names in the current directory that are none of `files`, but for a
// second name of one made read-only; each is printed.
int names_left(const std::vector<target>& files) {
  std::vector<ULONGLONG> read_only;
  for (const target& file : files)
    if (file.kind == change::read_only) read_only.push_back(index_of(file.name));
  int left = 0;
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(L"*", &found);
  if (search == INVALID_HANDLE_VALUE) return 1;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    bool known = false;
    for (const target& file : files)
      known = known || file.name == name ||
              (file.kind == change::rename_away && moved_name(file) == name);
    const ULONGLONG index = known ? 0 : index_of(name);
    for (const ULONGLONG file : read_only) known = known || (index != 0 && index == file);
    if (!known) {
      std::printf("%ls: left\n", name.c_str());
      ++left;
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return left;
}

bool start(const std::wstring& command, PROCESS_INFORMATION& process) {
  std::wstring line = command;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                     &process))
    return true;
  std::fprintf(stderr, "eolconv_storm: cannot start the program: %lu\n", GetLastError());
  return false;
}

// How many names of the temporary form stand for `file` now.
int temporary_names_of(const target& file) {
  int names = 0;
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((L"." + file.name + L".*.eolconv-tmp").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  do ++names;
  while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

bool all_ended(const std::vector<PROCESS_INFORMATION>& runs) {
  for (const PROCESS_INFORMATION& run : runs)
    if (WaitForSingleObject(run.hProcess, 0) != WAIT_OBJECT_0) return false;
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const bool marker = argc > 1 && std::wcscmp(argv[1], L"--marker") == 0;
  const bool logger = argc > 1 && std::wcscmp(argv[1], L"--logger") == 0;
  if (marker || logger) {
    --argc;
    ++argv;
  }
  if (argc < 4) {
    std::fputs("usage: eolconv_storm [--marker|--logger] SEED COUNT PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  std::mt19937 random(static_cast<unsigned>(std::wcstoul(argv[1], nullptr, 10)));
  const int count = static_cast<int>(std::wcstol(argv[2], nullptr, 10));
  std::vector<target> files(count);
  for (int i = 0; i < count; ++i) {
    char number[8];
    std::snprintf(number, sizeof number, "%03d", i);
    target& file = files[i];
    file.number = number;
    file.name = L"f" + std::wstring(file.number.begin(), file.number.end()) + L".txt";
    if (marker)
      file.kind = random() % 2 == 0 ? change::hidden : change::read_only;
    else if (logger)
      file.kind = change::log_lines;
    else if (random() % 8 < 3)
      file.kind = static_cast<change>(1 + random() % change_kinds);
    const HANDLE made =
        CreateFileW(file.name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    const bool written = made != INVALID_HANDLE_VALUE && write_all(made, dos_text(file.number));
    if (made != INVALID_HANDLE_VALUE) CloseHandle(made);
    if (!written) {
      std::fprintf(stderr, "eolconv_storm: cannot make %ls: %lu\n", file.name.c_str(),
                   GetLastError());
      return 2;
    }
  }
  std::wstring command;
  for (int i = 3; i < argc; ++i) {  // the tests pass no quotes
    if (!command.empty()) command += L' ';
    command += L'"' + std::wstring(argv[i]) + L'"';
  }
  std::vector<PROCESS_INFORMATION> runs(marker ? 2 : 1);
  for (PROCESS_INFORMATION& run : runs)
    if (!start(command, run)) return 2;
  // The files are converted in order: each chosen file is waited for until
  // a run holds it (not for the marker), or has converted it already (it is
  // shorter), or every run has ended; then its change starts, on a thread
  // of its own.
  std::vector<std::thread> changes;
  for (target& file : files) {
    if (file.kind == change::none) continue;
    const ULONGLONG dos_size = dos_text(file.number).size();
    for (;;) {
      if (all_ended(runs) || (logger && temporary_names_of(file) >= 2) ||
          (!marker && !logger && held(file.name)))
        break;
      WIN32_FILE_ATTRIBUTE_DATA data;
      if (GetFileAttributesExW(file.name.c_str(), GetFileExInfoStandard, &data) &&
          data.nFileSizeLow != dos_size)
        break;
      Sleep(1);
    }
    changes.emplace_back(make_change, std::ref(file),
                         marker || logger ? 0u : static_cast<unsigned>(random() % 16));
  }
  for (const PROCESS_INFORMATION& run : runs) WaitForSingleObject(run.hProcess, INFINITE);
  for (std::thread& thread : changes) thread.join();
  int faults = 0, undone = 0;
  for (const target& file : files) {
    bool this_undone = false;
    if (const std::string fault = fault_of(file, this_undone); !fault.empty()) {
      std::printf("%ls (%s): %s\n", file.name.c_str(), change_names[static_cast<int>(file.kind)],
                  fault.c_str());
      ++faults;
    }
    if (this_undone) {
      std::printf("%ls (%s): undone, its text kept\n", file.name.c_str(),
                  change_names[static_cast<int>(file.kind)]);
      ++undone;
    }
  }
  faults += names_left(files);
  std::printf("%d faults; %d removals or renames away undone\n", faults, undone);
  return faults == 0 ? 0 : 1;
}
