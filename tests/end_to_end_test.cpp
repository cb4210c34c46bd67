// Runs the built program in a scratch directory and checks its status, its
// output and the bytes of the files.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "posix/access_list_posix.h"
#include "build_facilities.h"
#include "program.h"
#include "reference_rule.h"

using namespace std::string_literals;

namespace {

// The three texts are one input and its two results: -d drops each CR byte, and -u also puts one
// CR after each LF. The input holds a lone CR, an empty line, a byte 0x1a, a NUL and a byte 0xff,
// and does not end in a line end. The s suffix keeps the NUL from cutting the literal short.
const std::string dos_text = "one\r\ntwo\r\n\r\nlone\rCR\x1a\0\xff"s;
const std::string unix_text = "one\ntwo\n\nloneCR\x1a\0\xff"s;
// What -u makes of unix_text, and of dos_text as well, since CRs already there are dropped before
// the new ones go in.
const std::string widened = "one\n\rtwo\n\r\n\rloneCR\x1a\0\xff"s;

// Google Test builds a new fixture for each test, so no test sees the files another one made.
class EndToEnd : public testing::Test {
 protected:
  scratch_directory scratch_;
  // Bound to the path held by scratch_, so it must stay declared after it: members are initialised
  // in the order they are declared.
  const fs::path& dir_ = scratch_.path();
};

TEST_F(EndToEnd, CommandLineCheckAndStatuses) {
  const std::string usage =
      "Program converts text files from DOS to UNIX and reverse\n"
      "To use type "s +
      EOLCONV_BINARY +
      " -[u|d] <file names>\n"
      "-u indicates input text files are UNIX type, -d DOS (\\n\\r)\n"
      "Wild card are SUPPORTED\n";
  struct {
    std::vector<std::string> args;
    int status;
    bool prints_usage;
  } const cases[] = {
      {{}, 1, true},
      {{"-x"}, 1, true},
      {{"-U", "a"}, 1, true},
      {{"-D", "a"}, 1, true},
      {{"a"}, 1, true},
      {{"-ud", "a"}, 1, true},
      {{"u", "a"}, 1, true},
      {{"-u"}, 0, false},
      {{"-d"}, 0, false},
      {{"-d", "-u"}, 0, false},
      {{"-d", "none.xyz"}, 0, false},
  };
  write_file(dir_ / "a", dos_text);
  for (const auto& c : cases) {
    const run_result result = run(dir_, c.args);
    const std::string shown = testing::PrintToString(c.args);
    EXPECT_EQ(result.status, c.status) << shown;
    EXPECT_EQ(result.out, c.prints_usage ? usage : "") << shown;
    EXPECT_EQ(result.err, "") << shown;
    EXPECT_EQ(read_file(dir_ / "a"), dos_text) << shown;
  }
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"a"});
}

// Closed standard descriptors: a run that has nothing to say there does
// not fail, and what it would say never lands in a file it works on.
TEST_F(EndToEnd, ClosedStandardOutputAndError) {
  // The read-only b.txt gives the last run below something to complain about. The s suffix makes
  // the comparison one of text rather than of two pointers.
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"})
    write_file(dir_ / name, dos_text, name == "b.txt"s ? 0444 : 0644);
  run_result result = run(dir_, {"-d"}, {.stdout_closed = true});
  EXPECT_EQ(result.status, 0);
  result = run(dir_, {"-d", "a.txt"}, {.stdout_closed = true});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // An open takes the lowest free descriptor, so with 1 and 2 closed a file being converted could
  // get one of those numbers, and the complaint about b.txt would be written into it. The exact
  // texts of the other files, compared below, would show that.
  result = run(dir_, {"-d", "*.txt"}, {.stdout_closed = true, .stderr_closed = true});
  EXPECT_EQ(result.status, 1);  // b.txt was refused
  for (const char* name : {"a.txt", "c.txt", "d.txt"})
    EXPECT_EQ(read_file(dir_ / name), unix_text) << name;
  EXPECT_EQ(read_file(dir_ / "b.txt"), dos_text);
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"a.txt", "b.txt", "c.txt", "d.txt"}));
}

// A line whose reader has gone (2>&1 | head -1) is a line lost, not the end
// of the run: every other file converts, no copy is left, and the status
// says a line could not be written. The usage text alike.
TEST_F(EndToEnd, LinesWithoutAReaderStopNoConversion) {
  std::set<std::string> names;
  for (int n = 0; n < 300; ++n) {
    const std::string name = "f" + std::to_string(n).append(".txt");
    write_file(dir_ / name, dos_text, n == 1 ? 0444 : 0644);
    names.insert(name);
  }
  run_result result = run(dir_, {"-d", "*.txt"}, {.stderr_reader_gone = true});
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(names_in(dir_), names);
  for (const std::string& name : names)
    EXPECT_EQ(read_file(dir_ / name), name == "f1.txt" ? dos_text : unix_text) << name;
  result = run(dir_, {"-x"}, {.stdout_reader_gone = true});
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 1);
}

