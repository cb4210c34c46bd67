// Another program working on a file while it is converted: a writer, an
// editor's save, a deletion. The conversion never overruns it: the file
// ends either converted (before the other program touched it) or as the
// other program left it, with one line that says why.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "build_facilities.h"
#include "program.h"
#include "same_text.h"

using namespace std::string_literals;

namespace {

std::string dos_lines(int count) {
  std::string text;
  for (int n = 0; n < count; ++n) text += "line " + std::to_string(n) + " of the text\r\n";
  return text;
}

std::string without_cr(std::string text) {
  std::erase(text, '\r');
  return text;
}

// Appends `line` as a program that opens the file for each line would.
void append_line(const fs::path& path, const std::string& line) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ASSERT_EQ(close(fd), 0);
}

class OtherPrograms : public testing::Test {
 protected:
  const scratch_directory scratch_;
  const fs::path& dir_ = scratch_.path();
  const std::string text_ = dos_lines(20000);
};

// A program appending line after line while conversions run: every line
// it wrote is in the file, in order, after the text, which each run
// either converted before the first of them or left as it was.
TEST_F(OtherPrograms, AppenderLosesNoLine) {
  SKIP_WITHOUT(leases);
  for (int round = 0; round < 8; ++round) {
    write_file(dir_ / "log.txt", text_);
    std::atomic<bool> converting = true;
    std::string appended;
    std::thread appender([&] {
      // Bounded, so that a run that never ends cannot grow the log without end.
      for (int n = 0; (converting && n < 200000) || n < 5; ++n) {
        const std::string line = "appended " + std::to_string(n) + "\n";
        append_line(dir_ / "log.txt", line);
        appended += line;
      }
    });
    const run_result result = run(dir_, {"-d", "log.txt"});
    converting = false;
    appender.join();
    const std::string now = read_file(dir_ / "log.txt");
    // An append whose open came just before the exchange, and waited there
    // until the run let go of its lease, went into the old file: named, and
    // every line is in one of the two, once.
    const std::string left_in =
        "log.txt: converted, but another program wrote into the old "
        "file meanwhile: what it wrote is left in ";
    if (result.status == 1 && result.err.starts_with(left_in)) {
      const std::string leftover = result.err.substr(left_in.size(), 31);
      ASSERT_EQ(result.err, left_in + leftover + "\n");
      const std::string old_file = read_file(dir_ / leftover);
      ASSERT_TRUE(now.starts_with(without_cr(text_)) && old_file.starts_with(text_));
      std::multiset<std::string> lines;
      for (const std::string& tail :
           {now.substr(without_cr(text_).size()), old_file.substr(text_.size())}) {
        std::istringstream stream(tail);
        for (std::string line; std::getline(stream, line);) lines.insert(line + "\n");
      }
      std::multiset<std::string> wanted;
      std::istringstream stream(appended);
      for (std::string line; std::getline(stream, line);) wanted.insert(line + "\n");
      EXPECT_EQ(lines, wanted) << "round " << round;
      fs::remove(dir_ / leftover);
    } else if (result.status == 0) {
      EXPECT_EQ(result.err, "");
      EXPECT_TRUE(same_text(now, without_cr(text_) + appended)) << "round " << round;
    } else {
      EXPECT_EQ(result.status, 1);
      EXPECT_TRUE(result.err == "log.txt: it is open for writing in another program\n" ||
                  result.err ==
                      "log.txt: it was opened for writing in another program while "
                      "being converted\n")
          << result.err;
      EXPECT_TRUE(same_text(now, text_ + appended)) << "round " << round;
    }
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"log.txt"});
  }
}

// A file another program holds open for writing is left to it; the run
// goes on with the next file.
TEST_F(OtherPrograms, FileOpenForWritingIsRefused) {
  SKIP_WITHOUT(leases);
  write_file(dir_ / "a.txt", text_);
  write_file(dir_ / "b.txt", text_);
  const int writer = open((dir_ / "a.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const run_result result = run(dir_, {"-d", "*.txt"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "a.txt: it is open for writing in another program\n");
  EXPECT_TRUE(same_text(read_file(dir_ / "a.txt"), text_));
  EXPECT_TRUE(same_text(read_file(dir_ / "b.txt"), without_cr(text_)));
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"a.txt", "b.txt"}));
  close(writer);
}

// Opened for writing while the conversion waits at its sync: the open
// breaks the lease (a non-blocking open says so at once and does not wait
// for it), the run, continued, gives the lease up and leaves the file, and
// the writer's line stays.
TEST_F(OtherPrograms, WriterWhileConvertingIsLeftTheFile) {
  SKIP_WITHOUT(leases);
  write_file(dir_ / "a.txt", text_);
  running_program held(dir_, {"-d", "a.txt"}, with_faults("fsync:STOP"));
  ASSERT_TRUE(held.wait_until_stopped());
  EXPECT_LT(open((dir_ / "a.txt").c_str(), O_WRONLY | O_APPEND | O_NONBLOCK), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  const run_result result = held.finish();
  append_line(dir_ / "a.txt", "written meanwhile\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "a.txt: it was opened for writing in another program while being "
            "converted\n");
  EXPECT_TRUE(same_text(read_file(dir_ / "a.txt"), text_ + "written meanwhile\n"));
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"a.txt"});
}

