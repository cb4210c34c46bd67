// Runs the built program in a scratch directory and checks its status, its
// output and the bytes of the files.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;

struct run_result {
  int status = -1;  // the exit status, or -1 when killed by a signal
  std::string out;
  std::string err;
};

struct run_options {
  bool as_nobody = false;
  rlim_t file_size_limit = RLIM_INFINITY;
};

// Runs the program with `args` in `directory`; a run that hangs is killed.
run_result run(const fs::path& directory, const std::vector<std::string>& args,
               const run_options& options = {}) {
  std::vector<std::string> command;
  if (options.as_nobody)
    command = {"setpriv", "--reuid=" + std::to_string(nobody),
               "--regid=" + std::to_string(nogroup), "--clear-groups", "--"};
  command.push_back(EOLCONV_BINARY);
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : command) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    const rlimit limit{options.file_size_limit, options.file_size_limit};
    if (chdir(directory.c_str()) != 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0)
      _exit(127);
    alarm(60);  // outlives exec: a hanging program dies
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  run_result result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_pipes = 2;
  while (open_pipes > 0) {
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  int wait_status = 0;
  waitpid(child, &wait_status, 0);
  if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
  return result;
}

void write_file(const fs::path& path, const std::string& bytes,
                mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << bytes;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Every name in `directory`: a temporary file left behind shows up here.
std::set<std::string> names_in(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory))
    names.insert(entry.path().filename().string());
  return names;
}

struct stat status_of(const fs::path& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st;
}

const std::string dos_text = "one\r\ntwo\r\n\r\nlone\rCR\x1a\0\xff"s;
const std::string unix_text = "one\ntwo\n\nloneCR\x1a\0\xff"s;
const std::string widened = "one\n\rtwo\n\r\n\rloneCR\x1a\0\xff"s;

class EndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "eolconv-e2e-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(EndToEnd, CommandLineCheckAndStatuses) {
  const std::string usage =
      "Program converts text files from DOS to UNIX and reverse\n"
      "To use type "s + EOLCONV_BINARY +
      " -[u|d] <file names>\n"
      "-u indicates input text files are UNIX type, -d DOS (\\n\\r)\n"
      "Wild card are SUPPORTED\n";
  struct {
    std::vector<std::string> args;
    int status;
    bool prints_usage;
  } const cases[] = {
      {{}, 1, true},          {{"-x"}, 1, true},
      {{"-U", "a"}, 1, true}, {{"-D", "a"}, 1, true},
      {{"a"}, 1, true},       {{"-ud", "a"}, 1, true},
      {{"u", "a"}, 1, true},  {{"-u"}, 0, false},
      {{"-d"}, 0, false},     {{"-d", "-u"}, 0, false},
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
  for (const char* name : {"a.txt", "b.txt", "c.dat", "sub/x.txt", "sub/y.txt",
                           "sub/z.dat", "sub\\w.txt"})
    write_file(dir_ / name, dos_text);
  // The backslash is an ordinary byte here: "sub\*.txt" names files in the
  // current directory whose names begin with "sub\", not files in sub/.
  const run_result result =
      run(dir_, {"-d", "*.txt", "none.xyz", "sub/*.txt", "sub\\*.txt"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out + result.err, "");
  for (const char* name : {"a.txt", "b.txt", "sub/x.txt", "sub/y.txt", "sub\\w.txt"})
    EXPECT_EQ(read_file(dir_ / name), unix_text) << name;
  for (const char* name : {"c.dat", "sub/z.dat"})
    EXPECT_EQ(read_file(dir_ / name), dos_text) << name;
  EXPECT_EQ(names_in(dir_),
            (std::set<std::string>{"a.txt", "b.txt", "c.dat", "sub", "sub\\w.txt"}));
  EXPECT_EQ(names_in(dir_ / "sub"),
            (std::set<std::string>{"x.txt", "y.txt", "z.dat"}));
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
  // A copy of the form this program leaves only after a crash is not data.
  write_file(work / ".plain.AbCdEfGh.eolconv-tmp", dos_text);
  fs::create_directory(work / "subdir");
  write_file(work / "subdir" / "inner", dos_text);
  fs::create_symlink(outside / "target", work / "link");
  ASSERT_EQ(mkfifo((work / "fifo").c_str(), 0644), 0);

  const run_result result = run(work, {"-d", "*"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out + result.err, "");
  for (const char* name : {".hidden", "plain", "t023489d.tmp"})
    EXPECT_EQ(read_file(work / name), unix_text) << name;
  EXPECT_EQ(read_file(work / ".plain.AbCdEfGh.eolconv-tmp"), dos_text);
  EXPECT_EQ(read_file(work / "subdir" / "inner"), dos_text);
  EXPECT_EQ(read_file(outside / "target"), dos_text);
  EXPECT_TRUE(fs::is_symlink(work / "link"));
  EXPECT_EQ(fs::read_symlink(work / "link"), outside / "target");
  EXPECT_TRUE(S_ISFIFO(status_of(work / "fifo").st_mode));
  EXPECT_EQ(names_in(work),
            (std::set<std::string>{".hidden", "plain", "t023489d.tmp",
                                   ".plain.AbCdEfGh.eolconv-tmp", "subdir",
                                   "link", "fifo"}));
}

TEST_F(EndToEnd, SameFileTwiceEndsAsAfterOnce) {
  write_file(dir_ / "a.txt", unix_text);
  const run_result result = run(dir_, {"-u", "a.txt", "*.txt", "a.txt"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read_file(dir_ / "a.txt"), widened);
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"a.txt"});
}

TEST_F(EndToEnd, ReadOnlyFileIsLeftAndTheRunGoesOn) {
  write_file(dir_ / "a.txt", dos_text);
  write_file(dir_ / "b.txt", dos_text, 0444);
  write_file(dir_ / "c.txt", dos_text);
  const run_result result = run(dir_, {"-d", "*.txt"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "b.txt: Permission denied\n");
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
      {"d.txt", 0, 0, 0600},             // cannot be opened: the run ends
      {"e.txt", nobody, nogroup, 0644},  // not reached
  };
  for (const file_setup& f : files) {
    write_file(dir_ / f.name, dos_text, f.mode);
    ASSERT_EQ(chown((dir_ / f.name).c_str(), f.owner, f.group), 0);
  }
  const run_result result = run(dir_, {"-d", "*.txt"}, {.as_nobody = true});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "b.txt: Permission denied\n"
            "c.txt: Operation not permitted\n"
            "d.txt: Permission denied\n");
  EXPECT_EQ(read_file(dir_ / "a.txt"), unix_text);
  for (const char* name : {"b.txt", "c.txt", "d.txt", "e.txt"})
    EXPECT_EQ(read_file(dir_ / name), dos_text) << name;
  for (const file_setup& f : files) {
    const struct stat st = status_of(dir_ / f.name);
    EXPECT_EQ(st.st_uid, f.owner) << f.name;
    EXPECT_EQ(st.st_gid, f.group) << f.name;
  }
  EXPECT_EQ(names_in(dir_).size(), std::size(files));
}

