// A copy that a power cut tore is still known as a copy: a disk with a
// volatile cache may lose any of the blocks it was writing, not only the
// last ones, and a lost block reads as zero bytes. Such a copy holds nothing
// but the converted text of its file, each piece at its own offset, and may
// go.
#ifndef EOLCONV_TORN_COPY_H_
#define EOLCONV_TORN_COPY_H_

#include "rule/stream.h"

// Whether the text of `copy` is a conversion of the text of `file` (in
// either direction) of which some blocks read as zero bytes: every 512
// bytes of it, at every multiple of 512, are either the converted text at
// that offset or all zero, and it is no longer than the converted text.
// A block of any file system is made of such pieces, so a copy torn at any
// of its blocks passes, and nothing that holds any other byte does.
stream_error torn_conversion(int copy, int file, bool& torn);

#endif  // EOLCONV_TORN_COPY_H_
