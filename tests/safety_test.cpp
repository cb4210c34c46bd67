// The program must never lose a file: each test here makes something go
// wrong for real (a failing system call, a full file system, a kill, other
// runs at the same time, a hostile directory) and checks that every file
// holds either its complete old text or its complete new one, that the run
// says so, and that nothing is left behind.
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file/temporary_name.h"
#include "build_facilities.h"
#include "program.h"
#include "same_text.h"

using namespace std::string_literals;

namespace {

// Text with lines of 0 to 120 bytes and CR LF line ends, the same every time.
std::string dos_text(std::size_t size, unsigned seed = 1) {
  std::mt19937 generator(seed);
  std::string text;
  text.reserve(size + 130);
  while (text.size() < size) {
    text.append(generator() % 121, static_cast<char>('a' + generator() % 26));
    text += "\r\n";
  }
  text.resize(size);
  return text;
}

std::string without_cr(std::string text) {
  std::erase(text, '\r');
  return text;
}

std::string lf_cr(const std::string& text) {
  std::string out;
  for (const char c : without_cr(text)) {
    out += c;
    if (c == '\n') out += '\r';
  }
  return out;
}

struct fault_case {
  const char* faults;
  const char* reason;
};

// Each fault, with the copy unnamed while written and (tmpfile fault) with
// the named copy used where the file system has no unnamed files.
class InjectedFault : public testing::TestWithParam<std::tuple<fault_case, bool>> {};

TEST_P(InjectedFault, LeavesTheFileWholeAndNothingBehind) {
  const auto [fault, named_copy] = GetParam();
  const scratch_directory scratch;
  const fs::path& dir = scratch.path();
  const std::string a = dos_text(600 * 1024, 1);  // a few read blocks
  const std::string b = dos_text(1000, 2);
  write_file(dir / "a.txt", a);
  write_file(dir / "b.txt", b);
  const std::string faults = named_copy ? "tmpfile:EOPNOTSUPP,"s + fault.faults : fault.faults;
  const run_result result = run(dir, {"-d", "*.txt"}, with_faults(faults));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "a.txt: "s + fault.reason + "\n");
  EXPECT_TRUE(read_file(dir / "a.txt") == a);
  EXPECT_TRUE(read_file(dir / "b.txt") == b);
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"a.txt", "b.txt"}));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, InjectedFault,
    testing::Combine(testing::Values(fault_case{"write:ENOSPC:short", "No space left on device"},
                                     fault_case{"write:EDQUOT", "Disk quota exceeded"},
                                     fault_case{"read:EIO", "Input/output error"},
                                     fault_case{"fsync:EIO", "Input/output error"},
                                     fault_case{"close:EIO", "Input/output error"},

                                     fault_case{"rename:EXDEV", "Invalid cross-device link"},
                                     fault_case{"rename:EIO", "Input/output error"}),
                     testing::Bool()),
    [](const auto& info) {
      std::string name = std::get<0>(info.param).faults;
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name + (std::get<1>(info.param) ? "_named_copy" : "_unnamed_copy");
    });

TEST(NamedCopy, ConvertsWhereThereAreNoUnnamedFiles) {
  const scratch_directory scratch;
  const std::string text = dos_text(300 * 1024);
  write_file(scratch.path() / "a.txt", text, 0640);
  const run_result result = run(scratch.path(), {"-d", "a.txt"}, with_faults("tmpfile:EOPNOTSUPP"));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_TRUE(same_text(read_file(scratch.path() / "a.txt"), without_cr(text)));
  EXPECT_EQ(status_of(scratch.path() / "a.txt").st_mode & 07777, 0640u);
  EXPECT_EQ(names_in(scratch.path()), std::set<std::string>{"a.txt"});
}

#if defined(EOLCONV_NAMES_FS)
// A mount of tests/names_fs.cpp over `backing` at `at`, for as long as it
// lives; `mounted()` false where this machine cannot mount one.
class names_numbered_apart {
 public:
  names_numbered_apart(const fs::path& backing, const fs::path& at) : at_(at) {
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) return;
    fs::create_directory(at);
    const struct stat before = status_of(at);
    server_ = fork();
    if (server_ == 0) {
      execl(EOLCONV_NAMES_FS, EOLCONV_NAMES_FS, backing.c_str(), at.c_str(), nullptr);
      _exit(127);
    }
    // Mounted once the name shows another file system; or never, if the
    // server ended first.
    while (server_ > 0 && waitpid(server_, nullptr, WNOHANG) == 0) {
      if (status_of(at).st_dev != before.st_dev) {
        mounted_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    server_ = -1;
  }
  ~names_numbered_apart() {
    if (!mounted_) return;
    umount2(at_.c_str(), MNT_DETACH);
    waitpid(server_, nullptr, 0);
  }
  names_numbered_apart(const names_numbered_apart&) = delete;
  names_numbered_apart& operator=(const names_numbered_apart&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  pid_t server_ = -1;
  bool mounted_ = false;
};

// Where a file system numbers names rather than files (FUSE without stable
// inode numbers, and without exchanges), the name the old file waits under
// is known by the number it shows: it goes once the copy has the file's
// name, and another file renamed over it meanwhile stays.
TEST(NamesNumberedApart, WaitingNameGoesAndAFileRenamedOverItStays) {
  SKIP_WITHOUT(link_by_descriptor);
  const scratch_directory scratch;
  const fs::path backing = scratch.path() / "backing", dir = scratch.path() / "mnt";
  fs::create_directory(backing);
  for (const char* name : {"a.txt", "b.txt"}) write_file(backing / name, "one\r\ntwo\r\n");
  const names_numbered_apart mount(backing, dir);
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount a FUSE file system here";

  run_result result = run(dir, {"-d", "a.txt", "b.txt"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(backing / "a.txt"), "one\ntwo\n");
  EXPECT_EQ(read_file(backing / "b.txt"), "one\ntwo\n");
  EXPECT_EQ(names_in(backing), (std::set<std::string>{"a.txt", "b.txt"}));

  write_file(backing / "a.txt", "one\r\ntwo\r\n");
  // Stopped at the rename that follows the refused exchange, where the
  // build tries one.
  running_program held(dir, {"-d", "a.txt"},
                       with_faults(built_with_exchange ? "rename:STOP:2" : "rename:STOP:1"));
  ASSERT_TRUE(held.wait_until_stopped());
  fs::path waiting_name;
  for (const std::string& name : names_in(dir))
    if (name.ends_with(".eolconv-tmp") && read_file(dir / name) == "one\r\ntwo\r\n")
      waiting_name = dir / name;
  ASSERT_FALSE(waiting_name.empty());
  write_file(dir / "other", "OTHER WORK\n");
  fs::rename(dir / "other", waiting_name);
  result = held.finish();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(dir / "a.txt"), "one\ntwo\n");
  EXPECT_EQ(read_file(waiting_name), "OTHER WORK\n");
  EXPECT_EQ(names_in(backing),
            (std::set<std::string>{"a.txt", "b.txt", waiting_name.filename().string()}));
}

// Another client of the store behind such a file system (a network file
// system's) puts a file under the waiting name, of the same size and
// modification time as the old file: what it holds is seen not to be the
// old file by its text, and it stays.
TEST(NamesNumberedApart, FileOfTheSameSizeAndTimePutBehindTheWaitingNameStays) {
  SKIP_WITHOUT(link_by_descriptor);
  const scratch_directory scratch;
  const fs::path backing = scratch.path() / "backing", dir = scratch.path() / "mnt";
  fs::create_directory(backing);
  write_file(backing / "a.txt", "one\r\ntwo\r\n");
  const names_numbered_apart mount(backing, dir);
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount a FUSE file system here";
  // Stopped at the rename that follows the refused exchange, where the
  // build tries one.
  running_program held(dir, {"-d", "a.txt"},
                       with_faults(built_with_exchange ? "rename:STOP:2" : "rename:STOP:1"));
  ASSERT_TRUE(held.wait_until_stopped());
  std::string waiting_name;
  for (const std::string& name : names_in(backing))
    if (name.ends_with(".eolconv-tmp") && read_file(backing / name) == "one\r\ntwo\r\n")
      waiting_name = name;
  ASSERT_FALSE(waiting_name.empty());
  write_file(backing / "other", "ONE\r\nTWO\r\n");
  const struct stat old_file = status_of(backing / waiting_name);
  const struct timespec times[2] = {old_file.st_atim, old_file.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, (backing / "other").c_str(), times, 0), 0);
  fs::rename(backing / "other", backing / waiting_name);
  const run_result result = held.finish();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(backing / "a.txt"), "one\ntwo\n");
  EXPECT_EQ(read_file(backing / waiting_name), "ONE\r\nTWO\r\n");
}
#endif