// A writer that opens the file while the copy is being exchanged in waits
// in its open until the run has given the file back, so that what it
// writes then, and after opening it again, lands in the file that keeps
// the name.
TEST_F(OtherPrograms, WriterDuringTheExchangeGetsTheFileBack) {
  SKIP_WITHOUT(leases);
  SKIP_WITHOUT(exchange);
  write_file(dir_ / "a.txt", text_);
  running_program held(dir_, {"-d", "a.txt"}, with_faults("rename:STOP"));
  ASSERT_TRUE(held.wait_until_stopped());
  std::thread writer([&] {
    append_line(dir_ / "a.txt", "first\n");  // waits for the lease
    append_line(dir_ / "a.txt", "second\n");
  });
  // The writer is in its open once the system shows the lease breaking.
  ASSERT_TRUE(lease_breaking(dir_ / "a.txt"));
  const run_result result = held.finish();
  writer.join();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "a.txt: it was opened for writing in another program while being "
            "converted\n");
  EXPECT_TRUE(same_text(read_file(dir_ / "a.txt"), text_ + "first\nsecond\n"));
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"a.txt"});
}

// Where no lease can be had (here, a file of another user, converted by
// root without the right to lease other users' files), a write between the
// reading and the rename shows in the file's size and times.
TEST_F(OtherPrograms, WriteWithoutALeaseIsCaughtByTheFilesTimes) {
  write_file(dir_ / "a.txt", text_);
  ASSERT_EQ(chown((dir_ / "a.txt").c_str(), nobody, nogroup), 0);
  run_options options = with_faults("fsync:STOP");
  options.without_lease_right = true;
  running_program held(dir_, {"-d", "a.txt"}, options);
  ASSERT_TRUE(held.wait_until_stopped());
  append_line(dir_ / "a.txt", "written meanwhile\n");
  const run_result result = held.finish();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "a.txt: it changed while being converted\n");
  EXPECT_TRUE(same_text(read_file(dir_ / "a.txt"), text_ + "written meanwhile\n"));
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"a.txt"});
}

// Without a lease, a program that opened the file before the run and
// appends once the copy has taken the name writes into the old file, and
// sets its time back: only the old file's size tells, right before its
// name is removed. What it wrote stays there, and the line names it.
TEST_F(OtherPrograms, AppendIntoTheOldFileWithItsTimeSetBackStays) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  write_file(dir_ / "a.txt", text_);
  ASSERT_EQ(chown((dir_ / "a.txt").c_str(), nobody, nogroup), 0);
  const int writer = open((dir_ / "a.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // Stopped at the sync of the directory, which comes after the copy took
  // the name and before the old file's name is looked at and removed.
  run_options options = with_faults("fsync:STOP@dir");
  options.without_lease_right = true;
  running_program held(dir_, {"-d", "a.txt"}, options);
  ASSERT_TRUE(held.wait_until_stopped());
  struct stat before;
  ASSERT_EQ(fstat(writer, &before), 0);
  ASSERT_EQ(write(writer, "written meanwhile\n", 18), 18);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(futimens(writer, times), 0);
  ASSERT_EQ(close(writer), 0);
  const run_result result = held.finish();
  EXPECT_EQ(result.status, 1);
  const std::string left_in =
      "a.txt: converted, but another program wrote into the old file meanwhile: what it wrote "
      "is left in ";
  ASSERT_TRUE(result.err.starts_with(left_in)) << result.err;
  const std::string old_name =
      result.err.substr(left_in.size(), result.err.size() - left_in.size() - 1);
  EXPECT_EQ(read_file(dir_ / old_name), text_ + "written meanwhile\n");
  EXPECT_TRUE(same_text(read_file(dir_ / "a.txt"), without_cr(text_)));
}

// Without a lease the change time is all that tells of a write whose
// modification time was set back, but another run's second name of the
// file, made and taken away again, moves it too: the text tells them
// apart. The run is stopped at its copy's sync while the other program acts.
struct change_time_case {
  const char* label;
  const char* action;  // run in the file's directory
  bool converted;
};

class ChangeTimeMoved : public OtherPrograms,
                        public testing::WithParamInterface<change_time_case> {};

TEST_P(ChangeTimeMoved, IsJudgedByTheText) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  write_file(dir_ / "a.txt", "one\r\ntwo\r\n");
  ASSERT_EQ(chown((dir_ / "a.txt").c_str(), nobody, nogroup), 0);
  run_options options = with_faults("fsync:STOP@file");
  options.without_lease_right = true;
  running_program held(dir_, {"-d", "a.txt"}, options);
  ASSERT_TRUE(held.wait_until_stopped());
  ASSERT_EQ(std::system(("cd '" + dir_.string() + "' && " + GetParam().action).c_str()), 0);
  const std::string left = read_file(dir_ / "a.txt");
  const run_result result = held.finish();
  if (GetParam().converted) {
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(dir_ / "a.txt"), "one\ntwo\n");
  } else {
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "a.txt: it changed while being converted\n");
    EXPECT_EQ(read_file(dir_ / "a.txt"), left);
  }
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"a.txt"});
}