// A name that holds a control character, or bytes that are not UTF-8, is
// shown quoted: it can neither forge a line nor reach the terminal as a
// control code. Ordinary names, spaces and UTF-8 among them, show as they are.
TEST_F(EndToEnd, NamesCannotForgeALine) {
  const std::string forged =
      "evil\nreal.txt: converted, but its directory could not be synced: Input-output "
      "error\nz";
  for (const std::string& name :
       {forged, "esc\x1b[31mred"s, "caf\xc3\xa9 \xff.txt"s, "caf\xc3\xa9 x.txt"s})
    write_file(dir_ / name, dos_text, 0444);
  const run_result result = run(dir_, {"-d", "*"});
  EXPECT_EQ(result.status, 1);
  std::multiset<std::string> lines;
  std::istringstream err(result.err);
  for (std::string line; std::getline(err, line);) lines.insert(line);
  const std::string tail = ": left as it was: it is read-only";
  EXPECT_EQ(lines, (std::multiset<std::string>{
                       "$'evil\\nreal.txt: converted, but its directory could not be synced: "
                       "Input-output error\\nz'" +
                           tail,
                       "$'esc\\e[31mred'" + tail, "$'caf\xc3\xa9 \\xFF.txt'" + tail,
                       "caf\xc3\xa9 x.txt" + tail}))
      << result.err;
}

// The second run starts from the first one's result, so a.txt goes from DOS to UNIX text and then
// to LF CR. Output and errors are joined because both must be empty.
TEST_F(EndToEnd, ConvertsInBothDirections) {
  write_file(dir_ / "a.txt", dos_text);
  run_result result = run(dir_, {"-d", "a.txt"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_EQ(read_file(dir_ / "a.txt"), unix_text);

  result = run(dir_, {"-u", "a.txt"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_EQ(read_file(dir_ / "a.txt"), widened);

  write_file(dir_ / "empty", "");
  EXPECT_EQ(run(dir_, {"-u", "empty"}).status, 0);
  EXPECT_EQ(read_file(dir_ / "empty"), "");
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"a.txt", "empty"}));
}

TEST_F(EndToEnd, PatternsWithAndWithoutDirectories) {
  fs::create_directory(dir_ / "sub");
  for (const char* name :
       {"a.txt", "b.txt", "c.dat", "sub/x.txt", "sub/y.txt", "sub/z.dat", "sub\\w.txt"})
    write_file(dir_ / name, dos_text);
  // The backslash is an ordinary byte here: "sub\*.txt" names files in the
  // current directory whose names begin with "sub\", not files in sub/.
  const run_result result = run(dir_, {"-d", "*.txt", "none.xyz", "sub/*.txt", "sub\\*.txt"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out + result.err, "");
  for (const char* name : {"a.txt", "b.txt", "sub/x.txt", "sub/y.txt", "sub\\w.txt"})
    EXPECT_EQ(read_file(dir_ / name), unix_text) << name;
  for (const char* name : {"c.dat", "sub/z.dat"})
    EXPECT_EQ(read_file(dir_ / name), dos_text) << name;
  EXPECT_EQ(names_in(dir_),
            (std::set<std::string>{"a.txt", "b.txt", "c.dat", "sub", "sub\\w.txt"}));
  EXPECT_EQ(names_in(dir_ / "sub"), (std::set<std::string>{"x.txt", "y.txt", "z.dat"}));
}

TEST_F(EndToEnd, HiddenFilesMatchAndOnlyRegularFilesAreTouched) {
  const fs::path outside = dir_ / "outside";
  fs::create_directory(outside);
  write_file(outside / "target", dos_text);
  const fs::path work = dir_ / "work";
  fs::create_directory(work);
  write_file(work / ".hidden", dos_text);
  write_file(work / "plain", dos_text);
  // The name the old program used for its scratch copy is an ordinary file.
  write_file(work / "t023489d.tmp", dos_text);
  // A copy of the form this program leaves only after a kill is not data;
  // this one belongs to no file here, so nothing removes it either.
  write_file(work / ".gone.AbCdEfGh.eolconv-tmp", dos_text);
  fs::create_directory(work / "subdir");
  write_file(work / "subdir" / "inner", dos_text);
  fs::create_symlink(outside / "target", work / "link");
  ASSERT_EQ(mkfifo((work / "fifo").c_str(), 0644), 0);
  // Opening a device can act on it: a run never opens one, nor a FIFO. An
  // open of either fails here, which would end the run with a line.
  std::set<std::string> others = {"fifo"};
  if (mknod((work / "device").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0) {
    others.insert("device");
    const run_result device_run = run(work, {"-d", "*"}, with_faults("open:EIO@device"));
    EXPECT_EQ(device_run.status, 0) << device_run.err;
  }

  const run_result result = run(work, {"-d", "*"}, with_faults("open:EIO@fifo"));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out + result.err, "");
  for (const char* name : {".hidden", "plain", "t023489d.tmp"})
    EXPECT_EQ(read_file(work / name), unix_text) << name;
  EXPECT_EQ(read_file(work / ".gone.AbCdEfGh.eolconv-tmp"), dos_text);
  EXPECT_EQ(read_file(work / "subdir" / "inner"), dos_text);
  EXPECT_EQ(read_file(outside / "target"), dos_text);
  EXPECT_TRUE(fs::is_symlink(work / "link"));
  EXPECT_EQ(fs::read_symlink(work / "link"), outside / "target");
  EXPECT_TRUE(S_ISFIFO(status_of(work / "fifo").st_mode));
  std::set<std::string> names = {".hidden", "plain", "t023489d.tmp", ".gone.AbCdEfGh.eolconv-tmp",
                                 "subdir",  "link"};
  names.insert(others.begin(), others.end());
  EXPECT_EQ(names_in(work), names);
}

// A file already in the target form keeps its inode, date, hard links and
// mode, read-only or not; one that differs anywhere, even only in its first
// or last byte or across the boundary of two read blocks, is converted whole.
TEST_F(EndToEnd, OnlyFilesThatNeedAChangeAreRewritten) {
  constexpr std::size_t block = 256 * 1024;  // what the program reads at once
  std::string long_unix;
  // Line lengths run from 0 to 96 and start again, so line ends fall at many different offsets.
  // The text grows to at least 786432 bytes, which is three full blocks.
  for (std::size_t i = 0; long_unix.size() < 3 * block; ++i)
    long_unix += std::string(i % 97, 'a') + "\n";
  const std::string long_lfcr = reference(long_unix, true);
  // An LF that ends the first block, with its CR opening the second or not.
  const std::string split_pair = std::string(block - 1, 'x') + "\n\ry\n\r";
  const std::string split_lone = std::string(block - 1, 'x') + "\nyy\n\r";
  // The mode may be left out and is then 0644. The 0444 cases are ones that need no change: such a
  // file is not refused, because nothing has to be written.
  struct {
    const char* what;
    const char* flag;
    std::string text;
    bool rewritten;
    mode_t mode = 0644;
  } const cases[] = {
      {"UNIX text, -d", "-d", long_unix, false},
      {"read-only UNIX text, -d", "-d", long_unix, false, 0444},
      {"LF CR text, -u", "-u", long_lfcr, false},
      {"read-only LF CR text, -u", "-u", long_lfcr, false, 0444},
      {"LF CR pair across blocks, -u", "-u", split_pair, false},
      {"empty, -d", "-d", "", false},
      {"empty, -u", "-u", "", false},
      {"no line end, -u", "-u", std::string(1000, 'x'), false},
      {"last byte a CR, -d", "-d", long_unix + "\r", true},
      {"first byte a CR, -d", "-d", "\r" + long_unix, true},
      {"last LF without its CR, -u", "-u", long_lfcr + "z\n", true},
      {"first byte a CR, -u", "-u", "\r" + long_lfcr, true},
      {"doubled CR in the last block, -u", "-u", long_lfcr + "\r", true},
      {"LF at a block's end without its CR, -u", "-u", split_lone, true},
      {"DOS text, -u", "-u", reference(long_unix, false) + "\r\n", true},
  };
  // Both times are set far in the past, so that a rewrite is sure to change the seconds of the
  // modification time. With the time write_file left, a rewrite within the same second would go
  // unnoticed.
  const struct timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
  for (const auto& c : cases) {
    const fs::path file = dir_ / "a.txt";
    write_file(file, c.text, c.mode);
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), long_ago, 0), 0);
    // The second name tells a replaced file from one left alone: a new file put in place of a.txt
    // takes only that name, so its link count is 1, while an untouched file still counts 2.
    fs::create_hard_link(file, dir_ / "link");
    const struct stat before = status_of(file);

    const run_result result = run(dir_, {c.flag, "a.txt"});
    EXPECT_EQ(result.status, 0) << c.what;
    EXPECT_EQ(result.out + result.err, "") << c.what;
    const std::string expected = reference(c.text, c.flag == "-u"s);
    // Checks the table, not the program: the reference rule must agree that this text changes, or
    // that it does not.
    EXPECT_EQ(expected != c.text, c.rewritten) << c.what << ": the case is wrong";
    // Compared inside EXPECT_TRUE so that a failure does not print texts of several hundred
    // kilobytes.
    EXPECT_TRUE(read_file(file) == expected) << c.what;
    const struct stat after = status_of(file);
    EXPECT_EQ(after.st_ino != before.st_ino, c.rewritten) << c.what;
    EXPECT_EQ(after.st_mtim.tv_sec != before.st_mtim.tv_sec, c.rewritten) << c.what;
    EXPECT_EQ(after.st_nlink, c.rewritten ? 1u : 2u) << c.what;
    EXPECT_EQ(after.st_mode & 07777, c.mode) << c.what;
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"a.txt", "link"})) << c.what;
    // Both names have to go before the next case, since create_hard_link fails when the name it is
    // to make exists.
    fs::remove(file);
    fs::remove(dir_ / "link");
  }
}

