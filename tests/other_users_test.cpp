// Another user of the same machine gains nothing from a conversion that
// root runs: no access to the text through the directory's default ACL or
// the copy, no set-id program of their own making, and no way to hold the
// run up; and a low limit on open files only slows a run down.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "posix/access_list_posix.h"
#include "build_facilities.h"
#include "program.h"

namespace {

const std::string dos_text = "root secret\r\nsecond line\r\n";
const std::string unix_text = "root secret\nsecond line\n";

// Runs `body` in a child process as nobody:nogroup; its answer.
bool as_nobody(const std::function<bool()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    const bool ok = setgroups(0, nullptr) == 0 && setresgid(nogroup, nogroup, nogroup) == 0 &&
                    setresuid(nobody, nobody, nobody) == 0 && body();
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

bool has_access_acl(const fs::path& file) {
  return getxattr(file.c_str(), "system.posix_acl_access", nullptr, 0) >= 0;
}

class OtherUsers : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  }
  const scratch_directory scratch_;
  const fs::path& dir_ = scratch_.path();
};

struct acl_case {
  const char* name;
  mode_t mode;
  bool named_copy;  // forced where the file system has unnamed ones
  // The extended attribute calls fail as on a system whose attribute calls
  // this program does not use, and which keeps ACLs apart (FreeBSD).
  bool attribute_calls_fail = false;
};

// A directory of another user whose default ACL gives that user every file
// made in it: the copy of root's file gets nothing of it. The new file has
// no access ACL, as the old one had none, and exactly the old mode, so the
// directory's owner still cannot read it and the group keeps what it had.
class DefaultAcl : public OtherUsers, public testing::WithParamInterface<acl_case> {};

TEST_P(DefaultAcl, GivesTheNewFileNothing) {
  if (system("command -v setfacl >/dev/null") != 0) GTEST_SKIP() << "needs setfacl (Debian's acl)";
  if (GetParam().attribute_calls_fail && !access_lists_apart)
    GTEST_SKIP() << "this build keeps ACLs as extended attributes (doc/macos-freebsd.md)";
  const fs::path shared = dir_ / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(chown(shared.c_str(), nobody, nogroup), 0);
  ASSERT_TRUE(as_nobody([&] {
    return system(("setfacl -d -m u:nobody:rw '" + shared.string() + "'").c_str()) == 0;
  }));
  const fs::path secret = shared / "secret.txt";
  write_file(secret, dos_text);
  ASSERT_EQ(removexattr(secret.c_str(), "system.posix_acl_access"), 0);
  ASSERT_EQ(chmod(secret.c_str(), GetParam().mode), 0);
  std::string faults = GetParam().named_copy ? "tmpfile:EOPNOTSUPP" : "";
  if (GetParam().attribute_calls_fail)
    faults +=
        std::string(faults.empty() ? "" : ",") + "listxattr:EOPNOTSUPP,removexattr:EOPNOTSUPP";
  const run_result result =
      run(dir_, {"-d", "shared/secret.txt"}, faults.empty() ? run_options{} : with_faults(faults));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(secret), unix_text);
  EXPECT_FALSE(has_access_acl(secret));
  EXPECT_EQ(status_of(secret).st_mode & 07777, GetParam().mode);
  EXPECT_FALSE(as_nobody([&] { return open(secret.c_str(), O_RDONLY) >= 0; }));
  EXPECT_EQ(names_in(shared), std::set<std::string>{"secret.txt"});
}