INSTANTIATE_TEST_SUITE_P(
    OtherPrograms, ChangeTimeMoved,
    testing::Values(
        change_time_case{"SecondNameMadeAndRemoved",
                         "ln a.txt .a.txt.AbCd1234.eolconv-tmp && "
                         "rm .a.txt.AbCd1234.eolconv-tmp",
                         true},
        change_time_case{"WriteWithItsTimeSetBack",
                         "touch -r a.txt stamp && printf 'ONE\\r\\ntwo\\r\\n' 1<>a.txt && "
                         "touch -r stamp a.txt && rm stamp",
                         false},
        change_time_case{"LineEndsMovedWithItsTimeSetBack",
                         "touch -r a.txt stamp && printf 'one\\n\\rtwo\\r\\n' 1<>a.txt && "
                         "touch -r stamp a.txt && rm stamp",
                         true}),
    [](const auto& info) { return std::string(info.param.label); });

// A file that another program holds an exclusive lock on when the run is
// about to put its copy in place (stopped at its own shared lock of the
// file, which keeps other runs' cleanup away from the old file) is that
// program's, in use: refused, left as it was, and the run goes on.
TEST_F(OtherPrograms, FileLockedByAnotherProgramIsRefused) {
  write_file(dir_ / "a.txt", "one\r\ntwo\r\n");
  write_file(dir_ / "b.txt", "b\r\n");
  running_program held(dir_, {"-d", "a.txt", "b.txt"}, with_faults("flock:STOP:2"));
  ASSERT_TRUE(held.wait_until_stopped());
  const int locked = open((dir_ / "a.txt").c_str(), O_RDONLY);
  ASSERT_GE(locked, 0);
  ASSERT_EQ(flock(locked, LOCK_EX | LOCK_NB), 0);
  const run_result result = held.finish();
  close(locked);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "a.txt: it is locked by another program\n");
  EXPECT_EQ(read_file(dir_ / "a.txt"), "one\r\ntwo\r\n");
  EXPECT_EQ(read_file(dir_ / "b.txt"), "b\n");
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"a.txt", "b.txt"}));
}

// An ext4 image whose small inodes keep whole seconds, mounted at `at` for
// as long as this lives, as HFS+ and FAT keep times; `mounted()` false where
// this machine cannot (no root, no loop devices, no mkfs.ext4).
class whole_second_file_system {
 public:
  explicit whole_second_file_system(const fs::path& image, const fs::path& at) : at_(at) {
    fs::create_directory(at);
    const std::string make = "truncate -s 32M '" + image.string() +
                             "' && mkfs.ext4 -q -F -I 128 '" + image.string() +
                             "' >/dev/null 2>&1 && mount -o loop '" + image.string() + "' '" +
                             at.string() + "' 2>/dev/null";
    mounted_ = geteuid() == 0 && std::system(make.c_str()) == 0;
  }
  ~whole_second_file_system() {
    if (mounted_) std::system(("umount '" + at_.string() + "'").c_str());
  }
  whole_second_file_system(const whole_second_file_system&) = delete;
  whole_second_file_system& operator=(const whole_second_file_system&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// Where times count whole seconds and no lease tells of a writer, a write
// in place of the same length made in the second the file was last written
// leaves its size and times as they were: the run must still see it. The
// file was written just now; the run is stopped at its copy's sync, and the
// write lands then.
TEST_F(OtherPrograms, WriteInTheSameSecondIsSeenWhereTimesAreWholeSeconds) {
  const whole_second_file_system coarse(dir_ / "image", dir_ / "coarse");
  if (!coarse.mounted())
    GTEST_SKIP() << "cannot mount an ext4 image here (needs root and loop devices)";
  const fs::path file = dir_ / "coarse" / "a.txt";
  const std::string other(text_.size(), 'x');
  write_file(file, text_);
  ASSERT_EQ(chown(file.c_str(), nobody, nogroup), 0);
  struct stat written;
  ASSERT_EQ(stat(file.c_str(), &written), 0);
  ASSERT_EQ(written.st_mtim.tv_nsec, 0) << "the image keeps fractions of a second";
  run_options options = with_faults("fsync:STOP@file");
  options.without_lease_right = true;
  running_program held(dir_ / "coarse", {"-d", "a.txt"}, options);
  ASSERT_TRUE(held.wait_until_stopped());
  {
    const int fd = open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
    ASSERT_EQ(close(fd), 0);
  }
  const run_result result = held.finish();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "a.txt: it changed while being converted\n");
  EXPECT_TRUE(read_file(file) == other) << "the other program's write was lost";
  EXPECT_EQ(names_in(dir_ / "coarse"), (std::set<std::string>{"a.txt", "lost+found"}));
}

// A file cut short while its unchanged start is being copied is another
// program's doing: the file is refused, left as that program made it, and
// the run goes on. (Without a lease, as a truncation would otherwise wait
// for the stopped run.)
TEST_F(OtherPrograms, FileCutShortDuringTheCopyIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  std::string text(600000, '\n');
  text += "dos\r\n";
  write_file(dir_ / "a.txt", text);
  write_file(dir_ / "b.txt", "b\r\n");
  ASSERT_EQ(chown((dir_ / "a.txt").c_str(), nobody, nogroup), 0);
  run_options options = with_faults("flock:STOP");  // the copy made, nothing in it yet
  options.without_lease_right = true;
  running_program held(dir_, {"-d", "*.txt"}, options);
  ASSERT_TRUE(held.wait_until_stopped());
  ASSERT_EQ(truncate((dir_ / "a.txt").c_str(), 20), 0);
  const run_result result = held.finish();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "a.txt: it changed while being converted\n");
  EXPECT_EQ(read_file(dir_ / "a.txt"), text.substr(0, 20));
  EXPECT_EQ(read_file(dir_ / "b.txt"), "b\n");
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"a.txt", "b.txt"}));
}

