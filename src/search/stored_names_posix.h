// The spelling a directory holds a file's name in. Where the volume folds
// case (macOS's default, exFAT, FAT, a casefolded ext4 directory), a file
// opens under any spelling of its name, and a copy renamed onto the
// spelling typed would rename the file: the converted file keeps the
// spelling the directory held, and the copies a killed run left are found
// under whichever spelling that run was given. Only ASCII letters are
// folded here: a name typed with other letters in another case than stored
// keeps the spelling typed.
#ifndef EOLCONV_STORED_NAMES_POSIX_H_
#define EOLCONV_STORED_NAMES_POSIX_H_

#include <string>
#include <string_view>

struct stored_spelling {
  std::string name;    // as the directory holds it
  bool folds = false;  // the directory takes other spellings for it
};

// For `typed`, a name that opens in the directory open as `directory`
// (listed at `path`, whose listings are kept for the run), the spelling the
// directory holds. A volume that keeps case apart costs one look up of
// another spelling, which fails; one that folds it, one listing per
// directory in a run.
stored_spelling spelling_in(const std::string& path, int directory, std::string_view typed);

// Whether the directory open as `directory` folds case, told by `listed`,
// a name its listing holds: another spelling of it opens, and the listing
// does not hold that spelling apart. False where `listed` has no letter.
bool folds_case(int directory, std::string_view listed);

#endif  // EOLCONV_STORED_NAMES_POSIX_H_