INSTANTIATE_TEST_SUITE_P(OtherUsers, DefaultAcl,
                         testing::Values(acl_case{"ReadableByItsGroup", 0640, false},
                                         acl_case{"ReadableByItsGroupNamedCopy", 0640, true},
                                         acl_case{"WritableByItsGroup", 0660, false},
                                         acl_case{"WritableByItsGroupNamedCopy", 0660, true},
                                         acl_case{"ReadableByItsGroupAttributeCallsFail", 0640,
                                                  true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Another user holds the directory's lock for as long as they like: the
// run waits for it only a moment, then refuses the file and ends on its
// own. Meanwhile a writer that opens the file is not made to wait for the
// run: the lease is given up at once, and the writer's line stays.
class LockedDirectory : public OtherUsers, public testing::WithParamInterface<bool> {};

TEST_P(LockedDirectory, NeitherStallsTheRunNorAWriter) {
  SKIP_WITHOUT(leases);
  std::string text = dos_text;
  text.append(100000, 'x');
  text += "\r\n";
  write_file(dir_ / "a.txt", text);
  const int directory = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  ASSERT_EQ(flock(directory, LOCK_EX), 0);
  // Stopped at its first try for the directory's lock, holding its lease.
  running_program held(
      dir_, {"-d", "a.txt"},
      with_faults(GetParam() ? "tmpfile:EOPNOTSUPP,flock:STOP@dir" : "flock:STOP@dir"));
  ASSERT_TRUE(held.wait_until_stopped());
  std::thread writer([&] {
    const int fd = open((dir_ / "a.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      EXPECT_EQ(write(fd, "writer\n", 7), 7);
      close(fd);
    }
  });
  ASSERT_TRUE(lease_breaking(dir_ / "a.txt"));  // the writer waits in its open
  const run_result result = held.finish();      // ends while the lock is still held
  writer.join();
  close(directory);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "a.txt: its directory is locked by another program\n");
  text += "writer\n";
  EXPECT_EQ(read_file(dir_ / "a.txt"), text);
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"a.txt"});
}

INSTANTIATE_TEST_SUITE_P(OtherUsers, LockedDirectory, testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "NamedCopy" : "UnnamedCopy");
});

// Directories whose locks another user holds are waited for once a run,
// not once a directory: every later file is refused at once, each with its
// line, so that the locks cost the run two seconds, not two seconds a
// directory or a file. strace shows the tries: after the first file's line,
// one each.
TEST_P(LockedDirectory, IsWaitedForOnceARun) {
  if (std::system("command -v strace >/dev/null") != 0) GTEST_SKIP() << "no strace";
  constexpr int files = 10;
  std::string expected_err;
  std::vector<int> locks;
  for (const char* directory : {"d1", "d2"}) {
    const fs::path locked = dir_ / directory;
    fs::create_directory(locked);
    for (int n = 0; n < files / 2; ++n) {
      const std::string name = "f" + std::to_string(n) + ".txt";
      write_file(locked / name, dos_text);
      expected_err +=
          std::string(directory) + "/" + name + ": its directory is locked by another program\n";
    }
    locks.push_back(open(locked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(locks.back(), 0);
    ASSERT_EQ(flock(locks.back(), LOCK_EX), 0);
  }
  run_options options;
  options.program = "strace";
  // The leak check cannot trace; the fault library comes after the sanitizers.
  options.environment = {"ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"};
  std::vector<std::string> args = {"-f", "-qq", "-o", "trace", "-e", "trace=flock,write"};
  if (GetParam())  // for the program alone, not for strace
    args.insert(args.end(),
                {"-E", "LD_PRELOAD=" + fault_library(), "-E", "EOLCONV_FAULTS=tmpfile:EOPNOTSUPP"});
  args.insert(args.end(), {EOLCONV_BINARY, "-d", "d1/*.txt", "d2/*.txt"});
  const run_result result = run(dir_, args, options);
  for (const int lock : locks) close(lock);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, expected_err);
  for (const char* directory : {"d1", "d2"})
    for (int n = 0; n < files / 2; ++n)
      EXPECT_EQ(read_file(dir_ / directory / ("f" + std::to_string(n) + ".txt")), dos_text);
  const std::string trace = read_file(dir_ / "trace");
  const std::size_t first_line = trace.find("write(2, ");
  ASSERT_NE(first_line, std::string::npos) << trace;
  std::size_t tries_after = 0;
  for (std::size_t at = trace.find("EAGAIN", first_line); at != std::string::npos;
       at = trace.find("EAGAIN", at + 1))
    ++tries_after;
  EXPECT_LE(tries_after, static_cast<std::size_t>(files - 1)) << trace;
}

// Where copies have names, the file's owner may open root's copy once it is
// theirs. What they write into it never takes the file's place, with or
// without the set-group-ID bit that root gives the copy last; nor is it
// removed: it stays under the copy's name, which the line names.
TEST_F(OtherUsers, NamedCopyWrittenByItsOwnerIsRefused) {
  const fs::path file = dir_ / "f.txt";
  write_file(file, "#!/bin/sh\r\necho hi\r\n");
  ASSERT_EQ(chown(file.c_str(), nobody, nogroup), 0);
  ASSERT_EQ(chmod(file.c_str(), 02755), 0);
  running_program held(dir_, {"-d", "f.txt"}, with_faults("tmpfile:EOPNOTSUPP,fsync:STOP"));
  ASSERT_TRUE(held.wait_until_stopped());
  const fs::path copy = temporary_copy_in(dir_);
  ASSERT_FALSE(copy.empty());
  EXPECT_TRUE(as_nobody([&] {
    const int fd = open(copy.c_str(), O_WRONLY | O_APPEND);
    return fd >= 0 && write(fd, "id\n", 3) == 3 && close(fd) == 0;
  }));
  const run_result result = held.finish();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "f.txt: its new copy was changed by another program while being "
            "converted; what another program wrote into the new file is left as " +
                copy.filename().string() + "\n");
  EXPECT_EQ(read_file(file), "#!/bin/sh\r\necho hi\r\n");
  EXPECT_EQ(status_of(file).st_mode & 07777, 02755u);
  EXPECT_EQ(read_file(copy), "#!/bin/sh\necho hi\nid\n");
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"f.txt", copy.filename().string()}));
}