// A named copy is locked by its run while the run lives: another run that
// converts the same file meanwhile leaves it alone (it is no killed run's
// leftover), and the first run, let go, takes the other's result for its
// own.
TEST_F(OtherPrograms, LiveNamedCopyIsLeftToItsRun) {
  write_file(dir_ / "a.txt", "one\r\ntwo\r\n");
  running_program first(dir_, {"-d", "a.txt"}, with_faults("tmpfile:EOPNOTSUPP,fsync:STOP"));
  ASSERT_TRUE(first.wait_until_stopped());
  const fs::path copy = temporary_copy_in(dir_);
  ASSERT_FALSE(copy.empty()) << "the first run has no named copy";
  const run_result second = run(dir_, {"-d", "a.txt"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(fs::exists(copy)) << "the second run removed the first's live copy";
  const run_result result = first.finish();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(dir_ / "a.txt"), "one\ntwo\n");
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"a.txt"});
}

// Another run converts the file while this one waits at its exchange, and
// a logger then holds the other run's result open for writing: that result
// is guarded as the file read is, so it is left to the logger, whose line
// stays.
TEST_F(OtherPrograms, WriterOfAnotherRunsResultIsLeftTheFile) {
  SKIP_WITHOUT(leases);
  SKIP_WITHOUT(exchange);
  write_file(dir_ / "a.txt", "one\r\ntwo\r\n");
  running_program first(dir_, {"-d", "a.txt"}, with_faults("rename:STOP"));
  ASSERT_TRUE(first.wait_until_stopped());
  const run_result second = run(dir_, {"-d", "a.txt"});
  ASSERT_EQ(second.status, 0) << second.err;
  const int logger = open((dir_ / "a.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(logger, 0);
  const run_result result = first.finish();
  ASSERT_EQ(write(logger, "logger line\n", 12), 12);
  ASSERT_EQ(close(logger), 0);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "a.txt: it was opened for writing in another program while being converted\n");
  EXPECT_EQ(read_file(dir_ / "a.txt"), "one\ntwo\nlogger line\n");
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"a.txt"});
}

// An editor's save lands while the run waits at its sync; the exchange
// then displaces it for a moment. A run killed in that moment leaves the
// save under the temporary name, and the next run keeps it there and says
// so; a swap back that fails removes neither file and says which holds
// which.
TEST_F(OtherPrograms, SaveDisplacedByTheExchangeIsNeverRemoved) {
  SKIP_WITHOUT(exchange);
  const std::string save = "USER SAVED NEW WORK\r\n";
  for (const bool killed : {true, false}) {
    const scratch_directory scratch;
    const fs::path& dir = scratch.path();
    write_file(dir / "f.txt", "old one\r\nold two\r\n");
    running_program held(
        dir, {"-d", "f.txt"},
        with_faults(killed ? "fsync:STOP,rename:KILL:2" : "fsync:STOP,rename:EIO:2"));
    ASSERT_TRUE(held.wait_until_stopped());
    write_file(dir / "save.tmp", save);
    fs::rename(dir / "save.tmp", dir / "f.txt");
    const run_result result = held.finish();
    const fs::path stranded = temporary_copy_in(dir);
    ASSERT_FALSE(stranded.empty()) << "killed " << killed;
    EXPECT_EQ(read_file(stranded), save);
    EXPECT_EQ(read_file(dir / "f.txt"), "old one\nold two\n");
    const std::string stranded_name = stranded.filename().string();
    if (killed) {
      EXPECT_EQ(result.signal, SIGKILL);
      const run_result next = run(dir, {"-d", "f.txt"});
      EXPECT_EQ(next.status, 1);
      EXPECT_EQ(next.err, stranded_name +
                              ": left in place: it is not a copy of f.txt and may hold another "
                              "program's work; f.txt is converted once it is moved away\n");
      EXPECT_EQ(read_file(stranded), save);
    } else {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err,
                "f.txt: holds its converted text, but the file found in its place "
                "could not be put back: it is " +
                    stranded_name + ": Input/output error\n");
    }
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"f.txt", stranded_name}));
  }
}

