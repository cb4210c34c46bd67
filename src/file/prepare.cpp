// Preparing one file, in the order every platform keeps. What a killed run
// left of the file is judged before anything else is asked of it, so that
// whether the file needs a change, or may be replaced, changes nothing of
// what becomes of such a copy; a file already in the target form is left
// exactly as it is (same file, date, links and attributes, nothing written
// or synced), whoever may write it; and only a file this run may replace
// gets a copy.
#include "file/convert.h"
#include "file/prepare_steps.h"

prepared_file prepare_file(const std::string& file_name, bool unix_to_dos,
                           const std::vector<std::string>& copies_seen,
                           const search_directory& searched, stream_buffers& buffers) {
  replacement_ptr file;
  if (step_outcome outcome = open_for_conversion(file_name, searched, file))
    return {std::move(*outcome)};
  if (step_outcome kept = clear_abandoned_copies(*file, copies_seen)) return {std::move(*kept)};
  text_stream text(reading_descriptor(*file), unix_to_dos, buffers);
  bool needs_change = false;
  if (step_outcome failed = find_change(*file, text, needs_change)) return {std::move(*failed)};
  if (!needs_change) return {passed_over()};
  if (step_outcome refused = check_may_replace(*file)) return {std::move(*refused)};
  if (step_outcome failed = write_copy(*file, text)) return {std::move(*failed)};
  return prepared_file(std::move(file));
}
