#include "program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace {

// Where `program` is: itself where it names a path, else the first match on
// the PATH, as execvp would find it.
std::string executable_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  for (;;) {
    const std::size_t cut = std::min(rest.find(':'), rest.size());
    const std::string candidate =
        (cut == 0 ? std::string(".") : std::string(rest.substr(0, cut))) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (cut == rest.size()) return program;
    rest.remove_prefix(cut + 1);
  }
}

// This process's environment, with each NAME=VALUE of `added` in place of
// its NAME.
std::vector<std::string> environment_with(const std::vector<std::string>& added) {
  std::vector<std::string> settings(added);
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view setting = *entry;
    const std::string_view name = setting.substr(0, setting.find('='));
    const bool replaced = std::any_of(added.begin(), added.end(), [&](const std::string& a) {
      return a.size() > name.size() && a.compare(0, name.size(), name) == 0 &&
             a[name.size()] == '=';
    });
    if (!replaced) settings.emplace_back(setting);
  }
  return settings;
}

}  // namespace

running_program::running_program(const fs::path& directory, const std::vector<std::string>& args,
                                 const run_options& options) {
  std::vector<std::string> command;
  if (options.as_nobody)
    command = {"setpriv", "--reuid=" + std::to_string(nobody), "--regid=" + std::to_string(nogroup),
               "--clear-groups", "--"};
  if (options.without_lease_right) command = {"setpriv", "--bounding-set=-lease", "--"};
#ifdef EOLCONV_EMULATOR
  // A program built for another processor runs under its emulator, which
  // is itself a static program: the environment (a preloaded library
  // among it) goes through to the emulated program untouched.
  for (std::string_view rest = EOLCONV_EMULATOR; !rest.empty();) {
    const std::size_t cut = std::min(rest.find(','), rest.size());
    command.emplace_back(rest.substr(0, cut));
    rest.remove_prefix(std::min(cut + 1, rest.size()));
  }
#endif
  // Another user may not reach the build tree.
  command.push_back(options.as_nobody && options.program == EOLCONV_BINARY
                        ? reachable_copy(options.program)
                        : options.program);
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : command) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Everything the child needs is made before the fork: between fork and
  // exec a threaded test program may call only what is safe there (no
  // allocation, no change of the environment), or it can wait for ever on
  // a lock another thread held at the fork (it did under qemu-user).
  const std::string executable = executable_path(command.front());
  std::vector<std::string> environment = environment_with(options.environment);
  std::vector<char*> envp;
  for (std::string& setting : environment) envp.push_back(setting.data());
  envp.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    alarm(120);  // first, and it outlives exec: a child that hangs dies
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    // SIGPIPE as a shell leaves it, whatever this test program does with it.
    const auto pipe_without_reader = [](int fd) {
      int gone[2];
      if (pipe(gone) != 0 || close(gone[0]) != 0 || dup2(gone[1], fd) < 0 ||
          signal(SIGPIPE, SIG_DFL) == SIG_ERR)
        _exit(127);
    };
    if (options.stdout_closed)
      close(1);
    else if (options.stdout_reader_gone)
      pipe_without_reader(1);
    else
      dup2(out_pipe[1], 1);
    if (options.stderr_closed)
      close(2);
    else if (options.stderr_reader_gone)
      pipe_without_reader(2);
    else
      dup2(err_pipe[1], 2);
    const rlimit limit{options.file_size_limit, options.file_size_limit};
    if (chdir(directory.c_str()) != 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    const rlimit open_files{options.open_files_limit, options.open_files_limit};
    if (options.open_files_limit != RLIM_INFINITY && setrlimit(RLIMIT_NOFILE, &open_files) != 0)
      _exit(127);
    // Whatever way the test ends, the program ends with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Only what a shell would give it: descriptors the test's own parent
    // left open would count against a limit on open files.
    close_range(3, ~0U, 0);
    execve(executable.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_ = out_pipe[0];
  err_ = err_pipe[0];
}

// Reached with the program still there only when a test ended early (a
// failed assertion): the program, perhaps stopped at a fault point, is
// killed, never left behind.
running_program::~running_program() {
  if (pid_ <= 0) return;
  if (ended_status_ == -1) kill(pid_, SIGKILL);
  finish();
}

bool running_program::wait_until_stopped() {
  int wait_status = 0;
  while (waitpid(pid_, &wait_status, WUNTRACED) < 0 && errno == EINTR) {
  }
  if (WIFSTOPPED(wait_status)) return seen_stopped_ = true;
  ended_status_ = wait_status;
  return false;
}

bool running_program::resume_until_stopped() {
  kill(pid_, SIGCONT);
  return wait_until_stopped();
}

run_result running_program::finish() {
  // Only a program seen stopped is sent SIGCONT. One still running may be
  // in the leak checker's last step, which stops it with a SIGSTOP from
  // ptrace: a SIGCONT then would discard that stop, and both the program
  // and the checker's tracer would wait for it for ever.
  if (seen_stopped_ && ended_status_ == -1) kill(pid_, SIGCONT);
  run_result result;
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_pipes = 2;
  // A program that neither ends nor writes for this long is killed: a test
  // never hangs, whatever hangs in it (even a child that never reached its
  // exec, which its alarm cannot end under an emulator).
  constexpr int most_silent_ms = 300 * 1000;
  while (open_pipes > 0) {
    const int ready = poll(fds, 2, most_silent_ms);
    if (ready < 0 && errno != EINTR) break;
    if (ready == 0) {
      kill(pid_, SIGKILL);
      continue;
    }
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
  int wait_status = ended_status_;
  if (wait_status == -1) waitpid(pid_, &wait_status, 0);
  pid_ = -1;
  if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) result.signal = WTERMSIG(wait_status);
  return result;
}

namespace {

// The directory of reachable copies, removed with them at the process's end.
class reachable_directory {
 public:
  reachable_directory() {
    std::string name = (fs::temp_directory_path() / "eolconv-reach-XXXXXX").string();
    if (mkdtemp(name.data()) == nullptr || chmod(name.c_str(), 0755) != 0)
      throw std::runtime_error("mkdtemp");
    path_ = name;
  }
  ~reachable_directory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

const std::string& reachable_copy(const std::string& path) {
  static reachable_directory directory;
  static std::map<std::string, std::string> copies;
  const auto [at, added] = copies.try_emplace(path);
  if (added) {
    const fs::path copy = directory.path() / fs::path(path).filename();
    fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    at->second = copy.string();
  }
  return at->second;
}

run_options with_faults(const std::string& faults) {
  run_options options;
  options.environment = {"LD_PRELOAD=" + fault_library(), "EOLCONV_FAULTS=" + faults,
                         // The sanitizers want to be loaded first; here they
                         // come second, on purpose.
                         "ASAN_OPTIONS=verify_asan_link_order=0"};
  return options;
}

run_result run(const fs::path& directory, const std::vector<std::string>& args,
               const run_options& options) {
  return running_program(directory, args, options).finish();
}

void write_file(const fs::path& path, const std::string& bytes, mode_t mode) {
  std::ofstream(path, std::ios::binary) << bytes;
  if (chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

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

scratch_directory::scratch_directory(const fs::path& parent) {
  std::string templ = (parent / "eolconv-test-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr)
    throw std::runtime_error("cannot make a directory in " + parent.string());
  path_ = templ;
}

scratch_directory::~scratch_directory() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

namespace {

// Waits until /proc/locks shows a lease on `path` whose line holds `state`.
bool lease_seen(const fs::path& path, const char* state) {
  std::string inode = ":";
  inode += std::to_string(status_of(path).st_ino);
  inode += ' ';
  for (int look = 0; look < 10000; ++look) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
      if (line.find("LEASE") != std::string::npos && line.find(state) != std::string::npos &&
          line.find(inode) != std::string::npos)
        return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace

bool lease_breaking(const fs::path& path) { return lease_seen(path, "BREAKING"); }

bool lease_taken(const fs::path& path) { return lease_seen(path, "LEASE"); }

fs::path temporary_copy_in(const fs::path& dir) {
  fs::path found;
  for (const std::string& name : names_in(dir)) {
    if (!name.ends_with(".eolconv-tmp")) continue;
    if (!found.empty()) return {};
    found = dir / name;
  }
  return found;
}
