// What stands in a file's name when it is no longer the file a run read:
// another run's conversion of that text, which this run may take for its own
// result, or another program's work, which it never replaces or removes.
// One rule for every platform. Another run's result carries every property
// a run keeps, exactly as this run's own copy carries them (each platform
// tells which), and holds this copy's very bytes: the conversion of one
// text in one form is one sequence of bytes. The same text converted the
// other way (by a run of the other direction) is told apart: no program's
// work is lost by taking it away, but it is not this run's result either.
#ifndef EOLCONV_STANDING_H_
#define EOLCONV_STANDING_H_

#include "rule/stream.h"
#include "rule/text_compare.h"

enum class standing {
  this_runs_result,  // the copy's bytes and everything it carries
  other_form,        // the copy's text apart from CRs, and everything it carries
  marked,            // a property a run keeps differs: another program's work
  other_text,        // any other text: another program's work
};

// The verdict on `candidate` (open for reading) against this run's `copy`
// (readable); `carries_what_the_copy_carries` is the platform's look at the
// properties a run keeps. Neither descriptor's position matters or moves.
stream_error judge_standing(int candidate, int copy, bool carries_what_the_copy_carries,
                            standing& verdict);

#endif  // EOLCONV_STANDING_H_
