// eolconv: rewrites the line ends of text files in place.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "batch/batch.h"
#include "batch/quiet_threads.h"
#include "search/find.h"
#include "file/names_left.h"
#include "file/shown_name.h"
#ifdef _WIN32
#include <vector>

#include "win32/win32.h"
#else
#include <fcntl.h>
#include <signal.h>
#endif

namespace {

constexpr char usage_text[] =
    "Program converts text files from DOS to UNIX and reverse\n"
    "To use type %s -[u|d] <file names>\n"
    "-u indicates input text files are UNIX type, -d DOS (\\n\\r)\n"
    "Wild card are SUPPORTED\n";

// One line for a file that was not converted, which alone makes the status
// 1: a line that cannot be written (its reader is gone) changes nothing
// more. A name, and a reason that holds one, is shown so that the line
// stays one line of text.
void report(const file_result& result) {
  const std::string line = shown_name(result.name) + ": " + shown_name(result.reason);
#ifdef _WIN32
  write_error_line(line);
#else
  std::fprintf(stderr, "%s\n", line.c_str());
#endif
}

// Output that never reached its reader is a failure like any other.
int finish(int status) {
  if (std::fclose(stdout) != 0) return 1;
  return status;
}

#ifndef _WIN32
// A standard descriptor that whoever started us closed would be taken by
// the first file opened, and the usage text or an error line would then be
// written into that file: each is held by /dev/null instead.
void keep_standard_descriptors_taken() {
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) < 0) std::exit(1);
}

// A line whose reader has gone (`eolconv -d '*' 2>&1 | head -1`) fails to
// be written, and the run goes on: its work is the files, not the lines,
// and a signal then would end it with copies left beside the files.
void let_lines_without_a_reader_fail() { signal(SIGPIPE, SIG_IGN); }
#endif

int run(int argc, char** argv) {
#ifndef _WIN32
  keep_standard_descriptors_taken();
  let_lines_without_a_reader_fail();
#endif
  if (argc < 2 || (std::strcmp(argv[1], "-u") != 0 && std::strcmp(argv[1], "-d") != 0)) {
    std::printf(usage_text, argv[0] != nullptr ? argv[0] : "eolconv");
    return finish(1);
  }
  const bool unix_to_dos = std::strcmp(argv[1], "-d") != 0;
  if (argc == 2) return finish(0);

  prepare_signals();
  batch files(unix_to_dos, report);
  std::vector<std::string_view> patterns(argv + 2, argv + argc);
  expect_patterns(patterns);
  find_record ffblk;
  bool going = true;
  for (int cur_arg = 1; going && cur_arg < argc - 1; ++cur_arg) {
    const char* pattern = argv[cur_arg + 1];
    try {
      const std::string directory(split_pattern(pattern).directory);
      int done = find_first(pattern, ffblk);
      if (search_failed(done)) going = files.end_with(out_of_memory(pattern));
      if (const std::string reason = search_refusal(done); !reason.empty())
        going = files.tell({file_result::refused, pattern, reason});
      for (; going && done == 0; done = find_next(ffblk))
        going = files.add(directory + ffblk.name, ffblk.copies, ffblk.directory);
    } catch (const std::bad_alloc&) {
      clear(ffblk);
      going = files.end_with(out_of_memory(pattern));
    }
  }
  bool all_converted = files.finish();
  for (const file_result& left : take_names_left()) {
    report(left);
    all_converted = false;
  }
  return finish(all_converted ? 0 : 1);
}

}  // namespace

#ifdef _WIN32
// The command line comes as UTF-16, so that any file name can be given; the
// program works in UTF-8.
int wmain(int argc, wchar_t** wide_argv) {
  try {
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) args.push_back(to_utf8(wide_argv[i]));
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return run(argc, argv.data());
  } catch (const std::bad_alloc&) {
    // Before the first file, as on POSIX: nothing was written.
    write_error_line(std::string("eolconv: ") + std::strerror(ENOMEM));
    return 1;
  }
}
#else
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    // Before the first file: nothing was written.
    std::fprintf(stderr, "%s: %s\n", argc > 0 ? argv[0] : "eolconv", std::strerror(ENOMEM));
    return 1;
  }
}
#endif
