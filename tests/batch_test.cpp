// Runs of many files, with several copies in flight at once: every outcome
// is what a run taking the files one at a time would have given.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
#include <cstdio>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "file/convert.h"
#include "build_facilities.h"
#include "program.h"
#include "reference_rule.h"

using namespace std::string_literals;

namespace {

constexpr int file_count = 20;

std::string file_name(const std::string& directory, int n) {
  std::string name = directory;
  name += n < 10 ? "f0" : "f";
  name += std::to_string(n);
  name += ".txt";
  return name;
}

std::string small_file(int n) {
  std::string name = "s";
  name += std::to_string(n);
  return name;
}

// DOS text of a size of its own for each file, so that a fault can single
// out one file's copy by its size.
std::string text_of(int n) {
  std::string text;
  while (text.size() < 1000u + static_cast<unsigned>(n))
    text += std::string(static_cast<std::size_t>(n % 7 + 5), 'a' + n % 26) + "\r\n";
  text.resize(1000u + static_cast<unsigned>(n));
  return text;
}

class ManyFiles : public testing::Test {
 protected:
  // Writes the files; returns every name in the directory.
  std::set<std::string> write_files(const std::string& directory = "") {
    if (!directory.empty()) fs::create_directory(dir_ / directory);
    for (int n = 0; n < file_count; ++n) write_file(dir_ / file_name(directory, n), text_of(n));
    return names_in(dir_ / directory);
  }

  // True when the files from `first_untouched` on hold their old text and
  // the others their new one.
  void expect_converted_before(int first_untouched, const std::string& directory = "") {
    for (int n = 0; n < file_count; ++n) {
      const std::string now = read_file(dir_ / file_name(directory, n));
      const std::string expected = n < first_untouched ? reference(text_of(n), false) : text_of(n);
      EXPECT_TRUE(now == expected)
          << file_name(directory, n) << " holds " << now.size() << " bytes";
    }
  }

  scratch_directory scratch_;
  const fs::path& dir_ = scratch_.path();
};

struct middle_fault {
  const char* what;
  std::string faults;
};

class FaultInTheMiddle : public ManyFiles,
                         public testing::WithParamInterface<std::tuple<middle_fault, bool>> {};

// A file in the middle of a run fails while files before and after it are
// in flight: the ones before are converted, it and the ones after are left
// as they were, and no copy is left.
TEST_P(FaultInTheMiddle, EndsTheRunThereAndLeavesNoCopy) {
  const auto& [fault, named_copy] = GetParam();
  const std::set<std::string> names = write_files();
  std::string faults = named_copy ? "tmpfile:EOPNOTSUPP," : "";
  faults += fault.faults;
  const run_result result = run(dir_, {"-d", "*.txt"}, with_faults(faults));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "f10.txt: Input/output error\n");
  expect_converted_before(10);
  EXPECT_EQ(names_in(dir_), names);
}

const std::string f10_copy_size = std::to_string(reference(text_of(10), false).size());

INSTANTIATE_TEST_SUITE_P(
    Batch, FaultInTheMiddle,
    testing::Combine(testing::Values(
                         // Synced alone, where the system cannot sync a
                         // file system; and after such a sync failed.
                         middle_fault{"sync", "syncfs:ENOSYS,fsync:EIO@"s += f10_copy_size},
                         middle_fault{"sync_together", "syncfs:EIO,fsync:EIO@"s += f10_copy_size},
                         middle_fault{"rename", "rename:EIO@f10.txt"},
                         middle_fault{"open", "open:EIO@f10.txt"}),
                     testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).what) +
             (std::get<1>(info.param) ? "_named_copy" : "_unnamed_copy");
    });

// The sync that follows a group's sync of the file system is the oldest
// copy's own; where it fails, that copy fails, and is never synced again: a
// second fsync reports no error for what the first one's write-back lost.
TEST_F(ManyFiles, FailedSyncOfAGroupsOldestCopyIsNotRetried) {
  const std::set<std::string> names = write_files();
  const std::string f00_copy_size = std::to_string(reference(text_of(0), false).size());
  const run_result result = run(dir_, {"-d", "*.txt"}, with_faults("fsync:EIO:1@" + f00_copy_size));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "f00.txt: Input/output error\n");
  expect_converted_before(0);
  EXPECT_EQ(names_in(dir_), names);
}