// Before its text is in, a named copy is root's alone: its owner is not
// yet the file's, and nobody else may open it.
TEST_F(OtherUsers, NamedCopyIsTheRunsOwnWhileItsTextGoesIn) {
  const fs::path file = dir_ / "f.txt";
  write_file(file, dos_text, 0666);
  ASSERT_EQ(chown(file.c_str(), nobody, nogroup), 0);
  running_program held(dir_, {"-d", "f.txt"}, with_faults("tmpfile:EOPNOTSUPP,write:STOP"));
  ASSERT_TRUE(held.wait_until_stopped());
  const fs::path copy = temporary_copy_in(dir_);
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(status_of(copy).st_uid, 0u);
  EXPECT_EQ(status_of(copy).st_mode & 07777, 0600u);
  EXPECT_FALSE(as_nobody([&] { return open(copy.c_str(), O_WRONLY) >= 0; }));
  const run_result result = held.finish();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(file), unix_text);
  EXPECT_EQ(status_of(file).st_uid, nobody);
  EXPECT_EQ(status_of(file).st_mode & 07777, 0666u);
}

constexpr uid_t plain_user = 1234;

struct planted_case {
  const char* name;
  std::string file;     // the file converted, owned by plain_user
  uid_t planter;        // who owns the name of the temporary form
  std::string planted;  // its text
  off_t sparse_size;    // or else all zero bytes, this long
  bool removed;         // whether the run takes it for a copy and removes it
};

// In a directory anyone may write (/tmp, an upload directory), anyone may
// create names of the temporary form. Only what could be a copy of this
// program's making (owned by the run's user or the file's owner, no longer
// than a conversion) is ever read or removed; nothing else blocks the file,
// stalls the run or is reported, and neither does another file's copy.
class PlantedName : public OtherUsers, public testing::WithParamInterface<planted_case> {};

