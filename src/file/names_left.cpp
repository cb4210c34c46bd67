/*
 * Gathers lines from any thread in one list behind a mutex, until take_names_left empties it.
 */
#include "file/names_left.h"

#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace {

std::mutex names_mutex;
std::vector<file_result> names;

}  // namespace

void left_with_line(file_result line) {
  try {
    const std::lock_guard lock(names_mutex);
    names.push_back(std::move(line));
  } catch (const std::bad_alloc&) {
  }
}

void name_left(const std::string& shown_name, int error_number) {
  // Building the strings may itself throw, before left_with_line's own catch is in reach.
  try {
    left_with_line(
        {file_result::failed, shown_name,
         std::string("left behind, it could not be removed: ") + std::strerror(error_number),
         error_number});
  } catch (const std::bad_alloc&) {
  }
}

std::vector<file_result> take_names_left() {
  const std::lock_guard lock(names_mutex);
  // Emptied under the lock, so no line is handed out twice.
  return std::exchange(names, {});
}
