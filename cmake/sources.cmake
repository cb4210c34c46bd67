# The program's sources, one list for every build: CMakeLists.txt includes
# this file, and a script that compiles the sources itself (tests/build-macos)
# reads the same lists through cmake/print-sources.cmake.
set(eolconv_sources_common
  src/rule/rule.cpp src/rule/stream.cpp src/rule/text_compare.cpp
  src/search/find.cpp
  src/batch/batch.cpp src/batch/sync_pool.cpp src/batch/release_pool.cpp
  src/file/prepare.cpp src/file/standing.cpp src/file/leftover_verdict.cpp
  src/file/torn_copy.cpp src/file/temporary_name.cpp src/file/names_left.cpp
  src/file/shown_name.cpp)
set(eolconv_sources_posix
  src/search/find_posix.cpp src/search/stored_names_posix.cpp
  src/batch/descriptor_budget_posix.cpp
  src/posix/convert_posix.cpp src/posix/attributes_posix.cpp src/posix/access_list_posix.cpp
  src/posix/lease_posix.cpp src/posix/leftovers_posix.cpp src/posix/temporary_copy_posix.cpp
  src/posix/placement_posix.cpp src/posix/bounded_flock_posix.cpp
  src/posix/inode_flags_posix.cpp src/posix/pending_posix.cpp src/posix/durability_posix.cpp
  src/posix/unchanged_posix.cpp src/posix/coarse_times_posix.cpp)
set(eolconv_sources_win32
  src/search/find_win32.cpp
  src/batch/descriptor_budget_win32.cpp
  src/win32/convert_win32.cpp src/win32/pending_win32.cpp src/win32/win32.cpp
  src/win32/attributes_win32.cpp src/win32/identity_win32.cpp src/win32/leftovers_win32.cpp
  src/win32/placement_win32.cpp src/win32/durability_win32.cpp)
set(eolconv_sources_x86 src/rule/rule_x86.cpp)
set(eolconv_sources_neon src/rule/rule_neon.cpp)
set(eolconv_sources_main src/main.cpp)
# The batch and its pools alone, for the tests that link scripted steps in
# place of a platform's.
set(eolconv_sources_pools src/batch/batch.cpp src/batch/sync_pool.cpp src/batch/release_pool.cpp)
