/*
 * Compares a leftover with its file, first as the same text apart from CRs, then as a torn
 * conversion, and words the refusal for one that is neither.
 */
#include "file/leftover_verdict.h"

#include "file/torn_copy.h"

stream_error judge_leftover(int candidate, std::uint64_t candidate_size, int file,
                            std::uint64_t file_size, leftover& verdict) {
  // A read error below leaves this verdict too.
  verdict = leftover::not_looked_at;
  // Beside a 10-byte file, 20 bytes are still compared, 21 are not.
  if (candidate_size > 2 * file_size) return {};
  bool of_this_file = false;
  if (const stream_error error = same_text_apart_from_cr(candidate, file, of_this_file, true);
      error.side != stream_error::none)
    return error;
  if (!of_this_file)
    if (const stream_error error = torn_conversion(candidate, file, of_this_file);
        error.side != stream_error::none)
      return error;
  verdict = of_this_file ? leftover::copy_of_the_file : leftover::other_text;
  return {};
}

file_result left_in_place(const std::string& kept, std::string_view base) {
  const std::string name(base);
  return {file_result::refused, kept,
          "left in place: it is not a copy of " + name + " and may hold another program's work; " +
              name + " is converted once it is moved away"};
}
