// The interference matrix: whatever another program or user does to a file,
// at whatever moment of its conversion, no text is lost, nobody gains
// access, and the status tells the truth. Each cell stops the run before one
// of its calls into the system (the fault library's any:STOP:N, every N from
// the open of the file to the run's last call), acts as another program
// would, lets the run go on and checks the three. What "as the other program
// left it" means is shown by the same action on two files nobody converts:
// one holding the text read, one holding the converted text (the action came
// after the conversion). Cells that fail are printed, each on a line.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_facilities.h"
#include "program.h"

namespace {

const std::string file = "f.txt";
const std::string text_read = "first line\r\nsecond line\r\n";
const std::string logged_line = "a logger's line\n";
const std::string saved_text = "an editor's other text\n";
const std::string victim_text = "the planter's own file\n";
const std::string planted_text = "renamed over the copy\n";
// What a copy's name looks like in the files nobody converts.
const std::string stand_in_copy = ".f.txt.AAAAAAAA.eolconv-tmp";
const std::string planted_link = ".f.txt.Planted1.eolconv-tmp";

std::string converted(std::string text) {
  std::erase(text, '\r');
  return text;
}

// A POSIX access ACL as the kernel stores it: entries (tag, permissions,
// id), sorted by tag and id.
std::string access_acl(const std::vector<std::array<uint32_t, 3>>& entries) {
  std::string bytes;
  const auto put = [&bytes](auto value) {
    bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
  };
  put(uint32_t{2});
  for (const auto& [tag, permissions, id] : entries) {
    put(static_cast<uint16_t>(tag));
    put(static_cast<uint16_t>(permissions));
    put(id);
  }
  return bytes;
}
constexpr uint32_t owner_tag = 0x01, user_tag = 0x02, group_tag = 0x04, mask_tag = 0x10,
                   other_tag = 0x20, no_id = 0xffffffff;
const std::string acl_as_read = access_acl({{owner_tag, 6, no_id},
                                            {user_tag, 4, 1234},
                                            {user_tag, 4, nobody},
                                            {group_tag, 4, no_id},
                                            {mask_tag, 4, no_id},
                                            {other_tag, 4, no_id}});
const std::string acl_without_nobody = access_acl({{owner_tag, 6, no_id},
                                                   {user_tag, 4, 1234},
                                                   {group_tag, 4, no_id},
                                                   {mask_tag, 4, no_id},
                                                   {other_tag, 4, no_id}});
const std::string acl_with_writer = access_acl({{owner_tag, 6, no_id},
                                                {user_tag, 4, 1234},
                                                {user_tag, 6, 1235},
                                                {user_tag, 4, nobody},
                                                {group_tag, 4, no_id},
                                                {mask_tag, 6, no_id},
                                                {other_tag, 4, no_id}});

// Everything a run keeps of a file besides its text.
struct kept_properties {
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  std::map<std::string, std::string> attributes;  // the ACL among them
  unsigned flags = 0;
  bool operator==(const kept_properties&) const = default;
};

std::string describe(const kept_properties& p) {
  std::ostringstream out;
  out << "mode " << std::oct << p.mode << std::dec << ", owner " << p.owner << ":" << p.group
      << ", flags " << std::hex << p.flags << std::dec << ", attributes";
  for (const auto& [name, value] : p.attributes) out << " " << name << "(" << value.size() << ")";
  return out.str();
}

kept_properties properties_of(const fs::path& path) {
  kept_properties p;
  const struct stat status = status_of(path);
  p.mode = status.st_mode & 07777;
  p.owner = status.st_uid;
  p.group = status.st_gid;
  char names[4096];
  const ssize_t length = llistxattr(path.c_str(), names, sizeof names);
  for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    char value[4096];
    const ssize_t size = lgetxattr(path.c_str(), names + at, value, sizeof value);
    p.attributes[names + at] = size < 0 ? "?" : std::string(value, static_cast<size_t>(size));
  }
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  int flags = 0;
  if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) p.flags = static_cast<unsigned>(flags);
  if (fd >= 0) close(fd);
  return p;
}

