/*
 * Converts between Windows-1252 and UTF-8 using a 32-entry table for bytes 0x80..0x9F; every other
 * byte is its own code point. Cp1252ToUtf8 maps each byte through CodePoint and encodes it with
 * AppendUtf8. Utf8ToCp1252 walks the text with NextUtf8 and maps each code point back through
 * ByteFor. Undefined bytes map to their C1 code points and back to themselves, so a byte string
 * survives the round trip.
 */
#include "protocol/code_page.hpp"

#include <cstdint>

namespace quorvane {
namespace {

// Unicode code points of Windows-1252 bytes 0x80..0x9F; 0 where the code
// page defines no character.
constexpr char32_t kHigh[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// The Unicode code point of a Windows-1252 byte (an undefined byte: the C1
// control character of the same value).
char32_t CodePoint(unsigned char byte) {
  if (byte < 0x80 || byte >= 0xA0) return byte;  // ASCII and the Latin-1 range map to themselves
  const char32_t cp = kHigh[byte - 0x80];
  // Example: 0x80 gives U+20AC, while 0x81, which has no entry, stays U+0081.
  return cp == 0 ? byte : cp;
}

// The Windows-1252 byte of a code point, or '?' when the code page has none.
char ByteFor(char32_t cp) {
  // Example: U+00E9 is byte 0xE9 directly, U+20AC is found at index 0 and gives byte 0x80, and
  // U+0080 matches no entry and becomes '?'.
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<char>(cp);
  for (unsigned i = 0; i < 32; ++i) {
    // The second test sends an undefined byte's C1 code point back to that byte, mirroring
    // CodePoint.
    if (kHigh[i] == cp || (kHigh[i] == 0 && cp == 0x80 + i)) return static_cast<char>(0x80 + i);
  }
  return '?';
}

}  // namespace

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // Example: U+00E9 takes this branch and gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

Utf8Char NextUtf8(std::string_view text) {
  if (text.empty()) return {};
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    // A continuation byte (10xxxxxx) or any of 0xF8..0xFF cannot start a sequence.
    return {};
  }
  // A sequence cut short by the end of the text counts as invalid; it is not a request for more
  // bytes.
  if (text.size() < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (byte & 0x3F);
  }
  // min rejects overlong forms: 0xC0 0x80 decodes to 0, which is below 0x80, so the length is 0.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, length};
}

std::string Cp1252ToUtf8(std::string_view cp1252) {
  std::string out;
  out.reserve(cp1252.size());
  // The output is at least as long as the input, since each byte becomes one to three bytes.
  for (const char c : cp1252) AppendUtf8(out, CodePoint(static_cast<unsigned char>(c)));
  return out;
}

std::string Utf8ToCp1252(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    const Utf8Char next = NextUtf8(utf8);
    // An invalid sequence costs one '?' and one byte, so decoding picks up again at the next byte:
    // bytes C3 28 give '?' then '('.
    out.push_back(next.length == 0 ? '?' : ByteFor(next.code_point));
    utf8.remove_prefix(next.length == 0 ? 1 : next.length);
  }
  return out;
}

}  // namespace quorvane
