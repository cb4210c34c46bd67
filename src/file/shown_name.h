// How a name, or any text that may hold one, is shown in a line: as it is,
// unless it holds a control character or bytes that are not UTF-8, so that
// no name can forge a second line or send the terminal a control code.
#ifndef EOLCONV_SHOWN_NAME_H_
#define EOLCONV_SHOWN_NAME_H_

#include <string>
#include <string_view>

// `text` itself where every byte is printable UTF-8; else the whole of it in
// the shell's $'...' form, which a shell reads back as the same bytes:
// \n, \t, \r, \e and the like for control characters, \xHH for any other
// byte below 0x20, DEL, or a byte that is not part of a UTF-8 character,
// and \\ and \' for the backslash and the quote.
std::string shown_name(std::string_view text);

#endif  // EOLCONV_SHOWN_NAME_H_