// The file as the run finds it: an ACL naming two users, a user attribute,
// owned by `owner`.
void make_file(const fs::path& dir, const std::string& text, uid_t owner) {
  const fs::path path = dir / file;
  write_file(path, text, 0644);
  if (lsetxattr(path.c_str(), "system.posix_acl_access", acl_as_read.data(), acl_as_read.size(),
                0) != 0 ||
      lsetxattr(path.c_str(), "user.origin", "kept", 4, 0) != 0 ||
      chown(path.c_str(), owner, owner) != 0)
    throw std::runtime_error("cannot give " + path.string() + " its ACL, attribute or owner");
}

// A whole file written under a name of its own, then renamed over `to`.
void save_by_rename(const fs::path& dir, const std::string& to, const std::string& text) {
  write_file(dir / "editor.tmp", text);
  fs::rename(dir / "editor.tmp", dir / to);
}

void append_line(const fs::path& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;  // nothing there to append to
  const ssize_t written = write(fd, logged_line.data(), logged_line.size());
  (void)written;
  close(fd);
}

// `change` done to `path`, then its access and modification times put back
// as they were (touch -r): a write that only its size, its change time or
// its text can tell.
void with_times_set_back(const fs::path& path, const std::function<void()>& change) {
  struct stat before;
  if (lstat(path.c_str(), &before) != 0) return;
  change();
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Another text of the same size over the start of the file.
void overwrite_start(const fs::path& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  const ssize_t written = pwrite(fd, "XXXXX", 5, 0);
  (void)written;
  close(fd);
}

// One step of another program: in `dir`, where the copy's name is `copy`
// (empty while it has none).
using step = std::function<void(const fs::path& dir, const std::string& copy)>;

// Which instant that no look can close an action may land in (see
// known_instant).
enum class instant { none, replaces_the_name, renames_over_the_copy };

struct action {
  const char* name;
  step first;
  step second = {};                     // at the run's next call, where there is one
  std::vector<std::string> makes = {};  // names it gives files ("COPY": the copy's)
  bool needs_copy_name = false;         // nothing to do while the copy has none
  instant lands_in = instant::none;
  bool opens_for_writing = false;  // may wait on the run's lease
};

std::vector<action> actions() {
  const auto save = [](std::string text) {
    return [text](const fs::path& dir, const std::string&) { save_by_rename(dir, file, text); };
  };
  const auto keep_backup = [](const fs::path& dir, const std::string&) {
    std::error_code ignored;
    fs::rename(dir / file, dir / (file + "~"), ignored);
  };
  const auto set_acl = [](std::string acl) {
    return [acl](const fs::path& dir, const std::string&) {
      lsetxattr((dir / file).c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0);
    };
  };
  const auto in_place = [](void (*change)(const fs::path&)) {
    return [change](const fs::path& dir, const std::string&) { change(dir / file); };
  };
  return {
      {.name = "nothing", .first = [](const fs::path&, const std::string&) {}},
      {.name = "append a line", .first = in_place(append_line), .opens_for_writing = true},
      {.name = "append a line, then set the time back",
       .first = in_place(
           [](const fs::path& path) { with_times_set_back(path, [&] { append_line(path); }); }),
       .opens_for_writing = true},
      {.name = "write in place, same size, time set back",
       .first = in_place(
           [](const fs::path& path) { with_times_set_back(path, [&] { overwrite_start(path); }); }),
       .opens_for_writing = true},
      {.name = "truncate",
       .first = in_place([](const fs::path& path) {
         const int ignored = truncate(path.c_str(), 0);
         (void)ignored;
       }),
       .opens_for_writing = true},
      {.name = "save other text by rename",
       .first = save(saved_text),
       .lands_in = instant::replaces_the_name},
      {.name = "save the converted text by rename",
       .first = save(converted(text_read)),
       .lands_in = instant::replaces_the_name},
      {.name = "save the text read by rename",
       .first = save(text_read),
       .lands_in = instant::replaces_the_name},
      {.name = "save the text read by rename, twice",
       .first = save(text_read),
       .second = save(text_read),
       .lands_in = instant::replaces_the_name},
      {.name = "save the converted text, chmod 600 at the next call",
       .first = save(converted(text_read)),
       .second = in_place([](const fs::path& path) { chmod(path.c_str(), 0600); }),
       .lands_in = instant::replaces_the_name},
      {.name = "save other text, append a line at the next call",
       .first = save(saved_text),
       .second = in_place(append_line),
       .lands_in = instant::replaces_the_name,
       .opens_for_writing = true},
      {.name = "keep a backup, then save",
       .first =
           [=](const fs::path& dir, const std::string& copy) {
             keep_backup(dir, copy);
             save_by_rename(dir, file, saved_text);
           },
       .makes = {file + "~"},
       .lands_in = instant::replaces_the_name},
      {.name = "keep a backup, save at the next call",
       .first = keep_backup,
       .second = save(saved_text),
       .makes = {file + "~"},
       .lands_in = instant::replaces_the_name},
      {.name = "chmod 600",
       .first = in_place([](const fs::path& path) { chmod(path.c_str(), 0600); })},
      {.name = "setfacl -x u:nobody", .first = set_acl(acl_without_nobody)},
      {.name = "setfacl -m u:1235:rw", .first = set_acl(acl_with_writer)},
      {.name = "setfattr -x user.origin",
       .first = in_place([](const fs::path& path) { lremovexattr(path.c_str(), "user.origin"); })},
      {.name = "chattr +A", .first = in_place([](const fs::path& path) {
                              const int fd = open(path.c_str(),
                                                  O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
                              int flags = 0;
                              if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                                flags |= FS_NOATIME_FL;
                                ioctl(fd, FS_IOC_SETFLAGS, &flags);
                              }
                              if (fd >= 0) close(fd);
                            })},
      {.name = "remove",
       .first = in_place([](const fs::path& path) { unlink(path.c_str()); }),
       .lands_in = instant::replaces_the_name},
      {.name = "move away",
       .first =
           [](const fs::path& dir, const std::string&) {
             std::error_code ignored;
             fs::rename(dir / file, dir / "moved.txt", ignored);
           },
       .makes = {"moved.txt"},
       .lands_in = instant::replaces_the_name},
      {.name = "rename a file over the copy's name",
       .first = [](const fs::path& dir,
                   const std::string& copy) { save_by_rename(dir, copy, planted_text); },
       .makes = {"COPY"},
       .needs_copy_name = true,
       .lands_in = instant::renames_over_the_copy},
      {.name = "plant a hard link of the temporary form",
       .first =
           [](const fs::path& dir, const std::string&) {
             write_file(dir / "victim.txt", victim_text);
             link((dir / "victim.txt").c_str(), (dir / planted_link).c_str());
           },
       .makes = {"victim.txt", planted_link}},
  };
}

struct path_case {
  const char* name;
  const char* faults;
  bool without_lease;  // root without CAP_LEASE, converting another user's file
  bool exchanges;      // the copy goes in by an exchange of names, not a rename
};

// The instants between a last look and the act it allows, where no look can
// tell (doc/design.md names them): right before the rename that puts
// the copy in place where nothing is exchanged, a save, removal or move of
// the file is replaced or undone; where a save lands right before the
// exchange, what is done to the name right after it is done to the copy,
// which the exchange back takes out again (a line written there stays with
// the copy, named; a change of mode goes with it); and a file renamed over
// the copy's name right before the exchange or rename, right after the
// exchange (it then cannot be told from a save made before it), or right
// before the name the old file waited under is removed, is taken for what
// stood there. `calls` names each call of the run, from the first.
// `now` is the call the cell stopped at.
bool known_instant(const path_case& path, const action& act, const std::vector<std::string>& calls,
                   std::size_t call, const std::string& now) {
  const auto named = [&calls](std::size_t at) { return at < calls.size() ? calls[at] : ""; };
  const bool puts_in_place = now == "exchange" || now == "renameat";
  if (act.lands_in == instant::replaces_the_name)
    return puts_in_place && (!path.exchanges || (act.second && now == "exchange"));
  if (act.lands_in == instant::renames_over_the_copy)
    return puts_in_place || named(call - 1) == "exchange" || now == "unlinkat" ||
           (!path.exchanges && named(call + 1) == "renameat");
  return false;
}

// Whether /proc/locks shows a lease of `holder` being broken: someone's
// open waits for it.
bool lease_of_broken(pid_t holder) {
  std::ifstream locks("/proc/locks");
  std::string pid = " ";
  pid += std::to_string(holder);
  pid += ' ';
  for (std::string line; std::getline(locks, line);)
    if (line.find("LEASE") != std::string::npos && line.find("BREAKING") != std::string::npos &&
        line.find(pid) != std::string::npos)
      return true;
  return false;
}

// Does what another program does. One that opens the file for writing
// does it in a process of its own, and this returns once it is done or
// once it waits on the run's lease (its pid, to be waited for after the run
// goes on), so that a run stopped never holds the test up.
pid_t act_beside(pid_t run, const action& act, const std::function<void()>& body) {
  if (!act.opens_for_writing) {
    body();
    return -1;
  }
  const pid_t child = fork();
  if (child == 0) {
    body();
    _exit(0);
  }
  for (;;) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) return -1;
    if (lease_of_broken(run)) return child;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

std::string copy_name_in(const fs::path& dir) {
  for (const std::string& name : names_in(dir))
    if (name.starts_with("." + file + ".") && name.ends_with(".eolconv-tmp") &&
        name != planted_link)
      return name;
  return {};
}

std::map<std::string, std::string> texts_in(const fs::path& dir) {
  std::map<std::string, std::string> texts;
  for (const std::string& name : names_in(dir))
    if (S_ISREG(status_of(dir / name).st_mode)) texts[name] = read_file(dir / name);
  return texts;
}

// What a cell's run left to judge.
struct acted_cell {
  run_result result;
  bool after_conversion = false;  // the action came after the copy took the name
  std::string copy;               // the copy's name when the action came, if any
  bool skipped = false;           // the action needed a copy's name, and there was none
};

class InterferenceMatrix : public testing::TestWithParam<path_case> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as the file's owner and another user";
    SKIP_WITHOUT(leases);
    SKIP_WITHOUT(exchange);
    // ACLs and user attributes where the tests' files are.
    const scratch_directory probe;
    write_file(probe.path() / "p", "");
    if (lsetxattr((probe.path() / "p").c_str(), "system.posix_acl_access", acl_as_read.data(),
                  acl_as_read.size(), 0) != 0)
      GTEST_SKIP() << "no POSIX ACLs under " << fs::temp_directory_path();
  }

  // The same action on files nobody converts, in `as_read` and
  // `as_converted` under `where`.
  static void act_on_references(const action& act, uid_t owner, const fs::path& where);

  // One cell; its faults, or nothing. `references`: as act_on_references
  // left them.
  std::vector<std::string> cell(const action& act, const fs::path& references, int call,
                                bool& past_the_end, std::string& call_name);
  // The run over `scratch`/run stopped before its call `call` (named in
  // `call_name`), `act` done there and the run let go; nothing where the
  // run ended before that call.
  std::optional<acted_cell> act_at(const action& act, const fs::path& scratch, int call,
                                   std::string& call_name);
  // The cell's faults: texts lost or left without a line, an untrue status,
  // access gained, against `reference` (what the action left on a file
  // nobody converts).
  static std::vector<std::string> judged(const action& act, const fs::path& dir,
                                         const fs::path& reference, const acted_cell& acted);
};

