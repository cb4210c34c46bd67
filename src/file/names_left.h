// Names of this run's own temporary files that it could not remove (the
// file system turned read-only, a failing disk): each one is said before
// the run ends, so that no name is left that no line names.
#ifndef EOLCONV_NAMES_LEFT_H_
#define EOLCONV_NAMES_LEFT_H_

#include <string>
#include <vector>

#include "file/file_result.h"

// Records that `shown_name` (the name as the error line gives it) is left
// because its removal failed with `error_number`. Any thread may call it;
// where even the record cannot grow, the name goes unsaid rather than the
// run ending in a destructor.
void name_left(const std::string& shown_name, int error_number);

// Records a line of its own for a name left (`line` names it).
void left_with_line(file_result line);

// The names recorded since the last call, in the order they were left,
// each as the failure it is.
std::vector<file_result> take_names_left();

#endif  // EOLCONV_NAMES_LEFT_H_
