// Why a file was refused, in the words of every platform: a file left
// exactly as it was because another program worked on it, or on its copy.
#ifndef EOLCONV_REFUSALS_H_
#define EOLCONV_REFUSALS_H_

inline constexpr char replaced_or_removed[] = "it was replaced or removed while being converted";
inline constexpr char changed_meanwhile[] = "it changed while being converted";
inline constexpr char open_for_writing[] = "it is open for writing in another program";
inline constexpr char opened_for_writing_meanwhile[] =
    "it was opened for writing in another program while being converted";
inline constexpr char directory_locked[] = "its directory is locked by another program";
inline constexpr char copy_changed[] =
    "its new copy was changed by another program while being converted";

#endif  // EOLCONV_REFUSALS_H_