void InterferenceMatrix::act_on_references(const action& act, uid_t owner, const fs::path& where) {
  const fs::path as_read = where / "as-read", as_converted = where / "as-converted";
  fs::create_directory(as_read);
  fs::create_directory(as_converted);
  make_file(as_read, text_read, owner);
  make_file(as_converted, converted(text_read), owner);
  for (const fs::path& d : {as_read, as_converted}) {
    act.first(d, stand_in_copy);
    if (act.second) act.second(d, stand_in_copy);
  }
}

std::vector<std::string> InterferenceMatrix::cell(const action& act, const fs::path& references,
                                                  int call, bool& past_the_end,
                                                  std::string& call_name) {
  const path_case& path = GetParam();
  const scratch_directory scratch;
  const fs::path dir = scratch.path() / "run";
  fs::create_directory(dir);
  make_file(dir, text_read, path.without_lease ? nobody : 0);
  const std::optional<acted_cell> acted = act_at(act, scratch.path(), call, call_name);
  if (!acted) {
    past_the_end = true;
    return {};
  }
  if (acted->skipped) return {};
  const fs::path reference = references / (acted->after_conversion ? "as-converted" : "as-read");
  return judged(act, dir, reference, *acted);
}

std::optional<acted_cell> InterferenceMatrix::act_at(const action& act, const fs::path& scratch,
                                                     int call, std::string& call_name) {
  const path_case& path = GetParam();
  const fs::path dir = scratch / "run";
  const ino_t inode_read = status_of(dir / file).st_ino;
  const fs::path stopped_at = scratch / "stopped-at";
  run_options options = with_faults(std::string(path.faults) + "any:STOP:" + std::to_string(call) +
                                    (act.second ? "+1" : "") + "@" + file);
  options.without_lease_right = path.without_lease;
  options.environment.push_back("EOLCONV_STOPPED_AT=" + stopped_at.string());
  running_program run(dir, {"-d", file}, options);
  if (!run.wait_until_stopped()) return std::nullopt;
  call_name = read_file(stopped_at);
  acted_cell acted;
  // The name holds the copy: the other program acts on the converted file.
  acted.after_conversion = status_of(dir / file).st_ino != inode_read && fs::exists(dir / file);
  acted.copy = copy_name_in(dir);
  if (act.needs_copy_name && acted.copy.empty()) {
    acted.skipped = true;  // the run, stopped, is killed as it goes
    return acted;
  }
  std::vector<pid_t> waiting;
  if (const pid_t w = act_beside(run.pid(), act, [&] { act.first(dir, acted.copy); }); w > 0)
    waiting.push_back(w);
  if (act.second) {
    run.resume_until_stopped();
    if (const pid_t w = act_beside(run.pid(), act, [&] { act.second(dir, acted.copy); }); w > 0)
      waiting.push_back(w);
  }
  acted.result = run.finish();
  for (const pid_t w : waiting) waitpid(w, nullptr, 0);
  return acted;
}