TEST_F(ManyFiles, RefusedFileInTheMiddleIsReportedAndTheRunGoesOn) {
  const std::set<std::string> names = write_files();
  ASSERT_EQ(chmod((dir_ / "f10.txt").c_str(), 0444), 0);
  const run_result result = run(dir_, {"-d", "*.txt"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "f10.txt: left as it was: it is read-only\n");
  for (int n = 0; n < file_count; ++n)
    EXPECT_TRUE(read_file(dir_ / file_name("", n)) ==
                (n == 10 ? text_of(n) : reference(text_of(n), false)))
        << n;
  EXPECT_EQ(names_in(dir_), names);
}

// The lines of files `first` to `last` (of `directory`) whose directory's
// sync failed.
std::string unsynced_lines(int first, int last, const std::string& directory = "") {
  std::string lines;
  for (int n = first; n <= last; ++n)
    lines += file_name(directory, n) +
             ": converted, but its directory could not be synced: Input/output error\n";
  return lines;
}

// The renames of a directory are synced once the run moves on from it: a
// failing sync of the first directory names every file whose rename it
// covered, each of which holds its new text, and ends the run before the
// second directory.
TEST_F(ManyFiles, DirectorySyncedWhenTheRunMovesOn) {
  write_files("a/");
  write_files("b/");
  const run_result result = run(dir_, {"-d", "a/*.txt", "b/*.txt"}, with_faults("fsync:EIO@dir"));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, unsynced_lines(0, file_count - 1, "a/"));
  expect_converted_before(file_count, "a/");
  expect_converted_before(0, "b/");
}

// A copy whose rename failed never took its file's place: when the sync of
// the directory then fails too, its lines name the files that were put in
// place, and the failed file's own line says only what failed.
TEST_F(ManyFiles, FileWhoseRenameFailedIsNeverCalledConverted) {
  const std::set<std::string> names = write_files();
  const run_result result =
      run(dir_, {"-d", "*.txt"}, with_faults("rename:EIO@f10.txt,fsync:EIO@dir"));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, unsynced_lines(0, 9) + "f10.txt: Input/output error\n");
  expect_converted_before(10);
  EXPECT_EQ(names_in(dir_), names);
}

// Every sync of the directory in a run over 200 files fails in turn (the
// renames of a group, the removal of the names their old files waited
// under): each file whose change that sync covered gets its line, from the
// first file after the last sync that held; the run ends there, with no
// file put in place after it; and no name is left.
TEST_F(ManyFiles, FailedDirectorySyncNamesEveryFileItCovered) {
  constexpr int files = 200;
  std::vector<std::string> names;
  std::vector<std::string> arguments{"-d"};
  for (int n = 0; n < files; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "%03d.txt", n);
    names.emplace_back(name);
    arguments.emplace_back(name);
  }
  const std::string line_end =
      ": converted, but its directory could not be synced: Input/output error";
  std::set<int> group_starts{0};
  int failing = 1;
  for (;; ++failing) {
    SCOPED_TRACE("directory sync " + std::to_string(failing) + " failing");
    for (int n = 0; n < files; ++n) write_file(dir_ / names[n], text_of(n % file_count));
    const run_result result =
        run(dir_, arguments, with_faults("fsync:EIO:" + std::to_string(failing) + "@dir"));
    if (result.status == 0) {
      EXPECT_EQ(result.err, "");
      break;
    }
    ASSERT_EQ(result.status, 1);
    // The lines: files first to last, in order, each with the line.
    std::istringstream lines(result.err);
    int first = -1, last = -1;
    for (std::string line; std::getline(lines, line);) {
      const int n = line.size() > 3 ? std::atoi(line.substr(0, 3).c_str()) : -1;
      ASSERT_TRUE(n >= 0 && n < files && line == names[n] + line_end) << line;
      if (first < 0) first = n;
      ASSERT_TRUE(last < 0 || n == last + 1) << line;
      last = n;
    }
    ASSERT_GE(first, 0) << result.err;
    EXPECT_TRUE(group_starts.count(first)) << "the lines begin at " << names[first];
    group_starts.insert(last + 1);
    for (int n = 0; n < files; ++n)
      EXPECT_TRUE(read_file(dir_ / names[n]) ==
                  (n <= last ? reference(text_of(n % file_count), false) : text_of(n % file_count)))
          << names[n];
    EXPECT_EQ(names_in(dir_), std::set<std::string>(names.begin(), names.end()));
    ASSERT_LT(failing, 40) << "more directory syncs than a run of 200 files makes";
  }
  // A rename's sync and the sync of the old names' removal for at least
  // two groups were each failed.
  EXPECT_GE(failing, 5);
}

