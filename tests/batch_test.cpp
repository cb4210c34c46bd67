// Runs of many files, with several copies in flight at once: every outcome
// is what a run taking the files one at a time would have given.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <cstdio>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "convert.h"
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
    for (int n = 0; n < file_count; ++n)
      write_file(dir_ / file_name(directory, n), text_of(n));
    return names_in(dir_ / directory);
  }

  // True when the files from `first_untouched` on hold their old text and
  // the others their new one.
  void expect_converted_before(int first_untouched, const std::string& directory = "") {
    for (int n = 0; n < file_count; ++n) {
      const std::string now = read_file(dir_ / file_name(directory, n));
      const std::string expected =
          n < first_untouched ? reference(text_of(n), false) : text_of(n);
      EXPECT_TRUE(now == expected) << file_name(directory, n) << " holds " << now.size()
                                   << " bytes";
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
                         middle_fault{"sync_together",
                                      "syncfs:EIO,fsync:EIO@"s += f10_copy_size},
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
  EXPECT_EQ(result.err, "f10.txt: Permission denied\n");
  for (int n = 0; n < file_count; ++n)
    EXPECT_TRUE(read_file(dir_ / file_name("", n)) ==
                (n == 10 ? text_of(n) : reference(text_of(n), false)))
        << n;
  EXPECT_EQ(names_in(dir_), names);
}

// The renames of a directory are synced once the run moves on from it: a
// failing sync of the first directory names its last file, which holds its
// new text, and ends the run before the second directory.
TEST_F(ManyFiles, DirectorySyncedWhenTheRunMovesOn) {
  write_files("a/");
  write_files("b/");
  const run_result result =
      run(dir_, {"-d", "a/*.txt", "b/*.txt"}, with_faults("fsync:EIO@dir"));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "a/f19.txt: converted, but its directory could not be synced: "
            "Input/output error\n");
  expect_converted_before(file_count, "a/");
  expect_converted_before(0, "b/");
}

// A copy whose rename failed never took its file's place: when the sync of
// the directory then fails too, that line names the last file that was put
// in place, and the failed file's own line says only what failed.
TEST_F(ManyFiles, FileWhoseRenameFailedIsNeverCalledConverted) {
  const std::set<std::string> names = write_files();
  const run_result result =
      run(dir_, {"-d", "*.txt"}, with_faults("rename:EIO@f10.txt,fsync:EIO@dir"));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "f09.txt: converted, but its directory could not be synced: Input/output error\n"
            "f10.txt: Input/output error\n");
  expect_converted_before(10);
  EXPECT_EQ(names_in(dir_), names);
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
    std::this_thread::sleep_for(std::chrono::microseconds(
        generator() % static_cast<unsigned>(span.count() + 1)));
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