// Named directly, by pattern and directly again, the file may be visited three times. Only a rule
// that drops old CRs before adding new ones ends at LF CR; adding alone would give LF CR CR on the
// second visit.
TEST_F(EndToEnd, SameFileTwiceEndsAsAfterOnce) {
  write_file(dir_ / "a.txt", unix_text);
  const run_result result = run(dir_, {"-u", "a.txt", "*.txt", "a.txt"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read_file(dir_ / "a.txt"), widened);
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"a.txt"});
}

// Every line says what happened: a refusal, in this program's words with
// the system's after them, leaves its file as it was and the run goes on to
// z.txt; a failure, in the system's words alone, ends the run there. Run as
// `nobody`, in a directory anyone may write.
struct line_case {
  const char* label;
  uid_t owner;
  gid_t group;
  mode_t mode;
  const char* line;  // after "a.txt: "
  bool run_goes_on;
};

class EveryLine : public testing::TestWithParam<line_case> {};

TEST_P(EveryLine, SaysWhatHappened) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set up files for another user";
  const line_case& c = GetParam();
  const scratch_directory scratch;
  const fs::path& dir = scratch.path();
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  write_file(dir / "a.txt", dos_text, c.mode);
  ASSERT_EQ(chown((dir / "a.txt").c_str(), c.owner, c.group), 0);
  write_file(dir / "z.txt", dos_text);
  ASSERT_EQ(chown((dir / "z.txt").c_str(), nobody, nogroup), 0);
  const run_result result = run(dir, {"-d", "a.txt", "z.txt"}, {.as_nobody = true});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "a.txt: "s + c.line + "\n");
  EXPECT_EQ(read_file(dir / "z.txt"), c.run_goes_on ? unix_text : dos_text);
  chmod((dir / "a.txt").c_str(), 0600);
  EXPECT_EQ(read_file(dir / "a.txt"), dos_text);
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, EveryLine,
    testing::Values(
        line_case{"ReadOnly", nobody, nogroup, 0444, "left as it was: it is read-only", true},
        line_case{"NotWritable", 0, 0, 0644,
                  "left as it was: this user may not write it (Permission denied)", true},
        line_case{"AnotherUsersUnreadable", 0, 0, 0600,
                  "left as it was: another user's file that this user may not read "
                  "(Permission denied)",
                  true},
        line_case{"GroupNotKept", nobody, 0, 0644,
                  "left as it was: the new file could not be given its owner and group "
                  "(Operation not permitted)",
                  true},
        line_case{"OwnUnreadable", nobody, nogroup, 0200, "Permission denied", false}),
    [](const auto& info) { return std::string(info.param.label); });

