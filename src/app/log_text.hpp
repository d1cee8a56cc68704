#pragma once
// Turning event text into one safe line of terminal or file output.
// Pure functions; any thread.

#include <string>
#include <string_view>

namespace quorvane {

// Event text is UTF-8 (client names were converted where they entered it,
// see registration::NameText). The result is UTF-8 with every control
// character (C0, DEL, C1) written as \xHH of its value, each byte that is
// not valid UTF-8 as \xHH of the byte, the line and paragraph separators
// and the bidirectional controls as \uHHHH, and a backslash as \\: no text
// can break a line, forge one, reorder what a terminal shows, or send
// terminal escapes.
std::string EscapeForLog(std::string_view utf8);

}  // namespace quorvane