TEST(RealFault, ReadOnlyDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the directory to another user";
  const scratch_directory scratch;
  const fs::path dir = scratch.path() / "locked";
  fs::create_directory(dir);
  const std::string text = dos_text(1000);
  write_file(dir / "a.txt", text);
  ASSERT_EQ(chown(dir.c_str(), nobody, nogroup), 0);
  ASSERT_EQ(chown((dir / "a.txt").c_str(), nobody, nogroup), 0);
  ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
  const run_result result = run(scratch.path(), {"-d", "locked/*"}, {.as_nobody = true});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  // The line names the copy that could not be created.
  const std::string head = "locked/.a.txt.";
  const std::string tail = ".eolconv-tmp: Permission denied\n";
  ASSERT_EQ(result.err.size(), head.size() + 8 + tail.size()) << result.err;
  EXPECT_TRUE(result.err.starts_with(head) && result.err.ends_with(tail)) << result.err;
  EXPECT_TRUE(std::all_of(result.err.begin() + head.size(), result.err.begin() + head.size() + 8,
                          [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
      << result.err;
  EXPECT_TRUE(same_text(read_file(dir / "a.txt"), text));
  EXPECT_EQ(names_in(dir), std::set<std::string>{"a.txt"});
}

// A file system that is really full: a 64 KiB tmpfs in a private mount
// namespace, which exists only as long as the shell inside it.
TEST(RealFault, FullFileSystem) {
  if (system("unshare -Urm true 2>/dev/null") != 0)
    GTEST_SKIP() << "this machine does not allow user and mount namespaces";
  const scratch_directory scratch;
  const std::string text(40 * 1024, '\n');  // widens to 80 KiB
  write_file(scratch.path() / "original", text);
  fs::create_directory(scratch.path() / "mnt");
  const std::string script =
      "mount -t tmpfs -o size=64k none mnt && cp original mnt/a.txt && cd mnt && "
      "\"$0\" -u a.txt; echo \"status $?\" >&2; cmp -s a.txt ../original && "
      "echo same >&2; ls -A >&2";
  run_options options;
  options.program = "unshare";
  const run_result result =
      run(scratch.path(), {"-Urm", "sh", "-c", script, EOLCONV_BINARY}, options);
  EXPECT_EQ(result.err,
            "a.txt: No space left on device\n"
            "status 1\n"
            "same\n"
            "a.txt\n");
}

// Under a limit on its memory, a run ends as after any other failure: one
// line, the file untouched, no copy left; never an abort.
TEST(RealFault, OutOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs far more address space than the limits tried";
#else
  const scratch_directory scratch;
  const fs::path& dir = scratch.path();
  const std::string text = dos_text(600 * 1024);
  for (const bool named_copy : {false, true}) {
    int out_of_memory = 0;
    // From too little to load the program at all to enough to convert.
    for (int limit = 5000; limit <= 16000; limit += 250) {
      write_file(dir / "a.txt", text);
      write_file(dir / "b.txt", text);
      run_options options = with_faults(named_copy ? "tmpfile:EOPNOTSUPP" : "");
      options.program = "sh";
      const run_result result =
          run(dir,
              {"-c", "ulimit -v " + std::to_string(limit) + " && exec \"$0\" -d a.txt b.txt",
               EOLCONV_BINARY},
              options);
      const std::string at = "limit " + std::to_string(limit) + " KiB";
      EXPECT_EQ(names_in(dir), (std::set<std::string>{"a.txt", "b.txt"})) << at;
      const std::string a = read_file(dir / "a.txt");
      const std::string b = read_file(dir / "b.txt");
      // Below what the loader and the C++ library themselves need, the
      // program cannot start, or cannot even throw: then it has touched
      // nothing.
      if (result.status == 127 ||
          result.err.find("terminate called without an active exception") == 0) {
        EXPECT_TRUE(a == text && b == text) << at;
        continue;
      }
      EXPECT_EQ(result.signal, 0) << at << ": " << result.err;
      if (result.status == 0) {
        EXPECT_TRUE(a == without_cr(text) && b == without_cr(text)) << at;
      } else {
        ++out_of_memory;
        EXPECT_EQ(result.status, 1) << at;
        EXPECT_TRUE(result.err == "a.txt: Cannot allocate memory\n" ||
                    result.err == "b.txt: Cannot allocate memory\n")
            << at << ": " << result.err;
        EXPECT_TRUE(a == text || a == without_cr(text)) << at;
        EXPECT_TRUE(b == text) << at;
      }
    }
    EXPECT_GT(out_of_memory, 0) << "no limit ran the program out of memory";
  }
#endif
}

// Room for each file alone is room for the whole run: what the run itself
// holds (copies in flight, old files not yet let go) never turns a file into
// a failure it would not be alone. A tmpfs in a private mount namespace,
// filled to the point named; each file converts alone there.
struct scarce_room_case {
  const char* name;
  const char* mount_options;
  int files;
  std::size_t bytes;  // of each file's DOS text
};

class ScarceRoom : public testing::TestWithParam<scarce_room_case> {};

TEST_P(ScarceRoom, EveryFileThatConvertsAloneConvertsInTheRun) {
  if (system("unshare -Urm true 2>/dev/null") != 0)
    GTEST_SKIP() << "this machine does not allow user and mount namespaces";
  const scarce_room_case& scarce = GetParam();
  const scratch_directory scratch;
  const std::string text = dos_text(scarce.bytes);
  write_file(scratch.path() / "original", text);
  write_file(scratch.path() / "converted", without_cr(text));
  fs::create_directory(scratch.path() / "mnt");
  const std::string script =
      "mount -t tmpfs -o " + std::string(scarce.mount_options) + " none mnt && cd mnt && " +
      "i=0; while [ $i -lt " + std::to_string(scarce.files) +
      " ]; do i=$((i + 1)); cp ../original f$i.txt || exit 9; done; "
      "\"$0\" -d '*.txt'; echo \"status $?\" >&2; "
      "for f in *; do cmp -s \"$f\" ../converted || echo \"$f not converted\" >&2; done";
  run_options options;
  options.program = "unshare";
  const run_result result =
      run(scratch.path(), {"-Urm", "sh", "-c", script, EOLCONV_BINARY}, options);
  EXPECT_EQ(result.err, "status 0\n");
}

// 60 files of 100 KiB with 1.2 MiB free (a copy needs about 97 KiB), and 82
// small files with one inode free (a copy needs one until the old file
// goes).
INSTANTIATE_TEST_SUITE_P(
    RealFault, ScarceRoom,
    testing::Values(scarce_room_case{"NearlyFullDisk", "size=7200k", 60, 102400},
                    scarce_room_case{"OneInodeFree", "nr_inodes=84", 82, 1000}),
    [](const auto& info) { return std::string(info.param.name); });

// A live system's overlay: the lower layer on this machine's disk, the upper
// on a tmpfs. The run's own exchange copies each file up, and the file read
// then reports the flags of the upper layer's file system (a tmpfs has no
// extents); that is not another program's change, and every file converts.
TEST(RealFault, OverlayWhoseUpperLayerIsOnAnotherFileSystemConverts) {
  if (system("unshare -Urm true 2>/dev/null") != 0)
    GTEST_SKIP() << "this machine does not allow user and mount namespaces";
  const scratch_directory scratch;
  const fs::path lower = scratch.path() / "lower";
  fs::create_directories(lower);
  for (const char* name : {"f1.txt", "f2.txt", "f3.txt"}) write_file(lower / name, "a\r\nb\r\n");
  for (const char* name : {"upper", "merged"}) fs::create_directory(scratch.path() / name);
  const std::string script =
      "mount -t tmpfs none upper && mkdir upper/data upper/work && "
      "mount -t overlay overlay -o lowerdir=lower,upperdir=upper/data,workdir=upper/work merged "
      "2>/dev/null || { echo 'no overlay' >&2; exit 0; }; cd merged && "
      "\"$0\" -d '*.txt'; echo \"status $?\" >&2; cat f1.txt f2.txt f3.txt >&2; ls -A >&2";
  run_options options;
  options.program = "unshare";
  const run_result result =
      run(scratch.path(), {"-Urm", "sh", "-c", script, EOLCONV_BINARY}, options);
  if (result.err == "no overlay\n") GTEST_SKIP() << "this kernel mounts no overlay here";
  EXPECT_EQ(result.err, "status 0\na\nb\na\nb\na\nb\nf1.txt\nf2.txt\nf3.txt\n");
}

// Under a limit on its memory that lets one file convert alone, a run over
// many converts them all: the run settles what it holds and tries the file
// that ran short again alone.
TEST(RealFault, MemoryForOneFileIsMemoryForTheRun) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs far more address space than the limits tried";
#else
  const scratch_directory scratch;
  const std::string text = dos_text(60000);
  const auto converts = [&](const fs::path& dir, int files, int limit) {
    fs::create_directories(dir);
    for (int n = 0; n < files; ++n) write_file(dir / ("f" + std::to_string(n) + ".txt"), text);
    run_options options;
    options.program = "sh";
    const run_result result = run(
        dir,
        {"-c", "ulimit -v " + std::to_string(limit) + " && exec \"$0\" -d '*.txt'", EOLCONV_BINARY},
        options);
    bool all = result.status == 0 && result.err.empty();
    for (int n = 0; n < files; ++n)
      all = all && read_file(dir / ("f" + std::to_string(n) + ".txt")) == without_cr(text);
    return all;
  };
  int limits_tried = 0;
  for (int limit = 6000; limit <= 9000; limit += 250) {
    // Half a MiB more for the run than for the file alone: its listing of
    // 41 names, and the batch's own records.
    const std::string at = std::to_string(limit);
    if (!converts(scratch.path() / ("alone at " + at), 1, limit - 500)) continue;
    ++limits_tried;
    EXPECT_TRUE(converts(scratch.path() / ("all at " + at), 41, limit)) << "limit " << at << " KiB";
  }
  EXPECT_GT(limits_tried, 0) << "no limit let one file convert";
#endif
}

// Every moment of a conversion, made certain: the run is stopped before
// its Nth call into the system from the open of the file on (every N, until
// a run ends first), then given SIGKILL, SIGTERM or SIGINT. Each time the
// name holds the whole old text or the whole new one; after a termination
// signal nothing else is left; after SIGKILL only names of the temporary
// form (the copy, and where nothing is exchanged the file read's second
// name), which the next run removes, converting the file.
struct kill_at_call_case {
  const char* label;
  int signal_number;
  bool named_copy;
};

class KillAtEveryCall : public testing::TestWithParam<kill_at_call_case> {};

TEST_P(KillAtEveryCall, LeavesTheOldTextOrTheNewOne) {
  const kill_at_call_case& c = GetParam();
  const scratch_directory scratch;
  const fs::path& dir = scratch.path();
  const std::string old_text = dos_text(600 * 1024);  // several read blocks
  const std::string new_text = without_cr(old_text);
  int reached = 0;
  for (int call = 1;; ++call) {
    ASSERT_LT(call, 1000) << "the run never ended before its stop";
    write_file(dir / "a.txt", old_text);
    std::string faults = c.named_copy ? "tmpfile:EOPNOTSUPP," : "";
    faults += "any:STOP:" + std::to_string(call) + "@a.txt";
    running_program program(dir, {"-d", "a.txt"}, with_faults(faults));
    if (!program.wait_until_stopped()) {  // every call of a conversion was reached
      const run_result done = program.finish();
      EXPECT_EQ(done.status, 0) << done.err;
      EXPECT_EQ(read_file(dir / "a.txt"), new_text);
      break;
    }
    ++reached;
    ASSERT_EQ(kill(program.pid(), c.signal_number), 0);
    const run_result result = program.finish();
    SCOPED_TRACE("stopped before call " + std::to_string(call));
    const std::string now = read_file(dir / "a.txt");
    ASSERT_TRUE(now == old_text || now == new_text) << "a.txt holds " << now.size() << " bytes";
    const std::set<std::string> names = names_in(dir);
    if (c.signal_number != SIGKILL) {
      EXPECT_EQ(names, std::set<std::string>{"a.txt"}) << result.err;
      continue;
    }
    // The copy, and where nothing is exchanged the file read's second name.
    ASSERT_LE(names.size(), built_with_exchange ? 2u : 3u);
    for (const std::string& name : names) {
      if (name == "a.txt") continue;
      EXPECT_EQ(temporary_name_base(name), "a.txt") << name;
    }
    const run_result next = run(dir, {"-d", "a.txt"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(read_file(dir / "a.txt"), new_text);
    EXPECT_EQ(names_in(dir), std::set<std::string>{"a.txt"});
  }
  EXPECT_GT(reached, 20) << "too few calls reached: the stop did not count them";
  std::printf("%s: stopped and signalled before each of %d calls\n", c.label, reached);
}

INSTANTIATE_TEST_SUITE_P(Signals, KillAtEveryCall,
                         testing::Values(kill_at_call_case{"KILL", SIGKILL, false},
                                         kill_at_call_case{"TERM", SIGTERM, false},
                                         kill_at_call_case{"INT", SIGINT, false},
                                         kill_at_call_case{"KILL_NamedCopy", SIGKILL, true},
                                         kill_at_call_case{"TERM_NamedCopy", SIGTERM, true},
                                         kill_at_call_case{"INT_NamedCopy", SIGINT, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// The kills at random moments below reach only what chance gives them (in
// one run, 17 of 40 signals came after the program had ended) and cost
// more than half of the suite's time: they are left out of the suite, which
// reaches every moment above, and run by tests/soak.
class Kill : public testing::TestWithParam<int> {};

// Kills a run at random moments of its conversion of a 50 MiB file.
TEST_P(Kill, DISABLED_LeavesTheOldTextOrTheNewOne) {
  const int signal_number = GetParam();
  const scratch_directory scratch;
  const fs::path& dir = scratch.path();
  const std::string old_text = dos_text(50 << 20);
  const std::string new_text = without_cr(old_text);
  write_file(dir / "a.txt", old_text);

  // How long a whole conversion takes here, to spread the kills over it.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(run(dir, {"-d", "a.txt"}).status, 0);
  const auto duration = std::chrono::steady_clock::now() - start;
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(duration);

  // Kills spread over half as long again as a run took, so that the end
  // of a run (sync, rename) is hit as well as its middle.
  const int rounds = signal_number == SIGKILL ? 20 : 10;
  std::mt19937 generator(static_cast<unsigned>(signal_number));
  std::map<std::string, int> outcomes;
  for (int round = 0; round < rounds; ++round) {
    write_file(dir / "a.txt", old_text);
    running_program program(dir, {"-d", "a.txt"});
    std::this_thread::sleep_for(
        std::chrono::microseconds(generator() % static_cast<unsigned>(span.count() * 3 / 2 + 1)));
    kill(program.pid(), signal_number);
    const run_result result = program.finish();
    const std::string now = read_file(dir / "a.txt");
    ASSERT_TRUE(now == old_text || now == new_text)
        << "round " << round << ": a.txt holds " << now.size() << " bytes";
    ++outcomes[now == old_text ? "old text" : "new text"];
    if (result.signal == signal_number) ++outcomes["killed"];
    const std::set<std::string> names = names_in(dir);
    if (signal_number == SIGKILL && names.size() == 2 && names.contains("a.txt")) {
      // Killed between naming its copy and the rename: the copy is whole;
      // or between the exchange and removing the old file, which is then
      // left under the copy's name. The next conversion removes either.
      ++outcomes["copy left"];
      const std::string copy = *names.begin();  // sorts before "a.txt"
      EXPECT_EQ(temporary_name_base(copy), "a.txt") << copy;
      // A copy made under its name from the start (no unnamed copies in
      // this build) may be killed with only part of its text in.
      const std::string left = read_file(dir / copy);
      if (now == old_text && !built_with_unnamed_copies)
        EXPECT_TRUE(new_text.starts_with(left)) << "round " << round;
      else
        EXPECT_TRUE(same_text(left, now == old_text ? new_text : old_text)) << "round " << round;
      EXPECT_EQ(run(dir, {"-d", "a.txt"}).status, 0);
    }
    EXPECT_EQ(names_in(dir), std::set<std::string>{"a.txt"}) << "round " << round;
  }
  // Said in the test log; the figures go into doc/tests.md.
  for (const auto& [outcome, count] : outcomes)
    std::printf("%s: %s %d of %d\n", strsignal(signal_number), outcome.c_str(), count, rounds);
}

INSTANTIATE_TEST_SUITE_P(Signals, Kill, testing::Values(SIGKILL, SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// With a named copy a termination signal must remove it on the way out.
TEST(KillNamedCopy, DISABLED_TerminationRemovesTheCopy) {
  const scratch_directory scratch;
  const fs::path& dir = scratch.path();
  const std::string old_text = dos_text(50 << 20);
  const std::string new_text = without_cr(old_text);
  std::mt19937 generator(7);
  for (int round = 0; round < 10; ++round) {
    write_file(dir / "a.txt", old_text);
    running_program program(dir, {"-d", "a.txt"}, with_faults("tmpfile:EOPNOTSUPP"));
    std::this_thread::sleep_for(std::chrono::microseconds(generator() % 150000));
    kill(program.pid(), round % 2 ? SIGTERM : SIGHUP);
    program.finish();
    const std::string now = read_file(dir / "a.txt");
    ASSERT_TRUE(now == old_text || now == new_text) << "round " << round;
    EXPECT_EQ(names_in(dir), std::set<std::string>{"a.txt"}) << "round " << round;
  }
}

// Names beside a.txt that a conversion of a.txt must never remove: copies
// of another file, and names that only resemble the form of a copy.
const char* const not_copies_of_a[] = {
    ".b.txt.ABCDEFGH.eolconv-tmp", ".a.txt.ABCDEFG.eolconv-tmp",  ".a.txt.ABCDEFGH.eolconv-tmpx",
    "a.txt.ABCDEFGH.eolconv-tmp",  ".a.txt.ABCD-FGH.eolconv-tmp", ".a.txt.ABCDEFGH.eolconv-tmp.txt",
};

// Writes a.txt and the look-alikes; returns every name now in `dir`.
std::set<std::string> a_among_look_alikes(const fs::path& dir, const std::string& text) {
  write_file(dir / "a.txt", text);
  for (const char* name : not_copies_of_a) write_file(dir / name, "keep\r\n");
  // A link of the exact form is not a copy either, nor is its target.
  write_file(dir / "target", "keep\r\n");
  fs::create_symlink("target", dir / ".a.txt.LinkLink.eolconv-tmp");
  return names_in(dir);
}

// The one name in `after` (of `dir`) that is not in `before`, but for a
// second name of a.txt itself: where nothing is exchanged, the file read
// waits under one of the temporary form while its copy takes its name.
std::string new_name(const fs::path& dir, const std::set<std::string>& before,
                     const std::set<std::string>& after) {
  std::vector<std::string> added;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(added));
  std::erase_if(added, [&](const std::string& name) {
    std::error_code error;
    return fs::equivalent(dir / name, dir / "a.txt", error);
  });
  return added.size() == 1 ? added[0] : std::to_string(added.size()) + " new names";
}

struct kill_case {
  const char* faults;
  const char* left;
};

class AbandonedCopy : public testing::TestWithParam<kill_case> {};

// A run killed where it leaves its copy behind; the next conversion of the
// file removes that copy and nothing else.
TEST_P(AbandonedCopy, IsRemovedByTheNextConversionOfItsFile) {
  const scratch_directory scratch;
  const fs::path& dir = scratch.path();
  const std::string text = dos_text(600 * 1024);
  const std::set<std::string> before = a_among_look_alikes(dir, text);

  const run_result killed = run(dir, {"-d", "a.txt"}, with_faults(GetParam().faults));
  ASSERT_EQ(killed.signal, SIGKILL);
  EXPECT_TRUE(same_text(read_file(dir / "a.txt"), text));
  const std::string copy = new_name(dir, before, names_in(dir));
  ASSERT_EQ(temporary_name_base(copy), "a.txt") << copy;
  const std::string left = read_file(dir / copy);
  EXPECT_EQ(GetParam().left == "whole"s ? left == without_cr(text)
                                        : left.size() < without_cr(text).size(),
            true)
      << left.size() << " bytes";

  const run_result next = run(dir, {"-d", "a.txt"});
  EXPECT_EQ(next.status, 0);
  EXPECT_EQ(next.out + next.err, "");
  EXPECT_TRUE(same_text(read_file(dir / "a.txt"), without_cr(text)));
  EXPECT_EQ(names_in(dir), before);
  for (const char* name : not_copies_of_a) EXPECT_EQ(read_file(dir / name), "keep\r\n");
  EXPECT_EQ(read_file(dir / "target"), "keep\r\n");
}

// A killed run's copy is judged before anything else is asked of its file:
// whether the file needs a change, or may be replaced, changes nothing of
// what becomes of the copy. Windows runs the same table.
struct judged_first_case {
  const char* label;
  const char* file;  // a.txt's text, converted with -d
  mode_t mode;
  const char* copy;  // what the copy's name holds
  int status;
  bool copy_kept;
  const char* err;
};

class CopyJudgedFirst : public testing::TestWithParam<judged_first_case> {};

TEST_P(CopyJudgedFirst, WhateverTheFileNeeds) {
  const judged_first_case& c = GetParam();
  const scratch_directory scratch;
  const fs::path& dir = scratch.path();
  write_file(dir / "a.txt", c.file, c.mode);
  const fs::path copy = dir / ".a.txt.ABCDEFGH.eolconv-tmp";
  write_file(copy, c.copy);
  const run_result result = run(dir, {"-d", "a.txt"});
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(fs::exists(copy), c.copy_kept);
  EXPECT_EQ(read_file(dir / "a.txt"), c.file);
}

INSTANTIATE_TEST_SUITE_P(
    Leftovers, CopyJudgedFirst,
    testing::Values(
        judged_first_case{"FileNeedsNoChange", "one\ntwo\n", 0644, "one\r\ntwo\r\n", 0, false, ""},
        judged_first_case{"FileReadOnly", "one\r\ntwo\r\n", 0444, "one\ntwo\n", 1, false,
                          "a.txt: left as it was: it is read-only\n"},
        judged_first_case{"OtherTextBesideAFileThatNeedsNoChange", "one\ntwo\n", 0644,
                          "someone's work\n", 1, true,
                          ".a.txt.ABCDEFGH.eolconv-tmp: left in place: it is not a copy of "
                          "a.txt and may hold another program's work; a.txt is converted once "
                          "it is moved away\n"}),
    [](const auto& info) { return std::string(info.param.label); });

// A file's leftovers are its own: one that stays beside the first file of a
// pattern (other text beside a file that needs no change, judged and kept)
// is not taken for a leftover of the files after it.
TEST(Leftovers, OneFilesLeftoverIsNotTheNextFilesToJudge) {
  const scratch_directory scratch;
  const fs::path& dir = scratch.path();
  write_file(dir / "a.txt", "one\ntwo\n");
  for (const char* name : {"b.txt", "c.txt"}) write_file(dir / name, "one\r\ntwo\r\n");
  const fs::path copy = dir / ".a.txt.ABCDEFGH.eolconv-tmp";
  write_file(copy, "someone's work\n");
  const run_result result = run(dir, {"-d", "*.txt"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            ".a.txt.ABCDEFGH.eolconv-tmp: left in place: it is not a copy of a.txt and may hold "
            "another program's work; a.txt is converted once it is moved away\n");
  EXPECT_EQ(read_file(dir / "a.txt"), "one\ntwo\n");
  EXPECT_EQ(read_file(dir / "b.txt"), "one\ntwo\n");
  EXPECT_EQ(read_file(dir / "c.txt"), "one\ntwo\n");
  EXPECT_EQ(read_file(copy), "someone's work\n");
}

INSTANTIATE_TEST_SUITE_P(Leftovers, AbandonedCopy,
                         testing::Values(
                             // Named just before the rename, killed at the rename.
                             kill_case{"rename:KILL", "whole"},
                             // Named from the start, killed at its second block.
                             kill_case{"tmpfile:EOPNOTSUPP,write:KILL:2", "partial"}),
                         [](const auto& info) { return std::string(info.param.left); });

struct torn_case {
  const char* name;
  bool unix_to_dos;      // the direction of the run that left the copy
  std::size_t at, size;  // a piece of the copy lost (zeros) or overwritten
  char fill;
  bool removed;
};

// A power cut can lose any block a disk was writing, not only the last:
// a copy whose every block is its file's converted text or zero bytes is
// the run's own, and goes; one block of anything else, and it stays.
class TornCopy : public testing::TestWithParam<torn_case> {};

TEST_P(TornCopy, IsRemovedOnlyIfNothingButTheTextIsInIt) {
  const scratch_directory scratch;
  const fs::path& dir = scratch.path();
  const std::string text = dos_text(1024 * 1024);
  write_file(dir / "a.txt", text);
  std::string copy = GetParam().unix_to_dos ? lf_cr(text) : without_cr(text);
  copy.replace(GetParam().at, GetParam().size, GetParam().size, GetParam().fill);
  const std::string copy_name = ".a.txt.ZrrxaUM7.eolconv-tmp";
  write_file(dir / copy_name, copy);
  const run_result next = run(dir, {"-d", "a.txt"});
  if (GetParam().removed) {
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_TRUE(same_text(read_file(dir / "a.txt"), without_cr(text)));
    EXPECT_EQ(names_in(dir), std::set<std::string>{"a.txt"});
  } else {
    EXPECT_EQ(next.status, 1);
    EXPECT_EQ(next.err, copy_name +
                            ": left in place: it is not a copy of a.txt and may hold "
                            "another program's work; a.txt is converted once it is "
                            "moved away\n");
    EXPECT_TRUE(same_text(read_file(dir / "a.txt"), text));
    EXPECT_TRUE(same_text(read_file(dir / copy_name), copy));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Leftovers, TornCopy,
    testing::Values(torn_case{"BlockLostInTheMiddle", false, 5120, 1024, '\0', true},
                    torn_case{"FirstBlockLostFromLfCr", true, 0, 4096, '\0', true},
                    torn_case{"OneBlockOfOtherText", false, 5120, 1024, 'x', false},
                    torn_case{"ZerosNotOnABlock", false, 5000, 1024, '\0', false}),
    [](const auto& info) { return std::string(info.param.name); });

struct stop_case {
  const char* faults;
  const char* moment;
};

class LiveCopy : public testing::TestWithParam<stop_case> {};

// A run stopped while it holds its copy: another run converts the same file
// meanwhile and leaves that copy alone; the stopped run, continued, ends
// whole.
TEST_P(LiveCopy, IsLeftToTheRunThatMakesIt) {
  const scratch_directory scratch;
  const fs::path& dir = scratch.path();
  const std::string text = dos_text(600 * 1024);
  const std::set<std::string> before = a_among_look_alikes(dir, text);

  running_program stopped(dir, {"-d", "a.txt"}, with_faults(GetParam().faults));
  ASSERT_TRUE(stopped.wait_until_stopped());
  const std::set<std::string> held = names_in(dir);
  const std::string copy = new_name(dir, before, held);
  ASSERT_EQ(temporary_name_base(copy), "a.txt") << copy;

  const run_result other = run(dir, {"-d", "a.txt"});
  EXPECT_EQ(other.status, 0);
  EXPECT_EQ(other.out + other.err, "");
  EXPECT_TRUE(same_text(read_file(dir / "a.txt"), without_cr(text)));
  EXPECT_EQ(names_in(dir), held);

  const run_result continued = stopped.finish();
  EXPECT_EQ(continued.status, 0);
  EXPECT_EQ(continued.out + continued.err, "");
  EXPECT_TRUE(same_text(read_file(dir / "a.txt"), without_cr(text)));
  EXPECT_EQ(names_in(dir), before);
}

INSTANTIATE_TEST_SUITE_P(Leftovers, LiveCopy,
                         testing::Values(
                             // Named and locked, about to be renamed.
                             stop_case{"rename:STOP", "about_to_rename"},
                             // Just created under its name, not yet locked.
                             stop_case{"tmpfile:EOPNOTSUPP,flock:STOP", "just_created"}),
                         [](const auto& info) { return std::string(info.param.moment); });

// Runs over one directory at once, in both directions: every file ends as
// one whole conversion of its text, never a mix or a piece, and no name is
// left. A run that finds the other direction's conversion under a name it
// was about to replace says so (the file does not hold its conversion).
TEST(Concurrency, RunsAtOnceOverOneDirectory) {
  const scratch_directory scratch;
  const fs::path& dir = scratch.path();
  std::map<std::string, std::string> originals;
  for (int n = 0; n < 40; ++n) {
    std::string name = n % 5 == 0 ? "." : "";
    name += "file" + std::to_string(n);
    const std::size_t size = n % 8 == 0 ? 700 * 1024 : 1000 + 3000 * n;
    originals[name] = dos_text(size, static_cast<unsigned>(n));
    write_file(dir / name, originals[name]);
  }
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<running_program>> runs;
    for (int r = 0; r < 6; ++r)
      runs.push_back(std::make_unique<running_program>(
          dir, std::vector<std::string>{r % 2 ? "-u" : "-d", "*"}));
    for (auto& program : runs) {
      const run_result result = program->finish();
      std::istringstream lines(result.err);
      for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(line.ends_with(": it was replaced or removed while being converted")) << line;
      EXPECT_EQ(result.status, result.err.empty() ? 0 : 1) << result.err;
    }
    for (const auto& [name, text] : originals) {
      const std::string now = read_file(dir / name);
      EXPECT_TRUE(now == without_cr(text) || now == lf_cr(text))
          << name << " holds " << now.size() << " bytes";
    }
    std::set<std::string> names;
    for (const auto& entry : originals) names.insert(entry.first);
    EXPECT_EQ(names_in(dir), names);
  }
}

// Names and places that must neither break the program nor let it write
// anywhere but the regular files it was given.
TEST(HostileGround, PlantedLinksAndOddNames) {
  const scratch_directory scratch;
  const fs::path& top = scratch.path();
  const fs::path work = top / "work";
  const fs::path victims = top / "victims";
  fs::create_directories(work / "sub");
  fs::create_directory(victims);
  const std::string victim_text = "victim\r\n";
  for (const char* name : {"old-temp", "beside", "linked"}) write_file(victims / name, victim_text);
  // The old fixed scratch name, planted in the current directory and beside
  // the file, pointing at files that must not change.
  fs::create_symlink(victims / "old-temp", work / "t023489d.tmp");
  fs::create_symlink(victims / "beside", work / "sub" / "t023489d.tmp");
  // A link in the place of a file.
  fs::create_symlink(victims / "linked", work / "link.txt");

  const std::vector<std::string> odd_names = {
      "new\nline.txt", "-leading-dash.txt", "not\xff\xfeutf8.txt", std::string(251, 'n') + ".txt"};
  const std::string text = dos_text(5000);
  for (const std::string& name : odd_names) write_file(work / name, text);
  write_file(work / "sub" / "x.txt", text);

  // A path longer than 256 bytes.
  fs::path deep = work;
  for (int level = 0; level < 5; ++level) deep /= std::string(60, 'd');
  fs::create_directories(deep);
  write_file(deep / "deep.txt", text);
  const std::string deep_pattern = fs::relative(deep / "*.txt", work).string();
  ASSERT_GT(deep_pattern.size(), 256u);

  std::vector<std::string> args = {"-d",
                                   "*.txt",
                                   "sub/*",
                                   "link.txt",
                                   "t023489d.tmp",
                                   deep_pattern,
                                   std::string(100000, 'p'),
                                   std::string(100000, 'q') + "/*"};
  const run_result result = run(work, args);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out + result.err, "");
  for (const std::string& name : odd_names)
    EXPECT_EQ(read_file(work / name), without_cr(text)) << name;
  EXPECT_EQ(read_file(work / "sub" / "x.txt"), without_cr(text));
  EXPECT_EQ(read_file(deep / "deep.txt"), without_cr(text));
  for (const char* name : {"old-temp", "beside", "linked"})
    EXPECT_EQ(read_file(victims / name), victim_text) << name;
  for (const fs::path& link :
       {work / "t023489d.tmp", work / "sub" / "t023489d.tmp", work / "link.txt"})
    EXPECT_TRUE(fs::is_symlink(link)) << link;
  std::set<std::string> expected(odd_names.begin(), odd_names.end());
  expected.insert({"t023489d.tmp", "link.txt", "sub", std::string(60, 'd')});
  EXPECT_EQ(names_in(work), expected);
  EXPECT_EQ(names_in(work / "sub"), (std::set<std::string>{"t023489d.tmp", "x.txt"}));
  EXPECT_EQ(names_in(deep), std::set<std::string>{"deep.txt"});
}

// A name swapped, after the listing and before its file is opened, for
// something the listing would have passed over is passed over, and the run
// goes on.
TEST(HostileGround, NameSwappedAfterTheListingIsPassedOver) {
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> swaps = {
      {"link", [](const fs::path& at) { fs::create_symlink("victim", at); }},
      {"fifo", [](const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); }},
      {"directory", [](const fs::path& at) { fs::create_directory(at); }},
      {"socket",
       [](const fs::path& at) {
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(at.string().size(), sizeof address.sun_path);
         std::strcpy(address.sun_path, at.c_str());
         ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         close(fd);
       }},
  };
  for (const auto& [kind, swap] : swaps) {
    const scratch_directory scratch;
    const fs::path& dir = scratch.path();
    for (const char* name : {"a.txt", "b.txt", "c.txt", "victim"}) write_file(dir / name, "x\r\n");
    running_program program(dir, {"-d", "*.txt"}, with_faults("open:STOP@b.txt"));
    ASSERT_TRUE(program.wait_until_stopped()) << kind;
    fs::remove(dir / "b.txt");
    swap(dir / "b.txt");
    const run_result result = program.finish();
    EXPECT_EQ(result.status, 0) << kind;
    EXPECT_EQ(result.err, "") << kind;
    EXPECT_EQ(read_file(dir / "a.txt"), "x\n") << kind;
    EXPECT_EQ(read_file(dir / "c.txt"), "x\n") << kind;
    EXPECT_EQ(read_file(dir / "victim"), "x\r\n") << kind;
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"a.txt", "b.txt", "c.txt", "victim"})) << kind;
  }
}

// The directory of a pattern is the one the search listed: swapped for a
// link to another directory during the run (between two of its files), it
// cannot send the later conversions there.
TEST(HostileGround, DirectorySwappedDuringARunIsNotFollowed) {
  const scratch_directory scratch;
  const fs::path& dir = scratch.path();
  fs::create_directories(dir / "drop" / "ud");
  fs::create_directory(dir / "rootdir");
  for (const fs::path& file :
       {dir / "drop" / "ud" / "a.txt", dir / "drop" / "ud" / "config", dir / "rootdir" / "config"})
    write_file(file, "x\r\n");
  running_program program(dir, {"-u", "drop/ud/*"}, with_faults("open:STOP@a.txt"));
  ASSERT_TRUE(program.wait_until_stopped());
  fs::rename(dir / "drop" / "ud", dir / "drop" / "ud-old");
  fs::create_symlink("../rootdir", dir / "drop" / "ud");
  const run_result result = program.finish();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(dir / "rootdir" / "config"), "x\r\n");
  EXPECT_EQ(read_file(dir / "drop" / "ud-old" / "a.txt"), "x\n\r");
  EXPECT_EQ(read_file(dir / "drop" / "ud-old" / "config"), "x\n\r");
  EXPECT_EQ(names_in(dir / "rootdir"), std::set<std::string>{"config"});
  EXPECT_EQ(names_in(dir / "drop" / "ud-old"), (std::set<std::string>{"a.txt", "config"}));
}

// Sets or clears a file attribute flag (chattr); false where that cannot be
// done here.
bool change_flag(const fs::path& path, const char* change) {
  const std::string command = "chattr "s + change + " '" + path.string() + "' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

// Files and directories that nobody may change are refused before a copy is
// made, so that no copy is left that could not be removed again.
TEST(Protected, AppendOnlyAndImmutableAreRefusedUpFront) {
  struct {
    const char* flagged;  // "a.txt" or the directory
    const char* flag;
    std::vector<std::string> refused;
  } const cases[] = {
      {"a.txt", "+a", {"d/a.txt: the file is append-only"}},
      {"a.txt", "+i", {"d/a.txt: the file is immutable"}},
      {"",
       "+a",
       {"d/a.txt: its directory is append-only", "d/b.txt: its directory is append-only"}},
      {"", "+i", {"d/a.txt: its directory is immutable", "d/b.txt: its directory is immutable"}},
  };
  for (const auto& c : cases) {
    const scratch_directory scratch;
    const fs::path dir = scratch.path() / "d";
    fs::create_directory(dir);
    write_file(dir / "a.txt", "a\r\n");
    write_file(dir / "b.txt", "b\r\n");
    write_file(dir / "c.txt", "c\n");  // needs no change
    const fs::path flagged = dir / c.flagged;
    if (!change_flag(flagged, c.flag))
      GTEST_SKIP() << "chattr " << c.flag << " does not work here (needs root and ext4 or alike)";
    const run_result result = run(scratch.path(), {"-d", "d/*.txt"});
    change_flag(flagged, "-ai");
    std::string expected_err;
    for (const std::string& line : c.refused) expected_err += line + "\n";
    EXPECT_EQ(result.status, 1) << c.flag << c.flagged;
    EXPECT_EQ(result.err, expected_err) << c.flag << c.flagged;
    EXPECT_EQ(read_file(dir / "a.txt"), "a\r\n") << c.flag << c.flagged;
    EXPECT_EQ(read_file(dir / "b.txt"), c.refused.size() == 1 ? "b\n" : "b\r\n")
        << c.flag << c.flagged;
    EXPECT_EQ(read_file(dir / "c.txt"), "c\n");
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"a.txt", "b.txt", "c.txt"}));
  }
}

// The flags chattr shows, as letters: "d" no dump, "A" no access times.
std::string flag_letters(const fs::path& path) {
  const std::string command = "lsattr -d '" + path.string() + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "?";
  char line[512] = {};
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  pclose(pipe);
  std::string letters;
  if (!got) return "?";
  for (const char* at = line; *at != ' ' && *at != '\0'; ++at)
    if (*at == 'd' || *at == 'A') letters += *at;
  return letters;
}

// Inode flags that a file's owner may set say how it is to be kept: a file
// marked not to be dumped stays out of backups after its conversion, and a
// copy does not take such a flag from its directory that the file lacked.
TEST(Protected, InodeFlagsAreKept) {
  struct {
    const char* file_flags;       // chattr of the file
    const char* directory_flags;  // chattr of its directory, which new files take
    const char* kept;             // the file's flags after its conversion
  } const cases[] = {{"+dA", "", "dA"}, {"", "+d", ""}, {"+A", "+d", "A"}};
  for (const auto& c : cases) {
    const scratch_directory scratch;
    const fs::path dir = scratch.path() / "d";
    fs::create_directory(dir);
    write_file(dir / "a.txt", "a\r\n");
    if ((*c.file_flags != '\0' && !change_flag(dir / "a.txt", c.file_flags)) ||
        (*c.directory_flags != '\0' && !change_flag(dir, c.directory_flags)))
      GTEST_SKIP() << "chattr does not work here (needs ext4 or alike)";
    for (const bool named_copy : {false, true}) {
      write_file(dir / "a.txt", "a\r\n");
      const run_result result = run(scratch.path(), {"-d", "d/a.txt"},
                                    named_copy ? with_faults("tmpfile:EOPNOTSUPP") : run_options{});
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(read_file(dir / "a.txt"), "a\n");
      EXPECT_EQ(flag_letters(dir / "a.txt"), c.kept)
          << c.file_flags << " in " << c.directory_flags << ", named " << named_copy;
    }
  }
}

TEST(HostileGround, FifoNamedOrMatchedDoesNotHang) {
  const scratch_directory scratch;
  ASSERT_EQ(mkfifo((scratch.path() / "pipe.txt").c_str(), 0666), 0);
  write_file(scratch.path() / "a.txt", "a\r\n");
  const run_result result = run(scratch.path(), {"-d", "pipe.txt", "*.txt"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_EQ(read_file(scratch.path() / "a.txt"), "a\n");
  EXPECT_TRUE(S_ISFIFO(status_of(scratch.path() / "pipe.txt").st_mode));
}

}  // namespace
