// Copies reach the disk before they take their files' names: each by its
// own flush.
#include <windows.h>

#include <vector>

#include "file/convert.h"
#include "win32/outcome_win32.h"
#include "win32/replacement_win32.h"
#include "win32/win32.h"

// Windows lets an ordinary user flush only one file at a time, not a whole
// volume: each copy is flushed on its own, on the pipeline's threads.
bool syncs_with_others(const replacement&) { return false; }

std::vector<file_result> sync_copies(const std::vector<replacement*>& copies,
                                     bool& synced_together) {
  synced_together = false;
  std::vector<file_result> results;
  results.reserve(copies.size());
  for (const replacement* file : copies)
    results.push_back(FlushFileBuffers(file->copy.file.handle())
                          ? file_result{}
                          : failure(file->file_name, error_text(GetLastError())));
  return results;
}