TEST_P(PlantedName, NeitherBlocksNorStallsTheFile) {
  const planted_case& c = GetParam();
  const fs::path shared = dir_ / "t";
  fs::create_directory(shared);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  write_file(shared / c.file, "x\r\n");
  ASSERT_EQ(chown((shared / c.file).c_str(), plain_user, plain_user), 0);
  std::string planted_name = ".";
  planted_name.append(c.file, 0, 233);
  planted_name += ".AAAAAAAA.eolconv-tmp";
  const fs::path planted = shared / planted_name;
  write_file(planted, c.planted);
  if (c.sparse_size > 0) fs::resize_file(planted, c.sparse_size);
  ASSERT_EQ(chown(planted.c_str(), c.planter, c.planter), 0);
  const run_result result = run(dir_, {"-d", "t/*"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(shared / c.file), "x\n");
  EXPECT_EQ(fs::exists(planted), !c.removed);
  if (!c.removed) {
    const std::uintmax_t size = c.sparse_size > 0 ? c.sparse_size : c.planted.size();
    EXPECT_EQ(fs::file_size(planted), size);
  }
}

const std::string long_name = std::string(240, 'n') + "1.txt";

INSTANTIATE_TEST_SUITE_P(
    OtherUsers, PlantedName,
    testing::Values(planted_case{"AnotherUsersText", "f.txt", nobody, "junk\n", 0, false},
                    planted_case{"AnotherUsersZeros", "f.txt", nobody, "", 1 << 26, false},
                    planted_case{"OwnersZerosLongerThanAnyCopy", "f.txt", plain_user, "", 1 << 26,
                                 false},
                    planted_case{"OwnersCopy", "f.txt", plain_user, "x\n", 0, true},
                    planted_case{"AnotherFilesCopy", long_name, 0, "another file\n", 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Many names of the temporary form planted as hard links of one file cost
// one reading of that file, not one a name: each further name gets the
// verdict its file had. Here the file is a conversion of the file, so every
// name goes. strace counts the opens.
TEST_F(OtherUsers, OneFileUnderManyPlantedNamesIsReadOnce) {
  if (std::system("command -v strace >/dev/null") != 0) GTEST_SKIP() << "no strace";
  write_file(dir_ / "a.txt", dos_text);
  write_file(dir_ / "planted", unix_text);
  for (int n = 0; n < 50; ++n) {
    char name[] = ".a.txt.Linked00.eolconv-tmp";
    name[13] = static_cast<char>('0' + n / 10);
    name[14] = static_cast<char>('0' + n % 10);
    ASSERT_EQ(link((dir_ / "planted").c_str(), (dir_ / name).c_str()), 0);
  }
  run_options options;
  options.program = "strace";
  options.environment = {"ASAN_OPTIONS=detect_leaks=0"};
  const run_result result =
      run(dir_, {"-f", "-qq", "-o", "trace", "-e", "trace=openat", EOLCONV_BINARY, "-d", "a.txt"},
          options);
  EXPECT_EQ(result.status, 0) << result.err;
  const std::string trace = read_file(dir_ / "trace");
  std::size_t opens = 0;
  for (std::size_t at = trace.find("\".a.txt.Linked"); at != std::string::npos;
       at = trace.find("\".a.txt.Linked", at + 1))
    ++opens;
  EXPECT_EQ(opens, 1u) << trace;
  fs::remove(dir_ / "trace");
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"a.txt", "planted"}));
  EXPECT_EQ(read_file(dir_ / "a.txt"), unix_text);
}

// What another user can do to a file of theirs while root's run works
// leaves that file as it is, with its own line, and the run goes on. strace
// makes each moment certain: the name missing at the exchange (a file
// moved away and back), an attribute gone between its listing and its
// read (which a new listing sees as it is).
struct interference_case {
  const char* name;
  const char* injected;  // what strace makes the run's call meet
  const char* err;       // the line for a.txt; none where a.txt converts
};

class Interference : public OtherUsers, public testing::WithParamInterface<interference_case> {};

TEST_P(Interference, EndsNothingButItsFile) {
  if (std::system("command -v strace >/dev/null") != 0) GTEST_SKIP() << "no strace";
  const interference_case& c = GetParam();
  if (std::string_view(c.injected).starts_with("renameat2")) SKIP_WITHOUT(exchange);
  write_file(dir_ / "a.txt", dos_text);
  write_file(dir_ / "b.txt", dos_text);
  ASSERT_EQ(chown((dir_ / "a.txt").c_str(), plain_user, plain_user), 0);
  ASSERT_EQ(setxattr((dir_ / "a.txt").c_str(), "user.tag", "1", 1, 0), 0);
  run_options options;
  options.program = "strace";
  options.environment = {"ASAN_OPTIONS=detect_leaks=0"};
  const run_result result =
      run(dir_,
          {"-f", "-qq", "-o", "/dev/null", "-e", std::string("inject=") + c.injected,
           EOLCONV_BINARY, "-d", "a.txt", "b.txt"},
          options);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.status, *c.err == '\0' ? 0 : 1);
  EXPECT_EQ(read_file(dir_ / "a.txt"), *c.err == '\0' ? unix_text : dos_text);
  EXPECT_EQ(read_file(dir_ / "b.txt"), unix_text);
  char tag[2] = {};
  EXPECT_EQ(getxattr((dir_ / "a.txt").c_str(), "user.tag", tag, sizeof tag), 1);
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"a.txt", "b.txt"}));
}

