// Another program's brief hold on a file is waited out, never for long.
#ifndef EOLCONV_RETRIES_WIN32_H_
#define EOLCONV_RETRIES_WIN32_H_

#include <windows.h>

#include "win32/outcome_win32.h"
#include "batch/tuning.h"

// A virus scanner, an indexer, a backup program or another run of this one
// may hold a file for a moment. `step` (returning a system error code) is
// tried again while it fails with one of the errors `waits_out` accepts,
// for about two seconds in all; then its last error stands.
template <class Step, class Filter>
DWORD with_retries(Step step, Filter waits_out) {
  DWORD error = step();
  for (unsigned attempt = 1; attempt < tuning::hold_tries && waits_out(error); ++attempt) {
    Sleep(tuning::hold_pause_step_ms * attempt);
    error = step();
  }
  return error;
}

template <class Step>
DWORD with_retries(Step step) {
  return with_retries(step, is_sharing_error);
}

#endif  // EOLCONV_RETRIES_WIN32_H_
