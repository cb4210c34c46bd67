// What this build of the program has of the facilities that only some
// systems offer (see system_posix.h): a test of a promise that needs one is
// skipped where the build lacks it, and says which.
#ifndef EOLCONV_TESTS_BUILD_FACILITIES_H_
#define EOLCONV_TESTS_BUILD_FACILITIES_H_

#include "posix/system_posix.h"

#if defined(EOLCONV_LEASES)
inline constexpr bool built_with_leases = true;
#else
inline constexpr bool built_with_leases = false;
#endif
#if defined(EOLCONV_EXCHANGE)
inline constexpr bool built_with_exchange = true;
#else
inline constexpr bool built_with_exchange = false;
#endif
#if defined(EOLCONV_UNNAMED_COPIES)
inline constexpr bool built_with_unnamed_copies = true;
#else
inline constexpr bool built_with_unnamed_copies = false;
#endif
#if defined(EOLCONV_SYNCFS)
inline constexpr bool built_with_syncfs = true;
#else
inline constexpr bool built_with_syncfs = false;
#endif
#if defined(EOLCONV_LINK_BY_DESCRIPTOR)
inline constexpr bool built_with_link_by_descriptor = true;
#else
inline constexpr bool built_with_link_by_descriptor = false;
#endif
// A directory that may be searched but not read (0733) has its files
// converted only where it can be opened for its path and synced through its
// file system.
inline constexpr bool built_with_path_only_directories = open_for_path_only >= 0;

// Skips the test where the build lacks `facility` (one of the above).
#define SKIP_WITHOUT(facility) \
  if (!built_with_##facility)  \
  GTEST_SKIP() << "this build has no " #facility " (doc/macos-freebsd.md)"

#endif  // EOLCONV_TESTS_BUILD_FACILITIES_H_