INSTANTIATE_TEST_SUITE_P(
    OtherUsers, Interference,
    testing::Values(interference_case{"NameAwayAtTheExchange", "renameat2:error=ENOENT:when=1",
                                      "a.txt: it was replaced or removed while being converted\n"},
                    interference_case{"AttributeGoneBeforeItsRead",
                                      "fgetxattr:error=ENODATA:when=1", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The file's owner removes, or moves away, what stands under the copy's
// name while the run puts the copy in place: their save, which the
// exchange took out of the file's name, or the copy itself where nothing is
// exchanged. Each stop is made certain by the fault library. Their file is
// refused with its line, the run goes on, and the name ends as they left
// it.
struct owner_at_the_rename_case {
  const char* name;
  const char* faults;
  bool save_first;  // the owner saves before the exchange, then removes it
  const char* err;
};

class OwnerAtTheRename : public OtherUsers,
                         public testing::WithParamInterface<owner_at_the_rename_case> {};

TEST_P(OwnerAtTheRename, EndsNothingButItsFile) {
  SKIP_WITHOUT(exchange);
  const owner_at_the_rename_case& c = GetParam();
  write_file(dir_ / "a.txt", dos_text);
  write_file(dir_ / "b.txt", dos_text);
  ASSERT_EQ(chown((dir_ / "a.txt").c_str(), plain_user, plain_user), 0);
  running_program held(dir_, {"-d", "a.txt", "b.txt"}, with_faults(c.faults));
  ASSERT_TRUE(held.wait_until_stopped());
  fs::path copy;
  for (const std::string& name : names_in(dir_))  // a.txt's, not a second name of it
    if (name.starts_with(".a.txt.") && read_file(dir_ / name) == unix_text) copy = dir_ / name;
  ASSERT_FALSE(copy.empty());
  if (c.save_first) {
    write_file(dir_ / "saved", "the owner's save\n");
    fs::rename(dir_ / "saved", dir_ / "a.txt");
    ASSERT_TRUE(held.resume_until_stopped());  // exchanged, about to give the name back
    fs::remove(copy);
  } else {
    fs::rename(copy, dir_ / "moved");
  }
  const run_result result = held.finish();
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(read_file(dir_ / "b.txt"), unix_text);
  if (c.save_first) {
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"b.txt"}));
  } else {
    EXPECT_EQ(read_file(dir_ / "a.txt"), dos_text);
    EXPECT_EQ(read_file(dir_ / "moved"), unix_text);
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"a.txt", "b.txt", "moved"}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    OtherUsers, OwnerAtTheRename,
    testing::Values(
        owner_at_the_rename_case{"SaveRemovedBeforeTheExchangeBack", "rename:STOP,exchange:STOP:2",
                                 true, "a.txt: it was replaced or removed while being converted\n"},
        owner_at_the_rename_case{
            "CopyMovedAwayWithoutAnExchange", "exchange:EINVAL,rename:STOP", false,
            "a.txt: its new copy was changed by another program while being converted\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Another user's file that the run may not open is refused, and the run
// goes on, even where that user puts a link to a file of the run's own
// user under the name right after the open failed: what the open met
// decides, not what the name holds later.
TEST_F(OtherUsers, UnreadableFileSwappedAfterTheOpenIsRefused) {
  ASSERT_EQ(chown(dir_.c_str(), nobody, nogroup), 0);
  write_file(dir_ / "a.txt", dos_text, 0600);
  ASSERT_EQ(chown((dir_ / "a.txt").c_str(), plain_user, plain_user), 0);
  write_file(dir_ / "b.txt", dos_text);
  ASSERT_EQ(chown((dir_ / "b.txt").c_str(), nobody, nogroup), 0);
  write_file(dir_ / "nobodys.txt", "nobody's own\n", 0600);
  ASSERT_EQ(chown((dir_ / "nobodys.txt").c_str(), nobody, nogroup), 0);
  run_options options = with_faults("any:STOP:2@a.txt");  // the open of a.txt just failed
  options.as_nobody = true;
  running_program held(dir_, {"-d", "a.txt", "b.txt"}, options);
  ASSERT_TRUE(held.wait_until_stopped());
  fs::rename(dir_ / "a.txt", dir_ / "a.moved");
  ASSERT_EQ(link((dir_ / "nobodys.txt").c_str(), (dir_ / "a.txt").c_str()), 0);
  const run_result result = held.finish();
  EXPECT_EQ(result.err,
            "a.txt: left as it was: another user's file that this user may not read (Permission "
            "denied)\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(read_file(dir_ / "b.txt"), unix_text);
}

// Whoever may write a file may give it more attributes than can be listed
// at once (over 64 KiB of names; tmpfs and xfs allow that): such a file is
// refused, and the run goes on.
TEST_F(OtherUsers, AttributeListTooLongToReadIsRefused) {
  const fs::path mounted = dir_ / "mnt";
  fs::create_directory(mounted);
  if (mount("none", mounted.c_str(), "tmpfs", 0, "size=4m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  write_file(mounted / "a.txt", dos_text);
  write_file(mounted / "b.txt", dos_text);
  bool listed_whole = true;
  for (int n = 0; n < 300; ++n) {
    const std::string name = "user." + std::string(240, 'x') + std::to_string(n);
    if (setxattr((mounted / "a.txt").c_str(), name.c_str(), "1", 1, 0) != 0) break;
    const ssize_t size = listxattr((mounted / "a.txt").c_str(), nullptr, 0);
    listed_whole = size >= 0 && size < 65536;
  }
  const run_result result = run(mounted, {"-d", "a.txt", "b.txt"});
  const std::string a_text = read_file(mounted / "a.txt");
  const std::string b_text = read_file(mounted / "b.txt");
  ASSERT_EQ(umount(mounted.c_str()), 0);
  if (listed_whole) GTEST_SKIP() << "this tmpfs keeps fewer attributes than that";
  EXPECT_EQ(result.err,
            "a.txt: left as it was: its extended attributes are too many to read (Argument list "
            "too long)\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(a_text, dos_text);
  EXPECT_EQ(b_text, unix_text);
}

// Where the copy has a name from the start, a user whom the file's ACL
// shuts out cannot read it while its properties are given: its mode,
// which would let others read, comes after its ACL.
TEST_F(OtherUsers, NamedCopyIsClosedToWhomTheAclShutsOut) {
  if (std::system("command -v setfacl >/dev/null") != 0)
    GTEST_SKIP() << "needs setfacl (Debian's acl)";
  const fs::path file = dir_ / "f.txt";
  write_file(file, dos_text, 0644);
  ASSERT_EQ(std::system(("setfacl -m u:nobody:--- '" + file.string() + "'").c_str()), 0);
  const auto nobody_reads = [](const fs::path& path) {
    return as_nobody([&path] {
      const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      return fd >= 0 && close(fd) == 0;
    });
  };
  running_program held(dir_, {"-d", "f.txt"}, with_faults("tmpfile:EOPNOTSUPP,setxattr:STOP"));
  ASSERT_TRUE(held.wait_until_stopped());  // its first attribute about to be given
  const fs::path copy = temporary_copy_in(dir_);
  ASSERT_FALSE(copy.empty());
  EXPECT_FALSE(nobody_reads(copy));
  const run_result result = held.finish();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(file), unix_text);
  EXPECT_FALSE(nobody_reads(file));
}

// A mount over a file (a bind mount, another user's FUSE mount) cannot be
// renamed over: the file is refused, the run goes on.
TEST_F(OtherUsers, MountPointIsRefused) {
  write_file(dir_ / "a.txt", dos_text);
  write_file(dir_ / "b.txt", dos_text);
  write_file(dir_ / "mounted", dos_text);
  if (std::system(("mount --bind '" + (dir_ / "mounted").string() + "' '" +
                   (dir_ / "a.txt").string() + "' 2>/dev/null")
                      .c_str()) != 0)
    GTEST_SKIP() << "cannot mount here";
  const run_result result = run(dir_, {"-d", "*.txt"});
  ASSERT_EQ(umount((dir_ / "a.txt").c_str()), 0);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(
      result.err,
      "a.txt: left as it was: another file system is mounted over it (Device or resource busy)\n");
  EXPECT_EQ(read_file(dir_ / "a.txt"), dos_text);
  EXPECT_EQ(read_file(dir_ / "mounted"), dos_text);
  EXPECT_EQ(read_file(dir_ / "b.txt"), unix_text);
}

// In a shared sticky directory, another user's file that this user may not
// read is that user's business: refused, and this user's own files are
// converted. A file of the run's own user that it may not read still ends
// the run.
TEST_F(OtherUsers, UnreadableFileOfAnotherUserIsRefused) {
  const fs::path shared = dir_ / "t";
  fs::create_directory(shared);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  write_file(shared / "0000.txt", dos_text, 0600);
  for (const char* own : {"a.txt", "b.txt"}) {
    write_file(shared / own, dos_text);
    ASSERT_EQ(chown((shared / own).c_str(), nobody, nogroup), 0);
  }
  run_options options;
  options.as_nobody = true;
  run_result result = run(dir_, {"-d", "t/*.txt"}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "t/0000.txt: left as it was: another user's file that this user may not read "
            "(Permission denied)\n");
  EXPECT_EQ(read_file(shared / "0000.txt"), dos_text);
  EXPECT_EQ(read_file(shared / "a.txt"), unix_text);
  EXPECT_EQ(read_file(shared / "b.txt"), unix_text);

  write_file(shared / "a.txt", dos_text);
  write_file(shared / "b.txt", dos_text);
  ASSERT_EQ(chown((shared / "0000.txt").c_str(), nobody, nogroup), 0);
  ASSERT_EQ(chmod((shared / "0000.txt").c_str(), 0200), 0);
  result = run(dir_, {"-d", "t/*.txt"}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "t/0000.txt: Permission denied\n");
  EXPECT_EQ(read_file(shared / "a.txt"), dos_text);
}

// Another user's hard link to the file, made under the temporary form,
// holds the file's own text: it blocks nothing, and goes like a copy (a
// power cut can leave such a name on the file, which the next run must
// clear).
TEST_F(OtherUsers, HardLinkUnderTheTemporaryFormBlocksNothing) {
  const fs::path shared = dir_ / "t";
  fs::create_directory(shared);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  write_file(shared / "v.txt", dos_text, 0664);
  ASSERT_EQ(chown((shared / "v.txt").c_str(), plain_user, plain_user), 0);
  const fs::path planted = shared / ".v.txt.ZZZZZZZZ.eolconv-tmp";
  ASSERT_EQ(link((shared / "v.txt").c_str(), planted.c_str()), 0);
  const run_result result = run(dir_, {"-d", "t/v.txt"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(shared / "v.txt"), unix_text);
  EXPECT_FALSE(fs::exists(planted));
}

// Names of the temporary form that another user plants by the hundred
// thousand, each as long as a name may be, cost a run no memory: a run over
// one small file converts within an address space that is ample without
// them, and far too small to hold their names. Also where they are planted
// for a file of that user's own, which the run neither names nor matches.
class PlantedNames : public OtherUsers, public testing::WithParamInterface<bool> {};

TEST_P(PlantedNames, CostNoMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs far more address space than the limit";
#else
  const fs::path shared = dir_ / "t";
  fs::create_directory(shared);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  write_file(shared / "a.txt", "x\r\n");
  const bool for_a_file_of_theirs = GetParam();
  ASSERT_TRUE(as_nobody([&] {
    const std::string base(233, 'p');
    if (for_a_file_of_theirs) write_file(shared / base, "theirs\r\n");
    for (int n = 0; n < 100000; ++n) {
      std::string unique = std::to_string(10000000 + n);
      const fs::path name = shared / ("." + base + "." + unique + ".eolconv-tmp");
      const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 || close(fd) != 0) return false;
    }
    return true;
  }));
  run_options options;
  options.program = "sh";
  const run_result result = run(
      shared, {"-c", "ulimit -v 32768 && exec \"$0\" -d a.txt '*.txt'", EOLCONV_BINARY}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(shared / "a.txt"), "x\n");
#endif
}

INSTANTIATE_TEST_SUITE_P(OtherUsers, PlantedNames, testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "ForAFileOfTheirs" : "ForNoFile");
});

struct limit_case {
  const char* name;
  rlim_t open_files;
  bool all_converted;
};

// Any limit on open files that lets one file convert lets a whole run
// convert; below that, the line names the file.
class OpenFilesLimit : public testing::TestWithParam<limit_case> {};

TEST_P(OpenFilesLimit, SlowsTheRunDownOnly) {
#if defined(__SANITIZE_ADDRESS__)
  // Their checks of a pointer open a pipe, which a run with no descriptor
  // to spare cannot have, and then report the pointer as bad.
  if (GetParam().open_files < 16) GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  const scratch_directory scratch;
  const fs::path dir = scratch.path() / "nf";
  fs::create_directory(dir);
  std::set<std::string> names;
  for (int n = 0; n < 40; ++n) {
    std::string name = std::to_string(100 + n);
    name.insert(0, 1, 'f');
    name += ".txt";
    write_file(dir / name, dos_text);
    names.insert(name);
  }
  run_options options;
  options.open_files_limit = GetParam().open_files;
  const run_result result = run(scratch.path(), {"-d", "nf/*.txt"}, options);
  EXPECT_EQ(names_in(dir), names);
  if (GetParam().all_converted) {
    EXPECT_EQ(result.status, 0) << result.err;
    for (const std::string& name : names) EXPECT_EQ(read_file(dir / name), unix_text) << name;
  } else {
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "nf/f100.txt: Too many open files\n");
    EXPECT_EQ(read_file(dir / "f100.txt"), dos_text);
  }
}

// Descriptors that the run's own threads held when a file was opened, and
// let go before the run looked (here, an open that finds none free with
// nothing else in flight): the file is tried again alone, not failed.
TEST(OpenFilesLimitReached, WhileNothingIsInFlightIsTriedAgain) {
  const scratch_directory scratch;
  write_file(scratch.path() / "a.txt", dos_text);
  write_file(scratch.path() / "b.txt", dos_text);
  const run_result result =
      run(scratch.path(), {"-d", "a.txt", "b.txt"}, with_faults("open:EMFILE:1@a.txt"));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(scratch.path() / "a.txt"), unix_text);
  EXPECT_EQ(read_file(scratch.path() / "b.txt"), unix_text);
}

INSTANTIATE_TEST_SUITE_P(OtherUsers, OpenFilesLimit,
                         testing::Values(limit_case{"Ample", 24, true},
                                         limit_case{"OneAtATime", 9, true},
                                         limit_case{"LowestThatConvertsOne", 7, true},
                                         limit_case{"TooFewForOne", 6, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
