// Test-only: the log that disk_recorder writes. Each record is this header,
// followed for a write ('W') or a mark ('M') by its `length` bytes; a flush
// ('F') has none, a discard ('D') or zeros written ('Z') only the range.
#ifndef EOLCONV_TESTS_DISK_LOG_H_
#define EOLCONV_TESTS_DISK_LOG_H_

#include <cstdint>

#pragma pack(push, 1)
struct disk_record {
  char kind;
  std::uint64_t offset;
  std::uint64_t length;
};
#pragma pack(pop)

#endif  // EOLCONV_TESTS_DISK_LOG_H_