namespace {

// The names a text may stand under after the cell: the file's, those the
// action gives, and those a line names.
std::set<std::string> homes_of(const action& act, const acted_cell& acted,
                               const std::map<std::string, std::string>& texts) {
  std::set<std::string> homes = {file};
  for (const std::string& name : act.makes) {
    const std::string& home = name == "COPY" ? acted.copy : name;
    if (!home.empty()) homes.insert(home);
  }
  for (const auto& [name, text] : texts)
    if (acted.result.err.find(name) != std::string::npos) homes.insert(name);
  return homes;
}

// No text lost: each text the other program left is under a name it gave
// or a line names, as it left it or converted; and nothing left under a
// name that no line names.
void text_faults(const fs::path& dir, const std::set<std::string>& homes,
                 const std::map<std::string, std::string>& texts,
                 const std::map<std::string, std::string>& reference_texts,
                 std::vector<std::string>& faults) {
  for (const std::string& name : names_in(dir))
    if (!homes.contains(name)) faults.push_back("left without a line: " + name);
  for (const auto& [name, wanted] : reference_texts) {
    bool found = false;
    for (const std::string& home : homes)
      if (texts.contains(home) && (texts.at(home) == wanted || texts.at(home) == converted(wanted)))
        found = true;
    if (!found) faults.push_back("lost: the text left under " + name);
  }
}

// A truthful status.
void status_faults(const acted_cell& acted, const std::map<std::string, std::string>& texts,
                   const std::map<std::string, std::string>& reference_texts,
                   std::vector<std::string>& faults) {
  const run_result& result = acted.result;
  if (result.status != 0 && result.err.empty()) faults.push_back("status 1 without a line");
  if (result.status == 0 && texts.contains(file)) {
    if (!reference_texts.contains(file))
      faults.push_back("status 0, and the file is back under its name");
    else if (texts.at(file) != converted(reference_texts.at(file)) &&
             !(acted.after_conversion && texts.at(file) == reference_texts.at(file)))
      faults.push_back("status 0, but the file does not hold its converted text");
  }
  if (result.status != 0 && result.status != 1)
    faults.push_back("status " + std::to_string(result.status) + " (signal " +
                     std::to_string(result.signal) + ")");
}

}  // namespace