// An editor saves twice: once while the run waits at its sync, once just
// after the exchange has put the copy in place. The run finds the first
// save where it expected the file read and gives the name back; the second
// save, the newest, keeps the name, and the first is left under the
// temporary name, named in the line, never removed. An editor that keeps a
// backup moves the name away before it saves: the copy goes to the backup,
// and what the run took out goes back under the name.
struct double_save_case {
  const char* label;
  bool keeps_backup;
  bool second_written;  // else the second save has only moved the name away
};

class DoubleSave : public testing::TestWithParam<double_save_case> {};

TEST_P(DoubleSave, NewestSaveKeepsTheNameAndNoSaveIsRemoved) {
  SKIP_WITHOUT(exchange);
  const double_save_case& c = GetParam();
  const scratch_directory scratch;
  const fs::path& dir = scratch.path();
  write_file(dir / "notes.txt", "original\r\n");
  const auto save = [&](const std::string& text, bool written) {
    if (c.keeps_backup) fs::rename(dir / "notes.txt", dir / "notes.txt~");
    if (!written) return;
    write_file(dir / ".notes.txt.swp", text);
    fs::rename(dir / ".notes.txt.swp", dir / "notes.txt");
  };
  running_program held(dir, {"-d", "notes.txt"}, with_faults("fsync:STOP,rename:STOP:2"));
  ASSERT_TRUE(held.wait_until_stopped());
  save("save A\r\n", true);
  ASSERT_TRUE(held.resume_until_stopped());  // exchanged, about to give the name back
  save("save B\r\n", c.second_written);
  const run_result result = held.finish();
  EXPECT_EQ(result.status, 1);
  std::set<std::string> names = {"notes.txt"};
  if (c.keeps_backup) {
    names.insert("notes.txt~");
    EXPECT_EQ(read_file(dir / "notes.txt~"), "original\n");
  }
  if (c.second_written) {
    const fs::path in_between = temporary_copy_in(dir);
    ASSERT_FALSE(in_between.empty());
    names.insert(in_between.filename().string());
    EXPECT_EQ(read_file(in_between), "save A\r\n");
    EXPECT_EQ(read_file(dir / "notes.txt"), "save B\r\n");
    EXPECT_EQ(result.err,
              "notes.txt: it was replaced twice while being converted; the file that stood in "
              "its place in between is left as " +
                  in_between.filename().string() + "\n");
  } else {
    EXPECT_EQ(read_file(dir / "notes.txt"), "save A\r\n");
    EXPECT_EQ(result.err, "notes.txt: it was replaced or removed while being converted\n");
  }
  EXPECT_EQ(names_in(dir), names);
}

INSTANTIATE_TEST_SUITE_P(
    OtherPrograms, DoubleSave,
    testing::Values(double_save_case{"ByRename", false, true},
                    double_save_case{"KeepingABackup", true, true},
                    double_save_case{"KeepingABackupNameMovedOnly", true, false}),
    [](const testing::TestParamInfo<double_save_case>& info) { return info.param.label; });

// Two other runs convert the file while this one works: one before its
// exchange, the other just after it. What this run then finds under its
// temporary name is another run's result, which goes. Where the other runs
// convert the same way, the file ends converted, status 0, no name left;
// where they convert the other way, the file ends as the last run left it,
// and this run, whose conversion is not what the file holds, says so.
struct three_runs_case {
  const char* label;
  const char* others;  // the other runs' direction
  const char* final_text;
  int status;
};

class ThreeRuns : public OtherPrograms, public testing::WithParamInterface<three_runs_case> {};

TEST_P(ThreeRuns, AtTheExchangeLeaveOneConversion) {
  SKIP_WITHOUT(exchange);
  const three_runs_case& c = GetParam();
  write_file(dir_ / "a.txt", "one\r\ntwo\r\n");
  running_program held(dir_, {"-d", "a.txt"}, with_faults("fsync:STOP,rename:STOP:2"));
  ASSERT_TRUE(held.wait_until_stopped());
  ASSERT_EQ(run(dir_, {c.others, "a.txt"}).status, 0);
  ASSERT_TRUE(held.resume_until_stopped());  // exchanged, about to give the name back
  const run_result third = run(dir_, {c.others, "a.txt"});
  ASSERT_EQ(third.status, 0) << third.err;
  const run_result result = held.finish();
  EXPECT_EQ(result.status, c.status) << result.err;
  EXPECT_EQ(result.err,
            c.status == 0 ? "" : "a.txt: it was replaced or removed while being converted\n");
  EXPECT_EQ(read_file(dir_ / "a.txt"), c.final_text);
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"a.txt"});
}

