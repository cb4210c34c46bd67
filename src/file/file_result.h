// What became of one file, as every layer reports it.
#ifndef EOLCONV_FILE_RESULT_H_
#define EOLCONV_FILE_RESULT_H_

#include <optional>
#include <string>

// What became of one file. `converted` is the only success. A `refused` file
// was left exactly as it was and the run may go on; after a `failed` file the
// run must end. The name holds the file's whole old text or its whole new
// one in every case. Where another program's work stands in the way (a save
// that took the name meanwhile, a second run's result, a write into the
// copy), the file read or the copy may be left under a temporary name, on
// every platform, and the reason then gives that name.
struct file_result {
  enum { converted, refused, failed } outcome = converted;
  std::string name;      // what the error line names
  std::string reason;    // the error text
  int error_number = 0;  // the system's error behind a failure, where there is one
};

// A file the run leaves alone and says nothing of, counted as converted: it
// needs no change, or is no longer the regular file the search found.
inline file_result passed_over() { return {}; }

// What a step of a conversion reports: nothing while the conversion goes
// on, else the file's outcome (passed over, refused or failed).
using step_outcome = std::optional<file_result>;

#endif  // EOLCONV_FILE_RESULT_H_
