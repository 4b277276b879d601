// How a text reaches the log safely. Much of what the log shows was sent by
// devices on the network, and the log is read in a terminal: a control byte
// there could retitle the window, clear the screen or, with a carriage return
// or a line feed, make the terminal show a made-up entry over a real one. So
// every byte that a terminal could take as a command, or that is not text at
// all, is written as \xHH instead; all else is kept byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace varnel {

// Appends `text` to `out`, with each control byte (0x00 to 0x1F and 0x7F),
// each C1 control (U+0080 to U+009F, the two bytes C2 80 to C2 9F) and each
// byte that is not part of well-formed UTF-8 written as a backslash, an x and
// the byte's two uppercase hexadecimal digits: ESC becomes \x1B. Everything
// else, well-formed multi-byte UTF-8 and backslashes included, is appended as
// it is. A text of printable ASCII alone costs one quick scan and one copy.
void AppendEscaped(std::string& out, std::string_view text);

}  // namespace varnel