std::vector<std::string> InterferenceMatrix::judged(const action& act, const fs::path& dir,
                                                    const fs::path& reference,
                                                    const acted_cell& acted) {
  std::vector<std::string> faults;
  const auto texts = texts_in(dir);
  const auto reference_texts = texts_in(reference);
  text_faults(dir, homes_of(act, acted, texts), texts, reference_texts, faults);
  status_faults(acted, texts, reference_texts, faults);
  // No access gained: the file carries what the other program left.
  if (texts.contains(file) && reference_texts.contains(file)) {
    const kept_properties now = properties_of(dir / file);
    const kept_properties wanted = properties_of(reference / file);
    if (now != wanted) faults.push_back("holds " + describe(now) + ", not " + describe(wanted));
  }
  if (!faults.empty() && !acted.result.err.empty())
    faults.push_back("its lines: " + acted.result.err);
  return faults;
}

TEST_P(InterferenceMatrix, NoTextLostNoAccessGainedStatusTrue) {
  struct failed_cell {
    std::size_t call;
    std::string call_name;
    const action* act;
    std::string line;
  };
  const std::vector<action> all = actions();
  const scratch_directory references;
  for (std::size_t n = 0; n < all.size(); ++n) {
    fs::create_directory(references.path() / std::to_string(n));
    act_on_references(all[n], GetParam().without_lease ? nobody : 0,
                      references.path() / std::to_string(n));
  }
  std::vector<failed_cell> failures;
  std::vector<std::string> call_names = {""};  // the run's calls, from the first
  int cells = 0, calls = 0;
  for (int call = 1;; ++call) {
    bool past_the_end = false;
    for (std::size_t n = 0; n < all.size(); ++n) {
      const action& act = all[n];
      std::string call_name;
      const std::vector<std::string> faults =
          cell(act, references.path() / std::to_string(n), call, past_the_end, call_name);
      if (past_the_end) break;
      if (call_names.size() == static_cast<std::size_t>(call)) call_names.push_back(call_name);
      ++cells;
      if (faults.empty()) continue;
      std::string line = std::string(GetParam().name) + " x call " + std::to_string(call) + " (" +
                         call_name + ") x " + act.name + ":";
      for (const std::string& fault : faults) line += "\n    " + fault;
      failures.push_back({static_cast<std::size_t>(call), call_name, &act, line});
    }
    if (past_the_end) break;
    calls = call;
  }
  int failed = 0, in_instants = 0;
  for (const failed_cell& f : failures) {
    const bool known = known_instant(GetParam(), *f.act, call_names, f.call, f.call_name);
    (known ? in_instants : failed) += 1;
    std::printf("%s %s\n", known ? "in a known instant:" : "FAILED CELL", f.line.c_str());
  }
  std::printf("%s: %d calls x %zu actions, %d cells, %d failed, %d in known instants\n",
              GetParam().name, calls, all.size(), cells, failed, in_instants);
  EXPECT_GT(calls, 20) << "the run stopped at too few calls to be the conversion";
  EXPECT_EQ(failed, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, InterferenceMatrix,
    testing::Values(path_case{"ExchangeWithLease", "", false, true},
                    path_case{"ExchangeWithoutLease", "", true, true},
                    path_case{"NoExchange", "exchange:EINVAL,", false, false},
                    path_case{"NoExchangeNoLease", "exchange:EINVAL,", true, false},
                    path_case{"NamedCopy", "tmpfile:EOPNOTSUPP,", false, true}),
    [](const testing::TestParamInfo<path_case>& info) { return info.param.name; });

}  // namespace
