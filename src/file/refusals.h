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
inline constexpr char file_locked[] = "it is locked by another program";
inline constexpr char copy_changed[] =
    "its new copy was changed by another program while being converted";
inline constexpr char access_list_not_kept[] = "its access list cannot be kept";

// Refusals for a reason the system names: this program's words first, so
// that such a line reads apart from a failure, which gives the system's
// words alone and ends the run; the system's then follow, in parentheses.
inline constexpr char read_only[] = "left as it was: it is read-only";
inline constexpr char may_not_write[] = "left as it was: this user may not write it";
inline constexpr char another_users_unreadable[] =
    "left as it was: another user's file that this user may not read";
inline constexpr char owner_not_kept[] =
    "left as it was: the new file could not be given its owner and group";
inline constexpr char removed_since_found[] = "passed over: it was removed after it was found";
inline constexpr char attributes_too_many[] =
    "left as it was: its extended attributes are too many to read";
inline constexpr char mounted_over[] = "left as it was: another file system is mounted over it";

#endif  // EOLCONV_REFUSALS_H_
