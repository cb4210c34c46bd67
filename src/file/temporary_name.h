// The names of temporary files: hidden, led by the file's own name, and
// of a form nothing else has, so that a run knows them and a search never
// hands them out.
#ifndef EOLCONV_TEMPORARY_NAME_H_
#define EOLCONV_TEMPORARY_NAME_H_

#include <optional>
#include <string>
#include <string_view>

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

// The part of `base` that its temporary names carry.
std::string_view carried_base(std::string_view base);

#endif  // EOLCONV_TEMPORARY_NAME_H_