INSTANTIATE_TEST_SUITE_P(OtherPrograms, ThreeRuns,
                         testing::Values(three_runs_case{"SameWay", "-d", "one\ntwo\n", 0},
                                         three_runs_case{"OtherWay", "-u", "one\n\rtwo\n\r", 1}),
                         [](const testing::TestParamInfo<three_runs_case>& info) {
                           return info.param.label;
                         });

// A save of the same text that changes what a run keeps (the owner makes
// the file private, or marks it with an attribute) is not another run's
// result: it is refused and stays as its owner made it.
struct same_text_save_case {
  const char* label;
  mode_t mode;
  const char* attribute;  // set on the save, where given
};

class SameTextSave : public testing::TestWithParam<same_text_save_case> {};

TEST_P(SameTextSave, ThatChangesWhatARunKeepsIsRefused) {
  const same_text_save_case& c = GetParam();
  const scratch_directory scratch;
  const fs::path& dir = scratch.path();
  const std::string text = "secret\r\n";
  write_file(dir / "secret.txt", text, 0644);
  running_program held(dir, {"-d", "secret.txt"}, with_faults("fsync:STOP"));
  ASSERT_TRUE(held.wait_until_stopped());
  write_file(dir / ".new", text, c.mode);
  if (c.attribute != nullptr) {
    ASSERT_EQ(setxattr((dir / ".new").c_str(), c.attribute, "1", 1, 0), 0) << std::strerror(errno);
  }
  fs::rename(dir / ".new", dir / "secret.txt");
  const run_result result = held.finish();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "secret.txt: it was replaced or removed while being converted\n");
  EXPECT_EQ(read_file(dir / "secret.txt"), text);
  EXPECT_EQ(status_of(dir / "secret.txt").st_mode & 07777, c.mode);
  EXPECT_EQ(names_in(dir), std::set<std::string>{"secret.txt"});
}

INSTANTIATE_TEST_SUITE_P(
    OtherPrograms, SameTextSave,
    testing::Values(same_text_save_case{"MadePrivate", 0600, nullptr},
                    same_text_save_case{"GivenAnAttribute", 0644, "user.marked"}),
    [](const testing::TestParamInfo<same_text_save_case>& info) { return info.param.label; });

// In a directory that may be searched and written but not read (0733),
// no lock can be had and nothing is exchanged: a second name of the file
// stands in. A writer that opens the file just before the rename waits in
// its open, and gets the file back, with its line.
TEST_F(OtherPrograms, WriterInADirectoryReachedOnlyByItsPathGetsTheFileBack) {
  SKIP_WITHOUT(path_only_directories);
  SKIP_WITHOUT(link_by_descriptor);
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set up files for another user";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const fs::path pd = dir_ / "pd";
  ASSERT_EQ(mkdir(pd.c_str(), 0733), 0);
  ASSERT_EQ(chmod(pd.c_str(), 0733), 0);
  write_file(pd / "f.txt", text_);
  ASSERT_EQ(chown((pd / "f.txt").c_str(), nobody, nogroup), 0);
  run_options options = with_faults("rename:STOP");
  options.as_nobody = true;
  running_program held(dir_, {"-d", "pd/f.txt"}, options);
  ASSERT_TRUE(held.wait_until_stopped());
  std::thread writer([&] { append_line(pd / "f.txt", "writer line\n"); });
  ASSERT_TRUE(lease_breaking(pd / "f.txt"));  // the writer waits in its open
  const run_result result = held.finish();
  writer.join();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "pd/f.txt: it was opened for writing in another program while being converted\n");
  EXPECT_TRUE(same_text(read_file(pd / "f.txt"), text_ + "writer line\n"));
  EXPECT_EQ(names_in(pd), std::set<std::string>{"f.txt"});
}

// A writer that opens a large file while it is being copied ends the copy
// at once: the run lets the writer in and refuses the file having read
// only the blocks before the open, not the rest of the file. strace holds
// the file's third read a second, which the writer's open falls in.
TEST_F(OtherPrograms, WriterStopsTheCopyAtOnce) {
  SKIP_WITHOUT(leases);
  if (std::system("command -v strace >/dev/null") != 0) GTEST_SKIP() << "no strace";
  const fs::path log = dir_ / "big.log";
  std::string text = dos_lines(20000);
  while (text.size() < 64u * 1024 * 1024) text += text;
  write_file(log, text);
  run_options options;
  options.program = "strace";
  options.environment = {"ASAN_OPTIONS=detect_leaks=0"};  // the leak check cannot trace
  running_program converting(
      dir_,
      {"-f", "-qq", "-o", "trace", "-P", log.string(), "-e", "trace=read", "-e",
       "inject=read:delay_exit=1000000:when=3", EOLCONV_BINARY, "-d", "big.log"},
      options);
  ASSERT_TRUE(lease_taken(log));
  std::thread writer([&] { append_line(log, "writer line\n"); });
  const run_result result = converting.finish();
  writer.join();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "big.log: it was opened for writing in another program while being converted\n");
  EXPECT_EQ(read_file(log), text + "writer line\n");
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"big.log", "trace"}));
  const std::string trace = read_file(dir_ / "trace");
  std::size_t reads = 0;
  for (std::size_t at = trace.find("read("); at != std::string::npos;
       at = trace.find("read(", at + 1))
    ++reads;
  EXPECT_LE(reads, 4u) << "blocks read: " << reads;
}

