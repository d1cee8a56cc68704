// Text that reaches output: one clean line, no terminal escapes; and the
// clients' code page at its border.
#include <gtest/gtest.h>

#include "app/log_text.hpp"
#include "app/numbers.hpp"
#include "protocol/code_page.hpp"

namespace quorvane {
namespace {

// Event text is UTF-8: printable characters pass as typed; what could
// break, forge or reorder a line is written visibly instead.
TEST(EscapeForLog, Cases) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Player7 logged in as User 3", "Player7 logged in as User 3"},
      {"Caf\xC3\xA9 \xE2\x80\x93 griefing \xE2\x82\xAC",
       "Caf\xC3\xA9 \xE2\x80\x93 griefing \xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80 \xE6\x97\xA5",
       "\xF0\x9F\x98\x80 \xE6\x97\xA5"},  // four- and three-byte forms
      {"\x1b[2J", "\\x1B[2J"},
      {"x\r\n12:00 Server full.", "x\\x0D\\x0A12:00 Server full."},
      {std::string("a\0b", 3), "a\\x00b"},
      {"back\\slash", "back\\\\slash"},
      {"\x7f", "\\x7F"},
      {"\xC2\x85\xC2\x9B", "\\x85\\x9B"},  // C1 controls (next line, CSI)
      {"a\xE2\x80\xAE"
       "b\xE2\x80\xA8",
       "a\\u202Eb\\u2028"},  // right-to-left override, line separator
      // Bytes that are not UTF-8 (a client's Windows-1252 byte that was
      // never converted, a cut sequence, an overlong form, a surrogate):
      // each byte visibly.
      {"Jos\xE9", "Jos\\xE9"},
      {"\xE2\x82", "\\xE2\\x82"},
      {"\xC0\xAF", "\\xC0\\xAF"},
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeForLog(c.in), c.out) << c.in;
  // Every byte value, alone and after a lead byte: never a control
  // character, always valid UTF-8.
  for (int b = 0; b < 256; ++b) {
    for (const std::string& in : {std::string(1, static_cast<char>(b)),
                                  std::string{static_cast<char>(0xC2), static_cast<char>(b)}}) {
      const std::string out = EscapeForLog(in);
      for (unsigned char ch : out) EXPECT_FALSE(ch < 0x20 || ch == 0x7F) << b;
      EXPECT_EQ(EscapeForLog(out), [&] {
        std::string doubled;  // valid UTF-8 without controls: only backslashes change
        for (const char ch : out) doubled += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
        return doubled;
      }()) << b;
    }
  }
}

// The clients' code page at the border: names in, server text out.
TEST(CodePage, Cp1252AndUtf8BothWays) {
  struct Case {
    std::string cp1252, utf8;
  } cases[] = {
      {"M\xfcller \x80 \x99", "M\xC3\xBCller \xE2\x82\xAC \xE2\x84\xA2"},
      {"Jos\xE9 \x96 \x80", "Jos\xC3\xA9 \xE2\x80\x93 \xE2\x82\xAC"},  // e acute, en dash, euro
      {"\x81\x8d\x8f\x90\x9d", "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},  // undefined: C1
      {"\xa0\xe4\xff", "\xC2\xA0\xC3\xA4\xC3\xBF"},
      {std::string("a\0\x1b", 3), std::string("a\0\x1b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Cp1252ToUtf8(c.cp1252), c.utf8) << c.cp1252;
    EXPECT_EQ(Utf8ToCp1252(c.utf8), c.cp1252) << c.utf8;
  }
  // Every byte survives the round trip.
  for (int b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    EXPECT_EQ(Utf8ToCp1252(Cp1252ToUtf8(byte)), byte) << b;
  }
  // What the code page lacks, and what is not UTF-8, becomes '?'.
  EXPECT_EQ(Utf8ToCp1252("\xE6\x97\xA5 \xF0\x9F\x98\x80 \xE9"), "? ? ?");
}

TEST(Numbers, LenientConversion) {
  struct Case {
    const char* text;
    int value;
  } cases[] = {
      {"1500", 1500},
      {"  42", 42},
      {"\t-7x", -7},
      {"+8", 8},
      {"", 0},
      {"abc", 0},
      {"12ab", 12},
      {" - 5", 0},
      {"0099", 99},
      {"4294967296", 2147483647},
      {"-99999999999", -2147483647 - 1},
  };
  for (const auto& c : cases) EXPECT_EQ(LenientToInt(c.text), c.value) << c.text;
  EXPECT_EQ(ParseInteger("65535", 0, 65535), 65535);
  EXPECT_FALSE(ParseInteger("65536", 0, 65535));
  EXPECT_FALSE(ParseInteger("12a", 0, 65535));
  EXPECT_FALSE(ParseInteger("", 0, 65535));
}

}  // namespace
}  // namespace quorvane