// Where the build left nothing out (Linux, x86-64 or aarch64), it has every
// facility the tests would otherwise skip for: one lost on the way (a
// header, a macro, a configure check) fails here.
TEST(BuildFacilities, EveryOneIsThereWhereNoneWasLeftOut) {
#if defined(EOLCONV_EVERY_FACILITY_EXPECTED)
  EXPECT_TRUE(built_with_leases);
  EXPECT_TRUE(built_with_exchange);
  EXPECT_TRUE(built_with_unnamed_copies);
  EXPECT_TRUE(built_with_syncfs);
  EXPECT_TRUE(built_with_link_by_descriptor);
  EXPECT_TRUE(built_with_path_only_directories);
#else
  GTEST_SKIP() << "this build leaves facilities out, or is not for Linux";
#endif
}

TEST_F(EndToEnd, ReadOnlyFileIsLeftAndTheRunGoesOn) {
  write_file(dir_ / "a.txt", dos_text);
  write_file(dir_ / "b.txt", dos_text, 0444);
  write_file(dir_ / "c.txt", dos_text);
  const run_result result = run(dir_, {"-d", "*.txt"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "b.txt: left as it was: it is read-only\n");
  EXPECT_EQ(read_file(dir_ / "a.txt"), unix_text);
  EXPECT_EQ(read_file(dir_ / "b.txt"), dos_text);
  EXPECT_EQ(read_file(dir_ / "c.txt"), unix_text);
  EXPECT_EQ(status_of(dir_ / "b.txt").st_mode & 07777, 0444u);
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"a.txt", "b.txt", "c.txt"}));
}

// Root reads and writes anything, so the checks that depend on access rights
// run the program as an unprivileged user.
TEST_F(EndToEnd, AccessFailuresAsAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set up files for another user";
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  struct file_setup {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
  } const files[] = {
      {"a.txt", nobody, nogroup, 0644},  // converted
      {"b.txt", 0, 0, 0644},             // may not be written: refused
      {"c.txt", nobody, 0, 0644},        // its group cannot be kept: refused
      {"d.txt", 0, 0, 0600},             // another user's, cannot be opened: refused
      {"e.txt", nobody, nogroup, 0644},  // converted
  };
  for (const file_setup& f : files) {
    write_file(dir_ / f.name, dos_text, f.mode);
    ASSERT_EQ(chown((dir_ / f.name).c_str(), f.owner, f.group), 0);
  }
  const run_result result = run(dir_, {"-d", "*.txt"}, {.as_nobody = true});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "b.txt: left as it was: this user may not write it (Permission denied)\n"
            "c.txt: left as it was: the new file could not be given its owner and group (Operation "
            "not permitted)\n"
            "d.txt: left as it was: another user's file that this user may not read (Permission "
            "denied)\n");
  for (const char* name : {"a.txt", "e.txt"}) EXPECT_EQ(read_file(dir_ / name), unix_text) << name;
  for (const char* name : {"b.txt", "c.txt", "d.txt"})
    EXPECT_EQ(read_file(dir_ / name), dos_text) << name;
  for (const file_setup& f : files) {
    const struct stat st = status_of(dir_ / f.name);
    EXPECT_EQ(st.st_uid, f.owner) << f.name;
    EXPECT_EQ(st.st_gid, f.group) << f.name;
  }
  EXPECT_EQ(names_in(dir_).size(), std::size(files));
}

