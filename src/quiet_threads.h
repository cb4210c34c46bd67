// Termination signals and the threads a run starts: a signal removes every
// temporary file that has a name, wherever it arrives.
#ifndef EOLCONV_QUIET_THREADS_H_
#define EOLCONV_QUIET_THREADS_H_

#include <functional>
#include <thread>

// A thread that never receives the termination signals, so that their
// handler runs where the record of named copies is kept.
std::thread start_quiet_thread(std::function<void()> body);

// Readies the process for conversions: a termination signal removes a
// temporary file that has a name before the program ends, and a write past
// the file size limit fails instead of killing the program.
void prepare_signals();

#endif  // EOLCONV_QUIET_THREADS_H_
