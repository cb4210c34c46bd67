// A stand-in for a platform's steps of a conversion (convert.h), linked in
// their place into the tests of the batch and its pools alone: what each
// file's steps come to is scripted, and every step is logged, in order.
#ifndef EOLCONV_TESTS_SCRIPTED_STEPS_H_
#define EOLCONV_TESTS_SCRIPTED_STEPS_H_

#include <string>
#include <vector>

#include "file/file_result.h"

// The directory a search went through: nothing here.
struct search_directory {};

struct scripted_file {
  std::string directory = "d";
  bool needs_copy = true;      // else the outcome of its preparation is `prepared`
  file_result prepared = {};   // where no copy is made
  bool small = false;          // synced with the other small copies of its directory
  file_result synced = {};     // its copy's sync
  file_result committed = {};  // its placement
  bool sync_held = false;      // its sync waits until release_held_syncs()
};

// Starts over: no file scripted, nothing logged, no sync held.
void reset_script();
// What becomes of the file named `name` (unscripted files are converted).
void script(const std::string& name, const scripted_file& file);
// The removal of the old names of `directory`'s files fails so.
void script_removal_failure(const std::string& directory, const file_result& failure);
// Lets every held sync go on.
void release_held_syncs();
// Every step so far: "prepare a", "sync a" (one job: "sync a b"), "commit a",
// "sync renames d: a b",
// "remove old names d", "release a b", "copy removed a".
std::vector<std::string> steps();

#endif  // EOLCONV_TESTS_SCRIPTED_STEPS_H_
