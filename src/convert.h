// The conversion of one file in place, and the names of its temporary files.
#ifndef EOLCONV_CONVERT_H_
#define EOLCONV_CONVERT_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What became of one file. `converted` is the only success. A `refused` file
// was left exactly as it was and the run may go on; after a `failed` file the
// run must end. The file holds its whole old text or its whole new one in
// every case; only where Windows fails halfway through a replacement may that
// text be left under the temporary name, which the reason then gives.
struct file_result {
  enum { converted, refused, failed } outcome = converted;
  std::string name;    // what the error line names
  std::string reason;  // the error text
};

// Rewrites the file `file_name` through the rule. The converted text is
// written to a temporary file beside it, which then takes the file's place
// in one rename, so the name holds either the whole old text or the whole
// new one at every moment. `copies_seen` are names of the temporary form for
// this file that the search saw beside it: those that no living run still
// owns were left by a run that was killed, and are removed.
file_result convert_file(const std::string& file_name, bool unix_to_dos,
                         const std::vector<std::string>& copies_seen = {});

// Readies the process for conversions: a termination signal removes a
// temporary file that has a name before the program ends, and a write past
// the file size limit fails instead of killing the program.
void prepare_signals();

// The name of a temporary file for the file `base`, made unique by `unique`;
// never longer than a directory entry allows.
std::string temporary_name(std::string_view base, std::string_view unique);

// Eight random letters and digits for temporary_name; a clash with another
// run is retried, so they need only be unlikely to repeat.
std::string random_name_part();

// For a name of exactly the form temporary_name gives, the part of the base
// it carries (the whole base, or its first bytes when the base is long);
// nothing for any other name. A search never hands such a name out: another
// run may still be writing it.
std::optional<std::string_view> temporary_name_base(std::string_view name);
inline bool is_temporary_name(std::string_view name) {
  return temporary_name_base(name).has_value();
}

// The part of `base` that its temporary names carry.
std::string_view carried_base(std::string_view base);

#endif  // EOLCONV_CONVERT_H_