// A directory that may be searched and written but not read (0733): its
// files cannot be found by a pattern, but a file named in it is converted.
TEST_F(EndToEnd, NamedFileInADirectoryThatCannotBeListed) {
  SKIP_WITHOUT(path_only_directories);
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set up files for another user";
  // Lets the other user pass through the scratch directory to wx, without the right to create
  // anything in it.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir_ / "wx").c_str(), 0733), 0);
  ASSERT_EQ(chmod((dir_ / "wx").c_str(), 0733), 0);  // whatever the umask
  write_file(dir_ / "wx" / "f.txt", dos_text);
  write_file(dir_ / "wx" / "g.txt", dos_text);
  for (const char* name : {"f.txt", "g.txt"})
    ASSERT_EQ(chown((dir_ / "wx" / name).c_str(), nobody, nogroup), 0);

  // A pattern needs a listing, which this directory denies. That counts as no match, with status 0
  // and no message, not as a failure.
  const run_result listed = run(dir_, {"-d", "wx/*"}, {.as_nobody = true});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out + listed.err, "");
  EXPECT_EQ(read_file(dir_ / "wx" / "f.txt"), dos_text);

  const run_result named = run(dir_, {"-d", "wx/f.txt"}, {.as_nobody = true});
  EXPECT_EQ(named.status, 0);
  EXPECT_EQ(named.out + named.err, "");
  EXPECT_EQ(read_file(dir_ / "wx" / "f.txt"), unix_text);
  EXPECT_EQ(read_file(dir_ / "wx" / "g.txt"), dos_text);
  EXPECT_EQ(status_of(dir_ / "wx" / "f.txt").st_uid, nobody);
  EXPECT_EQ(names_in(dir_ / "wx"), (std::set<std::string>{"f.txt", "g.txt"}));
}

// A file 22 directories deep, its path longer than the system takes in one
// call: found by name and by pattern all the same.
TEST_F(EndToEnd, PathLongerThanTheSystemTakesInOneCall) {
  int at = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(at, 0);
  std::string path;
  for (int level = 1; level <= 22; ++level) {
    std::string name = "d";
    name += std::to_string(level);
    name.append(197, 'x');
    ASSERT_EQ(mkdirat(at, name.c_str(), 0755), 0);
    const int next = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(at);
    ASSERT_GE(at = next, 0);
    path += name;
    path += '/';
  }
  ASSERT_GT(path.size(), static_cast<std::size_t>(PATH_MAX));
  const auto write_here = [&](const char* name) {
    const int fd = openat(at, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, dos_text.data(), dos_text.size()), static_cast<ssize_t>(dos_text.size()));
    close(fd);
  };
  const auto read_here = [&](const char* name) {
    const int fd = openat(at, name, O_RDONLY | O_CLOEXEC);
    std::string text(4096, '\0');
    const ssize_t got = fd < 0 ? -1 : read(fd, text.data(), text.size());
    if (fd >= 0) close(fd);
    text.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return text;
  };
  write_here("f.txt");
  write_here("g.txt");

  const run_result named = run(dir_, {"-d", path + "f.txt"});
  EXPECT_EQ(named.status, 0);
  EXPECT_EQ(named.out + named.err, "");
  EXPECT_EQ(read_here("f.txt"), unix_text);
  EXPECT_EQ(read_here("g.txt"), dos_text);
  const run_result pattern = run(dir_, {"-d", path + "*"});
  EXPECT_EQ(pattern.status, 0);
  EXPECT_EQ(pattern.out + pattern.err, "");
  EXPECT_EQ(read_here("g.txt"), unix_text);
  close(at);
}

TEST_F(EndToEnd, WriteFailureLeavesTheFileWhole) {
  const std::string lines(12 * 1024, '\n');  // widens to 24 KiB
  write_file(dir_ / "a.txt", lines);
  write_file(dir_ / "b.txt", lines);
  const run_result result = run(dir_, {"-u", "*.txt"}, {.file_size_limit = 16 * 1024});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "a.txt: File too large\n");
  EXPECT_EQ(read_file(dir_ / "a.txt"), lines);
  EXPECT_EQ(read_file(dir_ / "b.txt"), lines);
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"a.txt", "b.txt"}));
}

TEST_F(EndToEnd, FileOnAnotherFileSystemThanTheCurrentDirectory) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  const scratch_directory shm_scratch("/dev/shm");
  const fs::path& shm = shm_scratch.path();
  // On a single file system the test would prove nothing. A rename cannot cross file systems, so a
  // new copy made in the current directory could not be moved into the file's place.
  if (status_of(shm).st_dev == status_of(dir_).st_dev) {
    GTEST_SKIP() << "/dev/shm is on the same file system as " << dir_;
  }
  write_file(shm / "a.txt", dos_text);
  const run_result result = run(dir_, {"-d", (shm / "*.txt").string()});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_EQ(read_file(shm / "a.txt"), unix_text);
  EXPECT_EQ(names_in(shm), std::set<std::string>{"a.txt"});
  EXPECT_TRUE(names_in(dir_).empty());
}

