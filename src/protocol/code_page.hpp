#pragma once
// Windows-1252, the code page of the game clients: their names arrive in it
// and text sent to them goes out in it. Everything else in the server
// (event rows, ban reasons, what the page and the console type) is UTF-8;
// these two conversions are the border. Pure; any thread.

#include <string>
#include <string_view>

namespace quorvane {

// Client bytes as UTF-8, character for character. The five bytes 0x81,
// 0x8D, 0x8F, 0x90 and 0x9D, which Windows-1252 leaves undefined, become
// the C1 control characters of the same value, as browsers decode them.
std::string Cp1252ToUtf8(std::string_view cp1252);

// UTF-8 text for a client: each character that Windows-1252 has becomes its
// byte, every other character (and each byte that is not valid UTF-8)
// becomes '?'.
std::string Utf8ToCp1252(std::string_view utf8);

// The code point of the UTF-8 sequence at the front of text and its length
// in bytes; length 0 when text does not start with a valid sequence
// (overlong forms, surrogates and values above U+10FFFF are not valid).
struct Utf8Char {
  char32_t code_point = 0;
  std::size_t length = 0;
};
Utf8Char NextUtf8(std::string_view text);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void AppendUtf8(std::string& out, char32_t code_point);

}  // namespace quorvane
