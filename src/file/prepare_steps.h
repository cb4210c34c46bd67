// The steps of preparing one file, which each platform takes in its own
// way and prepare.cpp takes in the one order every platform keeps. Each
// returns a step_outcome: nothing while the conversion goes on, else the
// file's outcome.
#ifndef EOLCONV_PREPARE_STEPS_H_
#define EOLCONV_PREPARE_STEPS_H_

#include <optional>
#include <string>
#include <vector>

#include "file/convert.h"
#include "file/file_result.h"
#include "rule/stream.h"

// Opens the file by the name the search gave (through the directory it
// holds) and learns how it stands; `file` holds it from then
// on. A name that no longer leads to a regular file is passed over, as the
// search would have passed it over.
step_outcome open_for_conversion(const std::string& file_name, const search_directory& searched,
                                 replacement_ptr& file);

// Removes the copies a killed run left of the file (`copies_seen`, names of
// the temporary form the search saw beside it); the refusal that names one
// left because it holds other text.
step_outcome clear_abandoned_copies(replacement& file, const std::vector<std::string>& copies_seen);

// The descriptor the file's text is read through.
int reading_descriptor(const replacement& file);

// Reads `text` until a block needs a change, or to the end.
step_outcome find_change(replacement& file, text_stream& text, bool& needs_change);

// Whether this run may replace the file: the refusal when it may not.
step_outcome check_may_replace(replacement& file);

// Writes the converted text to a new copy beside the file, with everything
// of the file that a new file lacks.
step_outcome write_copy(replacement& file, text_stream& text);

#endif  // EOLCONV_PREPARE_STEPS_H_
