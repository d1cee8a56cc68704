#pragma once
// Turning event text into one safe line of terminal or file output.
// Pure functions; any thread.

#include <string>
#include <string_view>

namespace quorvane {

// Event text holds raw client bytes (names) in Windows-1252. The result is
// UTF-8 with every control character (C0, DEL, C1 positions that 1252 leaves
// undefined) written as \xHH and a backslash as \\, so no client can break a
// line, forge one, or send terminal escapes.
std::string EscapeForLog(std::string_view cp1252);

}  // namespace quorvane