// A file system that turns read-only under a failing disk lets no name
// go: the directory's sync fails, the 11th file's rename too, and every
// removal. Every name left beside the files (the names the old files waited
// under, and the copies in flight with the named kind) has its line.
class ReadOnlyAtTheEnd : public ManyFiles, public testing::WithParamInterface<bool> {};

TEST_P(ReadOnlyAtTheEnd, EveryNameLeftHasItsLine) {
  const std::set<std::string> files = write_files();
  std::string faults = GetParam() ? "tmpfile:EOPNOTSUPP," : "";
  faults += "fsync:EIO@dir,rename:EROFS@f10.txt,unlink:EROFS";
  const run_result result = run(dir_, {"-d", "*.txt"}, with_faults(faults));
  EXPECT_EQ(result.status, 1);
  expect_converted_before(10);
  const std::string left_line = ": left behind, it could not be removed: Read-only file system";
  std::set<std::string> named;
  std::istringstream lines(result.err);
  for (std::string line; std::getline(lines, line);)
    if (line.ends_with(left_line)) named.insert(line.substr(0, line.size() - left_line.size()));
  std::set<std::string> left;
  for (const std::string& name : names_in(dir_))
    if (!files.count(name)) left.insert(name);
  EXPECT_FALSE(left.empty()) << "nothing was left: the faults did not reach the removals";
  EXPECT_EQ(named, left) << result.err;
  EXPECT_TRUE(result.err.starts_with(unsynced_lines(0, 9) + "f10.txt: Read-only file system\n"))
      << result.err;
}

INSTANTIATE_TEST_SUITE_P(Copies, ReadOnlyAtTheEnd, testing::Bool(),
                         [](const auto& info) { return info.param ? "NamedCopy" : "UnnamedCopy"; });

// A name left behind is a failure of its own: with nothing else failing,
// the old file's name that cannot be removed still makes the status 1.
TEST_F(ManyFiles, ANameLeftBehindAloneMakesTheStatusOne) {
  write_file(dir_ / "a.txt", "a\r\n");
  const run_result result = run(dir_, {"-d", "a.txt"}, with_faults("unlink:EROFS"));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(read_file(dir_ / "a.txt"), "a\n");
  std::set<std::string> left = names_in(dir_);
  ASSERT_EQ(left.erase("a.txt"), 1u);
  ASSERT_EQ(left.size(), 1u) << result.err;
  EXPECT_EQ(result.err,
            *left.begin() + ": left behind, it could not be removed: Read-only file system\n");
}

