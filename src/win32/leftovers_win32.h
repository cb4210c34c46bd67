// What a run that is gone left behind is removed, and a living run's copy
// never is; nor is a file under a temporary name whose text exists nowhere
// else.
#ifndef EOLCONV_LEFTOVERS_WIN32_H_
#define EOLCONV_LEFTOVERS_WIN32_H_

#include <windows.h>

#include <string>
#include <vector>

#include "win32/identity_win32.h"

// A copy of the temporary form whose run is gone. The run that makes a copy
// holds it open from its creation until after its rename, and shares it
// with no writer, so an open that allows no sharing fails while that run
// lives. Only a copy of the file (judge_leftover) goes; anything else under
// such a name (an editor's save that a killed run on Linux left there, on a
// folder both share) may be another program's work, and is left. The name
// of one left so is returned, or nothing. A second name of the file itself
// (`file_id`) that a killed run left goes too.
std::string remove_abandoned_copies(const std::wstring& directory,
                                    const std::vector<std::string>& copies, int file_fd,
                                    const BY_HANDLE_FILE_INFORMATION& file,
                                    const file_identity& file_id, bool name_cut_short);

#endif  // EOLCONV_LEFTOVERS_WIN32_H_
