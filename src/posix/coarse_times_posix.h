// Whether a write can be told by a file's times. A file system that keeps
// whole seconds (HFS+, ext4 with small inodes) or even ones (FAT, exFAT)
// gives a write made within that of the file's last one the very same
// times: where no lease tells of a writer, the run then could not see it.
// The run waits out that granularity before it reads, so that any write
// after its read moves the times; a file last written long before, as most
// are, costs nothing.
#ifndef EOLCONV_COARSE_TIMES_POSIX_H_
#define EOLCONV_COARSE_TIMES_POSIX_H_

#include <sys/stat.h>

#include <chrono>

// How long from now a write could still be given the times `status` shows
// (zero where the times show fractions of a second, or lie far enough back).
std::chrono::nanoseconds times_alike_for(const struct stat& status);

// Waits, before the file whose status is `status` is read, until a write
// can no longer be given those times.
void wait_until_times_tell(const struct stat& status);

#endif  // EOLCONV_COARSE_TIMES_POSIX_H_
