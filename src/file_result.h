// What became of one file, as every layer reports it.
#ifndef EOLCONV_FILE_RESULT_H_
#define EOLCONV_FILE_RESULT_H_

#include <string>

// What became of one file. `converted` is the only success. A `refused` file
// was left exactly as it was and the run may go on; after a `failed` file the
// run must end. The file holds its whole old text or its whole new one in
// every case; only where Windows fails halfway through a replacement may that
// text be left under the temporary name, which the reason then gives.
struct file_result {
  enum { converted, refused, failed } outcome = converted;
  std::string name;    // what the error line names
  std::string reason;  // the error text
  int error_number = 0;  // the system's error behind a failure, where there is one
};

#endif  // EOLCONV_FILE_RESULT_H_
