// The record of copies that exist under a name of their own, so that Ctrl+C
// or a closed console removes them before the program ends.
#ifndef EOLCONV_PENDING_WIN32_H_
#define EOLCONV_PENDING_WIN32_H_

#include <windows.h>

#include <string>

// One copy's place in the record. A name and its place in the record come
// and go together: the handler waits while `create` or `rename` runs, and
// once it has run, no name is made or taken any more.
class pending_copy {
 public:
  pending_copy() = default;
  ~pending_copy() { forget(); }
  pending_copy(const pending_copy&) = delete;
  pending_copy& operator=(const pending_copy&) = delete;

  // Runs `make` (a system error code, ERROR_SUCCESS once `path` exists) and
  // records `path` if it made it.
  template <class Step>
  DWORD create(const std::wstring& path, Step make) {
    const held record;
    const DWORD error = make();
    if (error == ERROR_SUCCESS) add(path);
    return error;
  }
  // Runs `take_name` (ERROR_SUCCESS once the copy has left its name) and
  // forgets the name if it did.
  template <class Step>
  DWORD rename(Step take_name) {
    const held record;
    const DWORD error = take_name();
    if (error == ERROR_SUCCESS) remove();
    return error;
  }
  // For a copy removed: its name is no longer this run's.
  void forget() {
    const held record;
    remove();
  }

 private:
  struct held {
    held();
    ~held();
  };
  void add(const std::wstring& path);
  void remove();
  bool recorded_ = false;
};

// Installs the handler that removes every recorded copy.
void remove_pending_on_ctrl_c();

#endif  // EOLCONV_PENDING_WIN32_H_