// An exFAT image mounted through FUSE for as long as it lives: a volume
// that folds case, as macOS's default one and FAT do. `why_not()` says
// what this machine lacks where it cannot be mounted.
class case_folding_volume {
 public:
  case_folding_volume(const fs::path& image, const fs::path& at) : at_(at) {
    if (geteuid() != 0) {
      why_not_ = "needs root to attach a loop device";
      return;
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0 || access("/usr/sbin/mkfs.exfat", X_OK) != 0 ||
        access("/usr/sbin/mount.exfat-fuse", X_OK) != 0) {
      why_not_ = "needs /dev/fuse, mkfs.exfat (exfatprogs) and mount.exfat-fuse (exfat-fuse)";
      return;
    }
    fs::create_directory(at);
    const fs::path device_file = image.string() + ".device";
    const std::string attach = "truncate -s 16M '" + image.string() + "' && mkfs.exfat '" +
                               image.string() + "' >/dev/null && losetup -f --show '" +
                               image.string() + "' >'" + device_file.string() + "'";
    if (std::system(attach.c_str()) != 0) {
      why_not_ = "cannot attach an exFAT image to a loop device";
      return;
    }
    device_ = read_file(device_file);
    if (!device_.empty() && device_.back() == '\n') device_.pop_back();
    mounted_ = std::system(("mount.exfat-fuse -o noatime '" + device_ + "' '" + at.string() +
                            "' >/dev/null 2>&1")
                               .c_str()) == 0;
    if (!mounted_) why_not_ = "mount.exfat-fuse failed on " + device_;
  }
  ~case_folding_volume() {
    if (mounted_) std::system(("umount '" + at_.string() + "'").c_str());
    if (!device_.empty()) std::system(("losetup -d '" + device_ + "'").c_str());
  }
  case_folding_volume(const case_folding_volume&) = delete;
  case_folding_volume& operator=(const case_folding_volume&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }

 private:
  fs::path at_;
  std::string device_;
  std::string why_not_;
  bool mounted_ = false;
};

// Where the volume folds case, a file named in another case than it is
// stored in keeps the name the directory holds, and a killed run's copy
// (the start of a conversion) goes however either run spelled the name.
// Where it keeps case apart, two names that differ in case are two files:
// neither is converted for the other, nor is one's copy taken for the
// other's.
TEST(CaseFoldingVolume, FileKeepsItsStoredNameAndKilledRunsCopiesGo) {
  const scratch_directory scratch;
  const case_folding_volume volume(scratch.path() / "image", scratch.path() / "exfat");
  if (!volume.mounted()) GTEST_SKIP() << volume.why_not();
  const fs::path dir = scratch.path() / "exfat";
  struct {
    std::vector<std::string> args;
    std::string killed_runs_copy;  // empty for none
  } const cases[] = {
      {{"-d", "readme.txt", "NOTES.md"}, ""},
      {{"-d", "README.txt", "notes.md"}, ".readme.txt.AbCd1234.eolconv-tmp"},
      {{"-d", "readme.TXT", "notes.md"}, ".README.txt.AbCd1234.eolconv-tmp"},
      {{"-d", "*"}, ".readme.TXT.AbCd1234.eolconv-tmp"},
  };
  for (const auto& c : cases) {
    const std::string shown = testing::PrintToString(c.args) + " " + c.killed_runs_copy;
    for (const auto& entry : fs::directory_iterator(dir)) fs::remove(entry.path());
    write_file(dir / "README.txt", dos_text);
    write_file(dir / "notes.md", dos_text);
    if (!c.killed_runs_copy.empty()) write_file(dir / c.killed_runs_copy, unix_text.substr(0, 5));
    const run_result result = run(dir, c.args);
    EXPECT_EQ(result.status, 0) << shown;
    EXPECT_EQ(result.out + result.err, "") << shown;
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"README.txt", "notes.md"})) << shown;
    EXPECT_EQ(read_file(dir / "README.txt"), unix_text) << shown;
    EXPECT_EQ(read_file(dir / "notes.md"), unix_text) << shown;
  }
}

TEST_F(EndToEnd, NamesApartInCaseAreTwoFilesWhereTheVolumeKeepsCaseApart) {
  write_file(dir_ / "readme.txt", dos_text);
  write_file(dir_ / "README.txt", dos_text);
  const std::string copy = ".README.txt.AbCd1234.eolconv-tmp";
  write_file(dir_ / copy, "one\r\nTWO");  // the other file's, and other text
  const run_result result = run(dir_, {"-d", "readme.txt"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_EQ(read_file(dir_ / "readme.txt"), unix_text);
  EXPECT_EQ(read_file(dir_ / "README.txt"), dos_text);
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"readme.txt", "README.txt", copy}));
}

// Every extended attribute of a file, by name.
std::map<std::string, std::string> attributes_of(const fs::path& path) {
  std::map<std::string, std::string> attributes;
  // Linux allows at most 65536 bytes for the list of names and for one value, so one call with
  // this size is enough for either.
  std::string names(65536, '\0');
  const ssize_t size = listxattr(path.c_str(), names.data(), names.size());
  // An error and an empty list look the same to the caller, who has to check for an empty map
  // where attributes are expected.
  if (size <= 0) return attributes;
  names.resize(static_cast<std::size_t>(size));
  // The names stand one after another, each ended by a NUL: for user.a and user.b the list has 14
  // bytes and the loop visits offsets 0 and 7, then stops at 14. Cutting the list to its exact
  // size matters, because its last byte is then a NUL and find always succeeds.
  for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
    const std::string name = names.c_str() + at;
    std::string value(65536, '\0');
    const ssize_t length = getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    value.resize(length < 0 ? 0 : static_cast<std::size_t>(length));
    attributes[name] = value;
  }
  return attributes;
}

