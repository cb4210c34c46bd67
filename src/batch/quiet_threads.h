// Termination signals and the threads a run starts: a signal removes every
// temporary file that has a name, wherever it arrives.
#ifndef EOLCONV_QUIET_THREADS_H_
#define EOLCONV_QUIET_THREADS_H_

#include <functional>
#include <system_error>
#include <thread>
#include <vector>

// A thread that never receives the termination signals, so that their
// handler runs where the record of named copies is kept.
std::thread start_quiet_thread(std::function<void()> body);

// Adds such a thread, running `body`, to `threads` (which has room
// reserved, so that a thread once started is never lost to a failed
// allocation); false where no thread can be had (the memory or the thread
// limit), and a pool with none at all then does the work itself.
inline bool start_another(std::vector<std::thread>& threads, std::function<void()> body) {
  try {
    threads.push_back(start_quiet_thread(std::move(body)));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Readies the process for conversions: a termination signal removes a
// temporary file that has a name before the program ends, and a write past
// the file size limit fails instead of killing the program.
void prepare_signals();

#endif  // EOLCONV_QUIET_THREADS_H_
