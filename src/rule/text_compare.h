// Two files' texts compared through their descriptors, each read from its
// start without moving its position: byte for byte, or apart from CRs (the
// one is then a conversion of the other), a copy cut short by a kill or a
// power cut counted as the start of its text where asked. Both platforms
// judge what stands in a name, and what a killed run left, by these.
#ifndef EOLCONV_TEXT_COMPARE_H_
#define EOLCONV_TEXT_COMPARE_H_

#include "rule/stream.h"

// Whether the texts of `a` and `b` are the same once every CR is dropped:
// the one is then a conversion of the other, in either direction, and
// nothing but line ends would be lost by putting one in the other's place.
// With `a_may_stop_short`, a text of `a` that is the start of `b`'s counts
// too, also when NUL bytes follow it to its end (a conversion of `b` cut
// short, by a kill or by a power cut before all its blocks were written).
stream_error same_text_apart_from_cr(int a, int b, bool& same, bool a_may_stop_short = false);

// Whether `a` and `b` hold the very same bytes, read from their starts.
stream_error same_bytes(int a, int b, bool& same);

#endif  // EOLCONV_TEXT_COMPARE_H_
