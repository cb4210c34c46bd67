// Helpers for tests that run the built program on real files.
#ifndef EOLCONV_TESTS_PROGRAM_H_
#define EOLCONV_TESTS_PROGRAM_H_

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;

struct run_result {
  int status = -1;  // the exit status, or -1 when killed by a signal
  int signal = 0;   // the signal that killed it
  std::string out;
  std::string err;
};

struct run_options {
  bool as_nobody = false;
  bool without_lease_right = false;  // as root, but without CAP_LEASE
  rlim_t file_size_limit = RLIM_INFINITY;
  rlim_t open_files_limit = RLIM_INFINITY;    // as with ulimit -n
  std::vector<std::string> environment = {};  // NAME=VALUE added to ours
  std::string program = EOLCONV_BINARY;
  bool stdout_closed = false;  // as with >&- in a shell
  bool stderr_closed = false;  // as with 2>&-
  // Each a pipe whose reader has closed it, as with | head -0.
  bool stdout_reader_gone = false;
  bool stderr_reader_gone = false;
};

// A started run whose output is collected by finish().
class running_program {
 public:
  running_program(const fs::path& directory, const std::vector<std::string>& args,
                  const run_options& options = {});
  ~running_program();
  running_program(const running_program&) = delete;
  running_program& operator=(const running_program&) = delete;
  pid_t pid() const { return pid_; }
  // Waits until the program stops (SIGSTOP); false if it ended instead.
  bool wait_until_stopped();
  // Lets a program seen stopped go on until it stops again; false if it
  // ended instead.
  bool resume_until_stopped();
  // Lets a program seen stopped go on, then collects it.
  run_result finish();

 private:
  pid_t pid_ = -1;
  int ended_status_ = -1;  // the wait status, once the program was reaped
  bool seen_stopped_ = false;
  int out_ = -1;
  int err_ = -1;
};

// Options that load the fault library (fault_preload.cpp) into the program
// with the faults `faults`.
run_options with_faults(const std::string& faults);

// A copy of the build's file `path` that every user can reach, under a path
// without spaces: the build tree may lie where only its owner may enter
// (root's home is 0700), and LD_PRELOAD splits its list at spaces. Made
// once a test process, and removed when it ends.
const std::string& reachable_copy(const std::string& path);
// The fault library, so reachable.
inline const std::string& fault_library() { return reachable_copy(EOLCONV_FAULT_PRELOAD); }

// Runs the program with `args` in `directory`; a run that hangs is killed.
run_result run(const fs::path& directory, const std::vector<std::string>& args,
               const run_options& options = {});

// The one name of the temporary form in `dir`, or an empty path when there
// is none or more than one.
fs::path temporary_copy_in(const fs::path& dir);

// Waits until /proc/locks shows a lease on `path` being broken, that is,
// until someone's open of the file waits for its holder; false if that
// never comes.
bool lease_breaking(const fs::path& path);
// Waits until /proc/locks shows a lease on `path`; false if none comes.
bool lease_taken(const fs::path& path);

void write_file(const fs::path& path, const std::string& bytes, mode_t mode = 0644);
std::string read_file(const fs::path& path);
// Every name in `directory`: a temporary file left behind shows up here.
std::set<std::string> names_in(const fs::path& directory);
struct stat status_of(const fs::path& path);

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class scratch_directory {
 public:
  explicit scratch_directory(const fs::path& parent = fs::temp_directory_path());
  ~scratch_directory();
  scratch_directory(const scratch_directory&) = delete;
  scratch_directory& operator=(const scratch_directory&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

#endif  // EOLCONV_TESTS_PROGRAM_H_
