// What a file under a name of the temporary form is to the file it names:
// a copy a run made of it (whole, cut short, or torn by a power cut), which
// may go once no living run owns it, or another program's work, which never
// goes. One rule, for every platform.
#ifndef EOLCONV_LEFTOVER_VERDICT_H_
#define EOLCONV_LEFTOVER_VERDICT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "file/file_result.h"
#include "rule/stream.h"
#include "rule/text_compare.h"

enum class leftover {
  copy_of_the_file,  // a conversion of its text, or its own text, whole or in part
  other_text,        // may hold another program's work: left, and named
  not_looked_at,     // longer than any copy of the file: not read, not named
};

// The verdict on `candidate` (open for reading, `candidate_size` bytes)
// beside the file open as `file` (`file_size` bytes). No conversion of a
// file is longer than twice it (LF by LF then CR), so a longer one is not
// read at all.
stream_error judge_leftover(int candidate, std::uint64_t candidate_size, int file,
                            std::uint64_t file_size, leftover& verdict);

// The refusal of a file while `kept` (its directory part included), a name
// of the temporary form beside it that holds other text, stays: the user
// moves it away, and the next run converts the file.
file_result left_in_place(const std::string& kept, std::string_view base);

#endif  // EOLCONV_LEFTOVER_VERDICT_H_