struct second_name_case {
  const char* name;
  bool unreadable_directory;  // 0733, converted as its file's owner
  const char* faults;
};

// Where nothing is exchanged, the second name that stands in for the
// exchange is of the file that was read: an editor's save that lands just
// before it is made is seen, and kept.
class SecondName : public testing::TestWithParam<second_name_case> {};

TEST_P(SecondName, SaveJustBeforeItIsKept) {
  SKIP_WITHOUT(link_by_descriptor);
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set up files for another user";
  const scratch_directory scratch;
  const fs::path& dir = scratch.path();
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  const fs::path pd = dir / "pd";
  ASSERT_EQ(mkdir(pd.c_str(), 0755), 0);
  write_file(pd / "f.txt", "one\r\ntwo\r\n");
  run_options options = with_faults(GetParam().faults);
  if (GetParam().unreadable_directory) {
    SKIP_WITHOUT(path_only_directories);
    ASSERT_EQ(chmod(pd.c_str(), 0733), 0);
    ASSERT_EQ(chown((pd / "f.txt").c_str(), nobody, nogroup), 0);
    options.as_nobody = true;
  }
  running_program held(dir, {"-d", "pd/f.txt"}, options);
  ASSERT_TRUE(held.wait_until_stopped());
  write_file(pd / "save.tmp", "SAVED\r\n");
  fs::rename(pd / "save.tmp", pd / "f.txt");
  const run_result result = held.finish();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "pd/f.txt: it was replaced or removed while being converted\n");
  EXPECT_EQ(read_file(pd / "f.txt"), "SAVED\r\n");
  EXPECT_EQ(names_in(pd), std::set<std::string>{"f.txt"});
}

INSTANTIATE_TEST_SUITE_P(
    OtherPrograms, SecondName,
    testing::Values(second_name_case{"UnreadableDirectory", true, "link:STOP@old"},
                    second_name_case{"NoLocks", false,
                                     "tmpfile:EOPNOTSUPP,flock:EOPNOTSUPP@dir,link:STOP@old"}),
    [](const auto& info) { return std::string(info.param.name); });

// A file that another program renames over the second name, while the
// old file waits under it for the directory's sync, is not the old file,
// and is never removed.
TEST_F(OtherPrograms, FileRenamedOverTheSecondNameStays) {
  SKIP_WITHOUT(link_by_descriptor);
  write_file(dir_ / "f.txt", "one\r\ntwo\r\n");
  running_program held(dir_, {"-d", "f.txt"},
                       with_faults("tmpfile:EOPNOTSUPP,flock:EOPNOTSUPP@dir,rename:STOP"));
  ASSERT_TRUE(held.wait_until_stopped());
  fs::path second_name;
  for (const std::string& name : names_in(dir_))
    if (name != "f.txt" && fs::equivalent(dir_ / name, dir_ / "f.txt")) second_name = dir_ / name;
  ASSERT_FALSE(second_name.empty());
  write_file(dir_ / "other", "OTHER WORK\n");
  fs::rename(dir_ / "other", second_name);
  const run_result result = held.finish();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(dir_ / "f.txt"), "one\ntwo\n");
  EXPECT_EQ(read_file(second_name), "OTHER WORK\n");
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"f.txt", second_name.filename().string()}));
}

struct before_open_case {
  const char* name;
  const char* line;
};

// Between the listing and its open, another program removes a file or
// holds it under a write lease (as a file server does for its clients):
// that file is refused with its line, and the run goes on.
class BeforeItsOpen : public testing::TestWithParam<before_open_case> {};

