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

// The same text as UTF-8, character for character: control characters stay
// characters (for a JSON library to escape), and the five bytes 0x81, 0x8D,
// 0x8F, 0x90 and 0x9D, which Windows-1252 leaves undefined, become the C1
// control characters of the same value, as browsers decode them.
std::string Cp1252ToUtf8(std::string_view cp1252);

}  // namespace quorvane
