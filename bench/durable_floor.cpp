// The durable floor for many small files, for the benchmark to measure
// eolconv against: what any program that converts a directory of files
// durably must do at the least, and nothing more. Every regular file of the
// current directory whose name does not start with a dot is read, its CRs
// dropped, and written to a copy beside it; one sync of the file system
// makes the copies durable; the copies take the files' names, on 4
// threads; one more sync makes the renames durable. No check of any kind:
// not a converter, a yardstick.
//   eolconv_durable_floor
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

bool convert(const std::string& name) {
  const int in = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  std::string text;
  char buffer[65536];
  for (ssize_t got; (got = read(in, buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  close(in);
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  const std::string copy = "." + name + ".floor";
  const int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return false;
  const bool written = write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(out) == 0 && written;
}

}  // namespace

int main() {
  std::vector<std::string> names;
  DIR* dir = opendir(".");
  if (dir == nullptr) return 1;
  while (const dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.' && entry->d_type == DT_REG) names.emplace_back(entry->d_name);
  closedir(dir);
  for (const std::string& name : names)
    if (!convert(name)) return 1;
  const int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (here < 0 || syncfs(here) != 0) return 1;
  std::vector<std::thread> renamers;
  bool failed = false;
  for (std::size_t part = 0; part < 4; ++part)
    renamers.emplace_back([&, part] {
      for (std::size_t n = part; n < names.size(); n += 4)
        if (std::rename(("." + names[n] + ".floor").c_str(), names[n].c_str()) != 0) failed = true;
    });
  for (std::thread& renamer : renamers) renamer.join();
  return !failed && syncfs(here) == 0 ? 0 : 1;
}