TEST_P(BeforeItsOpen, AnotherProgramEndsNothingButThatFile) {
  const scratch_directory scratch;
  const fs::path& dir = scratch.path();
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) write_file(dir / name, "x\r\n");
  const bool lease = GetParam().name == "WriteLease"s;
  int holder = -1;
  const auto old_handler = signal(SIGIO, SIG_IGN);  // the break is told to the holder
  if (lease) {
    holder = open((dir / "b.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(fcntl(holder, F_SETLEASE, F_WRLCK), 0) << std::strerror(errno);
  }
  running_program held(dir, {"-d", "*.txt"}, with_faults("open:STOP@b.txt"));
  ASSERT_TRUE(held.wait_until_stopped());
  if (!lease) fs::remove(dir / "b.txt");
  const run_result result = held.finish();
  if (holder >= 0) close(holder);
  signal(SIGIO, old_handler);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "b.txt: "s + GetParam().line + "\n");
  EXPECT_EQ(read_file(dir / "a.txt"), "x\n");
  EXPECT_EQ(read_file(dir / "c.txt"), "x\n");
  if (lease) {
    EXPECT_EQ(read_file(dir / "b.txt"), "x\r\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    OtherPrograms, BeforeItsOpen,
    testing::Values(
        before_open_case{
            "Removed",
            "passed over: it was removed after it was found (No such file or directory)"},
        before_open_case{"WriteLease", "it is open for writing in another program"}),
    [](const auto& info) { return std::string(info.param.name); });

struct meanwhile_case {
  const char* name;
  void (*act)(const fs::path& dir);
  void (*check)(const fs::path& dir);
};

// While the conversion waits at its sync, another program saves the file
// by a rename, removes it, or puts a link at its name: each is left as it
// was made, and the run says the file was replaced or removed.
class Meanwhile : public testing::TestWithParam<meanwhile_case> {};

TEST_P(Meanwhile, TheOtherProgramsWorkStays) {
  const scratch_directory scratch;
  const fs::path& dir = scratch.path();
  fs::create_directory(dir / "s");
  write_file(dir / "s" / "a.txt", dos_lines(20000));
  write_file(dir / "victim", "victim\r\n");
  running_program held(dir, {"-d", "s/a.txt"}, with_faults("fsync:STOP"));
  ASSERT_TRUE(held.wait_until_stopped());
  GetParam().act(dir);
  const run_result result = held.finish();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "s/a.txt: it was replaced or removed while being converted\n");
  GetParam().check(dir);
  EXPECT_EQ(read_file(dir / "victim"), "victim\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    OtherPrograms, Meanwhile,
    testing::Values(meanwhile_case{"SaveByRename",
                                   [](const fs::path& dir) {
                                     write_file(dir / "s" / "new", "NEW\r\n");
                                     fs::rename(dir / "s" / "new", dir / "s" / "a.txt");
                                   },
                                   [](const fs::path& dir) {
                                     EXPECT_EQ(read_file(dir / "s" / "a.txt"), "NEW\r\n");
                                     EXPECT_EQ(names_in(dir / "s"), std::set<std::string>{"a.txt"});
                                   }},
                    meanwhile_case{"Deletion",
                                   [](const fs::path& dir) { fs::remove(dir / "s" / "a.txt"); },
                                   [](const fs::path& dir) {
                                     EXPECT_EQ(names_in(dir / "s"), std::set<std::string>{});
                                   }},
                    meanwhile_case{"LinkPlanted",
                                   [](const fs::path& dir) {
                                     fs::remove(dir / "s" / "a.txt");
                                     fs::create_symlink(dir / "victim", dir / "s" / "a.txt");
                                   },
                                   [](const fs::path& dir) {
                                     EXPECT_TRUE(fs::is_symlink(dir / "s" / "a.txt"));
                                     EXPECT_EQ(names_in(dir / "s"), std::set<std::string>{"a.txt"});
                                   }}),
    [](const auto& info) { return std::string(info.param.name); });

struct metadata_case {
  const char* name;
  void (*change)(const fs::path& file);
  void (*check)(const fs::path& file);
};

// A change of mode, owner or attribute breaks no lease; made while the
// conversion waits at its sync, it is never undone: the file is refused and
// keeps its old text with the new metadata.
class MetadataChange : public testing::TestWithParam<metadata_case> {};

TEST_P(MetadataChange, IsNeverUndone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  const scratch_directory scratch;
  const fs::path file = scratch.path() / "f.txt";
  write_file(file, "secret\r\n", 0644);
  ASSERT_EQ(setxattr(file.c_str(), "user.tag", "one", 3, 0), 0);
  running_program held(scratch.path(), {"-d", "f.txt"}, with_faults("fsync:STOP"));
  ASSERT_TRUE(held.wait_until_stopped());
  GetParam().change(file);
  const run_result result = held.finish();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "f.txt: it changed while being converted\n");
  EXPECT_EQ(read_file(file), "secret\r\n");
  GetParam().check(file);
  EXPECT_EQ(names_in(scratch.path()), std::set<std::string>{"f.txt"});
}

INSTANTIATE_TEST_SUITE_P(
    OtherPrograms, MetadataChange,
    testing::Values(
        metadata_case{"Mode", [](const fs::path& f) { ASSERT_EQ(chmod(f.c_str(), 0600), 0); },
                      [](const fs::path& f) { EXPECT_EQ(status_of(f).st_mode & 07777, 0600u); }},
        metadata_case{"Owner",
                      [](const fs::path& f) { ASSERT_EQ(chown(f.c_str(), nobody, nogroup), 0); },
                      [](const fs::path& f) { EXPECT_EQ(status_of(f).st_uid, nobody); }},
        metadata_case{
            "Attribute",
            [](const fs::path& f) { ASSERT_EQ(setxattr(f.c_str(), "user.tag", "two", 3, 0), 0); },
            [](const fs::path& f) {
              char value[8] = {};
              EXPECT_EQ(getxattr(f.c_str(), "user.tag", value, sizeof value), 3);
              EXPECT_STREQ(value, "two");
            }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
