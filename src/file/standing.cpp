#include "file/standing.h"

stream_error judge_standing(int candidate, int copy, bool carries_what_the_copy_carries,
                            standing& verdict) {
  // A mark put on another run's result (a mode, an attribute, an access
  // list) makes it the marker's work, whatever its text.
  verdict = standing::marked;
  if (!carries_what_the_copy_carries) return {};
  verdict = standing::other_text;
  bool same = false;
  if (const stream_error error = same_bytes(candidate, copy, same);
      error.side != stream_error::none)
    return error;
  if (same) {
    verdict = standing::this_runs_result;
    return {};
  }
  if (const stream_error error = same_text_apart_from_cr(candidate, copy, same);
      error.side != stream_error::none)
    return error;
  if (same) verdict = standing::other_form;
  return {};
}
