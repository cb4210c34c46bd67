// One descriptor copied into another through the line-end rule.
#ifndef EOLCONV_STREAM_H_
#define EOLCONV_STREAM_H_

// Which side of a copy failed, and why.
struct stream_error {
  enum { none, reading, writing } side = none;
  int error_number = 0;
};

// Copies the descriptor `in` to its end into `out` through the rule, in large
// blocks. Stops at the first failed read or write.
stream_error convert_stream(int in, int out, bool unix_to_dos);

#endif  // EOLCONV_STREAM_H_