// ACLs (one set on the file, one inherited from its directory's default
// ACL) and user attributes go with the new text.
TEST_F(EndToEnd, AclsAndExtendedAttributesAreKept) {
  if (system("command -v setfacl >/dev/null") != 0) GTEST_SKIP() << "needs setfacl (Debian's acl)";
  fs::create_directory(dir_ / "shared");
  write_file(dir_ / "a.txt", dos_text);
  write_file(dir_ / "b.txt", dos_text);
  ASSERT_EQ(setxattr((dir_ / "b.txt").c_str(), "user.origin", "web", 3, 0), 0);
  ASSERT_EQ(system(("setfacl -m u:nobody:rw '" + (dir_ / "a.txt").string() + "'").c_str()), 0);
  // A default ACL is passed on only to files created after it is set, so c.txt has to be written
  // after this.
  ASSERT_EQ(system(("setfacl -d -m u:nobody:rwx '" + (dir_ / "shared").string() + "'").c_str()), 0);
  write_file(dir_ / "shared" / "c.txt", dos_text, 0664);
  std::map<fs::path, std::map<std::string, std::string>> before;
  for (const fs::path& file : {dir_ / "a.txt", dir_ / "b.txt", dir_ / "shared" / "c.txt"}) {
    before[file] = attributes_of(file);
    // Without this, a file system that keeps no attributes would let the test pass by comparing
    // one empty map with another.
    ASSERT_FALSE(before[file].empty()) << file;
  }
  const run_result result = run(dir_, {"-d", "*.txt", "shared/*.txt"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  for (const auto& [file, attributes] : before) {
    EXPECT_EQ(read_file(file), unix_text) << file;
    // Linux shows a file's access ACL as an extended attribute too, so this one comparison covers
    // both kinds.
    EXPECT_EQ(attributes_of(file), attributes) << file;
  }
}

TEST_F(EndToEnd, FileWhoseAttributeCannotBeKeptIsRefused) {
  write_file(dir_ / "a.txt", dos_text);
  write_file(dir_ / "b.txt", dos_text);
  ASSERT_EQ(setxattr((dir_ / "a.txt").c_str(), "user.origin", "web", 3, 0), 0);
  const run_result result = run(dir_, {"-d", "*.txt"}, with_faults("setxattr:EOPNOTSUPP"));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "a.txt: its attribute user.origin cannot be kept: Operation not supported\n");
  EXPECT_EQ(read_file(dir_ / "a.txt"), dos_text);
  EXPECT_EQ(read_file(dir_ / "b.txt"), unix_text);
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"a.txt", "b.txt"}));
}

// Set-id bits of a file its owner converts: kept where the system lets the
// owner set them, else the file is refused rather than converted without.
// Where ACLs are kept apart from the extended attributes (macOS, FreeBSD),
// one the copy cannot be given is a refusal too.
TEST_F(EndToEnd, FileWhoseAccessListCannotBeKeptIsRefused) {
  if (!access_lists_apart) GTEST_SKIP() << "this build keeps ACLs as extended attributes";
  if (system("command -v setfacl >/dev/null") != 0) GTEST_SKIP() << "needs setfacl (Debian's acl)";
  write_file(dir_ / "a.txt", dos_text);
  write_file(dir_ / "b.txt", dos_text);
  ASSERT_EQ(system(("setfacl -m u:nobody:r '" + (dir_ / "a.txt").string() + "'").c_str()), 0);
  const run_result result = run(dir_, {"-d", "*.txt"}, with_faults("setxattr:EOPNOTSUPP"));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "a.txt: its access list cannot be kept: Operation not supported\n");
  EXPECT_EQ(read_file(dir_ / "a.txt"), dos_text);
  EXPECT_EQ(read_file(dir_ / "b.txt"), unix_text);
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"a.txt", "b.txt"}));
}

TEST_F(EndToEnd, SetIdBitsOfAnOrdinaryOwnerAreKeptOrTheFileRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set up files for another user";
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  fs::create_directory(dir_ / "setgid");
  ASSERT_EQ(chmod((dir_ / "setgid").c_str(), 02777), 0);  // group root: not nobody's
  struct {
    const char* name;
    gid_t group;
    mode_t mode;
  } const files[] = {{"u.sh", nogroup, 04755},
                     {"g.sh", nogroup, 02755},
                     {"ug.sh", nogroup, 06775},
                     {"setgid/s.sh", 0, 02775}};
  for (const auto& f : files) {
    write_file(dir_ / f.name, dos_text);
    ASSERT_EQ(chown((dir_ / f.name).c_str(), nobody, f.group), 0);
    ASSERT_EQ(chmod((dir_ / f.name).c_str(), f.mode), 0);
  }
  const run_result result = run(dir_, {"-d", "*.sh", "setgid/*.sh"}, {.as_nobody = true});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "setgid/s.sh: its set-user-ID or set-group-ID bit cannot be kept\n");
  for (const auto& f : files) {
    const bool refused = f.group == 0;
    EXPECT_EQ(read_file(dir_ / f.name), refused ? dos_text : unix_text) << f.name;
    EXPECT_EQ(status_of(dir_ / f.name).st_mode & 07777, f.mode) << f.name;
  }
  EXPECT_EQ(names_in(dir_ / "setgid"), std::set<std::string>{"s.sh"});
}

