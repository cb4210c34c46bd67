// The record of named temporary files that a termination signal removes
// before the program ends, so that Ctrl-C leaves no copy behind.
#ifndef EOLCONV_PENDING_POSIX_H_
#define EOLCONV_PENDING_POSIX_H_

#include <signal.h>

#include <string>

// Holds the termination signals back for the life of the object, so that a
// name and the record of it come and go together.
class termination_block {
 public:
  termination_block();
  ~termination_block();
  termination_block(const termination_block&) = delete;
  termination_block& operator=(const termination_block&) = delete;

 private:
  bool held_here_ = false;  // false inside another block, or on a quiet thread
  sigset_t saved_;
};

// Records `name` in `directory` for the handler; the slot it took, or -1
// (never while the bound on copies in flight is kept). Only with the
// termination signals held back.
int record_pending(int directory, const std::string& name);
void forget_pending(int slot);

// Installs the handler that removes every recorded name, then ends the
// program by the same signal.
void remove_pending_on_termination();

#endif  // EOLCONV_PENDING_POSIX_H_