TEST_F(EndToEnd, WriteFailureLeavesTheFileWhole) {
  const std::string lines(12 * 1024, '\n');  // widens to 24 KiB
  write_file(dir_ / "a.txt", lines);
  write_file(dir_ / "b.txt", lines);
  const run_result result =
      run(dir_, {"-u", "*.txt"}, {.file_size_limit = 16 * 1024});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "a.txt: File too large\n");
  EXPECT_EQ(read_file(dir_ / "a.txt"), lines);
  EXPECT_EQ(read_file(dir_ / "b.txt"), lines);
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"a.txt", "b.txt"}));
}

TEST_F(EndToEnd, FileOnAnotherFileSystemThanTheCurrentDirectory) {
  std::string templ = "/dev/shm/eolconv-e2e-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
  const fs::path shm = templ;
  if (status_of(shm).st_dev == status_of(dir_).st_dev) {
    fs::remove_all(shm);
    GTEST_SKIP() << "/dev/shm is on the same file system as " << dir_;
  }
  write_file(shm / "a.txt", dos_text);
  const run_result result = run(dir_, {"-d", (shm / "*.txt").string()});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_EQ(read_file(shm / "a.txt"), unix_text);
  EXPECT_EQ(names_in(shm), std::set<std::string>{"a.txt"});
  EXPECT_TRUE(names_in(dir_).empty());
  fs::remove_all(shm);
}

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

}  // namespace

// Offsets and counts past 32 bits. The input is sparse, so only the output
// costs space; tmpfs keeps it off the disk.
TEST(EndToEndLarge, FileBeyondFourGiB) {
  std::string templ = "/dev/shm/eolconv-e2e-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
  const fs::path shm = templ;
  const fs::space_info space = fs::space(shm);
  constexpr std::uintmax_t hole = (std::uintmax_t{4} << 30) + 7;
  if (space.available < hole + (std::uintmax_t{1} << 30)) {
    fs::remove_all(shm);
    GTEST_SKIP() << "needs 5 GiB free in /dev/shm";
  }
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
  in.seekg(static_cast<std::streamoff>(hole - 2));
  in.read(tail.data(), 4);
  EXPECT_EQ(head, "a\n\0"s);
  EXPECT_EQ(tail, "\0b\nc"s);
  EXPECT_EQ(names_in(shm), std::set<std::string>{"big.txt"});
  fs::remove_all(shm);
}