// The program runs as root here, so a new file would belong to root unless it is given back to
// nobody. The mode 02750 also shows that the set-group-ID bit survives that change of owner.
TEST_F(EndToEnd, PermissionBitsOwnerAndGroupAreKept) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  struct {
    const char* name;
    mode_t mode;
  } const files[] = {{"a.txt", 0640}, {"b.sh", 0755}, {"c.txt", 02750}};
  for (const auto& f : files) {
    write_file(dir_ / f.name, dos_text);
    ASSERT_EQ(chown((dir_ / f.name).c_str(), nobody, nogroup), 0);
    ASSERT_EQ(chmod((dir_ / f.name).c_str(), f.mode), 0);
  }
  const run_result result = run(dir_, {"-u", "*"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out + result.err, "");
  for (const auto& f : files) {
    EXPECT_EQ(read_file(dir_ / f.name), widened) << f.name;
    const struct stat st = status_of(dir_ / f.name);
    EXPECT_EQ(st.st_mode & 07777, f.mode) << f.name;
    EXPECT_EQ(st.st_uid, nobody) << f.name;
    EXPECT_EQ(st.st_gid, nogroup) << f.name;
  }
  EXPECT_EQ(names_in(dir_).size(), std::size(files));
}

// At the common limit of 1,024 open files, a run counts the descriptors it
// holds in one listing, not by asking after each number in turn (1,027
// calls before each run's first file). strace counts the questions; the
// three left are the check that standard input, output and error are open.
TEST_F(EndToEnd, DescriptorsInUseAreCountedInOneListing) {
  if (std::system("command -v strace >/dev/null") != 0) GTEST_SKIP() << "no strace";
  write_file(dir_ / "a.txt", dos_text);
  run_options options;
  options.program = "strace";
  options.open_files_limit = 1024;
  options.environment = {"ASAN_OPTIONS=detect_leaks=0"};
  const run_result result =
      run(dir_, {"-f", "-qq", "-o", "trace", "-e", "trace=fcntl", EOLCONV_BINARY, "-d", "a.txt"},
          options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(dir_ / "a.txt"), unix_text);
  const std::string trace = read_file(dir_ / "trace");
  std::size_t questions = 0;
  for (std::size_t at = trace.find("F_GETFD"); at != std::string::npos;
       at = trace.find("F_GETFD", at + 1))
    ++questions;
  EXPECT_LE(questions, 3u) << trace;
}

}  // namespace

// Offsets and counts past 32 bits. The input is sparse, so only the output
// costs space; tmpfs keeps it off the disk.
TEST(EndToEndLarge, FileBeyondFourGiB) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  const scratch_directory shm_scratch("/dev/shm");
  const fs::path& shm = shm_scratch.path();
  const fs::space_info space = fs::space(shm);
  // 4294967303 bytes, just past what 32 bits hold: an offset cut to 32 bits would come out as 7.
  constexpr std::uintmax_t hole = (std::uintmax_t{4} << 30) + 7;
  if (space.available < hole + (std::uintmax_t{1} << 30))
    GTEST_SKIP() << "needs 5 GiB free in /dev/shm";
  const fs::path big = shm / "big.txt";
  {
    std::ofstream out(big, std::ios::binary);
    out << "a\r\n";
    out.seekp(static_cast<std::streamoff>(hole));
    out << "b\r\nc";
  }
  const run_result result = run(shm, {"-d", "big.txt"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_EQ(fs::file_size(big), hole + 2);  // less the two CRs
  std::ifstream in(big, std::ios::binary);
  std::string head(3, '\0');
  std::string tail(4, '\0');
  in.read(head.data(), 3);
  // Two CRs are gone, one from the start and one from the end. So b, once at the offset hole, is
  // now at hole - 1, with the LF and c after it; reading from hole - 2 also takes in the last NUL
  // of the gap.
  in.seekg(static_cast<std::streamoff>(hole - 2));
  in.read(tail.data(), 4);
  EXPECT_EQ(head, "a\n\0"s);
  EXPECT_EQ(tail, "\0b\nc"s);
  EXPECT_EQ(names_in(shm), std::set<std::string>{"big.txt"});
}

namespace {

// The README's recipe for a tree, with a directory swapped for a link to
// another one after find has listed it, just before eolconv starts: run
// from the file's own directory, eolconv converts the file find found, and
// nothing behind the link.
TEST(TreeRecipe, ConvertsTheFileFoundNotWhatASwappedDirectoryLinksTo) {
  const scratch_directory scratch;
  const fs::path& dir = scratch.path();
  fs::create_directories(dir / "proj" / "sub");
  fs::create_directory(dir / "elsewhere");
  write_file(dir / "proj" / "sub" / "x.c", "int x;\r\n");
  write_file(dir / "elsewhere" / "x.c", "int y;\r\n");
  write_file(dir / "swap-then-convert",
             "mv \"$TOP/proj/sub\" \"$TOP/proj/away\" &&\n"
             "ln -s \"$TOP/elsewhere\" \"$TOP/proj/sub\" && exec eolconv \"$@\"\n");
  const char* path = std::getenv("PATH");
  run_options options;
  options.program = "sh";
  options.environment = {"TOP=" + dir.string(),
                         "PATH=" + fs::path(EOLCONV_BINARY).parent_path().string() + ":" +
                             (path != nullptr ? path : "/usr/bin:/bin")};
  const run_result result =
      run(dir,
          {"-c",
           "find proj -type f -name '*.c' ! -name '*[*?]*' -execdir sh \"$TOP/"
           "swap-then-convert\" -d {} +"},
          options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(dir / "proj" / "away" / "x.c"), "int x;\n");
  EXPECT_EQ(read_file(dir / "elsewhere" / "x.c"), "int y;\r\n");
}

}  // namespace
