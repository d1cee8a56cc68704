#include "app/log_text.hpp"

#include "protocol/code_page.hpp"

namespace quorvane {
namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

void AppendHex(std::string& out, char32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out.push_back(kDigits[(value >> shift) & 0xF]);
  }
}

// Characters that change how the rest of a line is shown: line and
// paragraph separators, bidirectional embeddings, overrides and isolates,
// and the directional marks.
bool ChangesTheLine(char32_t cp) {
  return cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string EscapeForLog(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    const Utf8Char next = NextUtf8(utf8);
    if (next.length == 0) {  // not UTF-8: the byte itself, visibly
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(utf8.front()), 2);
      utf8.remove_prefix(1);
      continue;
    }
    const char32_t cp = next.code_point;
    if (cp == '\\') {
      out += "\\\\";
    } else if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
      out += "\\x";
      AppendHex(out, cp, 2);
    } else if (ChangesTheLine(cp)) {
      out += "\\u";
      AppendHex(out, cp, 4);
    } else {
      out.append(utf8.substr(0, next.length));
    }
    utf8.remove_prefix(next.length);
  }
  return out;
}

}  // namespace quorvane