// Small copies of one directory are made durable a group at a time, by one
// sync of their file system; once such a sync is slow (another program's
// unwritten data, which every later one would wait for too) each later
// copy is synced alone. strace holds the first sync 300 ms, over the 200 ms
// bound: at most the group already gathering meanwhile is synced together
// after it, where 200 files would take six or seven such syncs.
TEST_F(ManyFiles, SlowSyncOfTheFileSystemSendsLaterCopiesAlone) {
  SKIP_WITHOUT(syncfs);
  if (std::system("command -v strace >/dev/null") != 0) GTEST_SKIP() << "no strace";
  constexpr int files = 200;
  for (int n = 0; n < files; ++n) write_file(dir_ / (small_file(n) + ".txt"), text_of(n % 50));
  run_options options;
  options.program = "strace";
  options.environment = {"ASAN_OPTIONS=detect_leaks=0"};  // the leak check cannot trace
  const run_result result =
      run(dir_,
          {"-f", "-qq", "-o", "trace", "-e", "trace=syncfs,fsync", "-e",
           "inject=syncfs:delay_exit=300000:when=1", EOLCONV_BINARY, "-d", "*.txt"},
          options);
  EXPECT_EQ(result.status, 0) << result.err;
  for (int n = 0; n < files; ++n)
    EXPECT_TRUE(read_file(dir_ / (small_file(n) + ".txt")) == reference(text_of(n % 50), false))
        << n;
  const std::string trace = read_file(dir_ / "trace");
  std::size_t syncs_together = 0;
  for (std::size_t at = trace.find("syncfs("); at != std::string::npos;
       at = trace.find("syncfs(", at + 1))
    ++syncs_together;
  EXPECT_GE(syncs_together, 1u);
  EXPECT_LE(syncs_together, 2u) << trace;
}

// The old files of a group are closed on several threads, once the names
// they waited under are removed and that removal synced. A close that fails
// among them (the 100th: in the second group of 64) names a file put in
// place; the run ends at the next directory sync, so files are converted up
// to a point after it, in order, and untouched from there, with no name
// left behind.
TEST_F(ManyFiles, FailedCloseOfAnOldFileAmongManyEndsTheRunInOrder) {
  constexpr int files = 300;
  const auto name_of = [](int n) {
    char name[32];
    std::snprintf(name, sizeof name, "s%03d.txt", n);
    return std::string(name);
  };
  for (int n = 0; n < files; ++n) write_file(dir_ / name_of(n), text_of(n % 50));
  const std::set<std::string> names = names_in(dir_);
  const run_result result = run(dir_, {"-d", "*.txt"}, with_faults("close:EIO:100@old"));
  EXPECT_EQ(result.status, 1);
  const std::string failing = result.err.substr(0, result.err.find(':'));
  EXPECT_EQ(result.err,
            failing + ": converted, but closing the old file failed: Input/output error\n");
  int converted = 0;
  while (converted < files &&
         read_file(dir_ / name_of(converted)) == reference(text_of(converted % 50), false))
    ++converted;
  EXPECT_GT(converted, failing.empty() ? files : std::stoi(failing.substr(1)));
  EXPECT_LT(converted, files);
  for (int n = converted; n < files; ++n)
    EXPECT_TRUE(read_file(dir_ / name_of(n)) == text_of(n % 50)) << name_of(n);
  EXPECT_EQ(names_in(dir_), names);
}

// Termination signals at random moments of a run over many small files,
// with named copies in flight: every file holds its old or its new text,
// and no copy is left.
TEST_F(ManyFiles, TerminationLeavesWholeFilesAndNoCopy) {
  std::vector<std::string> texts;
  for (int n = 0; n < 400; ++n) {
    texts.push_back(text_of(n % 97));
    write_file(dir_ / small_file(n), texts.back());
  }
  const std::set<std::string> names = names_in(dir_);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(run(dir_, {"-d", "s*"}, with_faults("tmpfile:EOPNOTSUPP")).status, 0);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  std::mt19937 generator(11);
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  for (int round = 0; round < 9; ++round) {
    for (int n = 0; n < 400; ++n) write_file(dir_ / small_file(n), texts[n]);
    running_program program(dir_, {"-d", "s*"}, with_faults("tmpfile:EOPNOTSUPP"));
    std::this_thread::sleep_for(
        std::chrono::microseconds(generator() % static_cast<unsigned>(span.count() + 1)));
    kill(program.pid(), signals[round % 3]);
    program.finish();
    for (int n = 0; n < 400; ++n) {
      const std::string now = read_file(dir_ / small_file(n));
      ASSERT_TRUE(now == texts[n] || now == reference(texts[n], false))
          << "round " << round << ": " << small_file(n);
    }
    EXPECT_EQ(names_in(dir_), names) << "round " << round;
  }
}

}  // namespace
