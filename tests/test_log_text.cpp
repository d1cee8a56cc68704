// Client bytes that reach text output: one clean line, no terminal escapes.
#include <gtest/gtest.h>

#include "app/log_text.hpp"
#include "app/numbers.hpp"

namespace quorvane {
namespace {

TEST(EscapeForLog, Cases) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Player7 logged in as User 3", "Player7 logged in as User 3"},
      {"\x1b[2J", "\\x1B[2J"},
      {"x\r\n12:00 Server full.", "x\\x0D\\x0A12:00 Server full."},
      {std::string("a\0b", 3), "a\\x00b"},
      {"back\\slash", "back\\\\slash"},
      {"\x7f", "\\x7F"},
      {"\x80\x81\x9f", "\xE2\x82\xAC\\x81\xC5\xB8"},  // euro, undefined, Y diaeresis
      {"\xe4\xfc\xff", "\xC3\xA4\xC3\xBC\xC3\xBF"},   // Latin-1 letters
      {"\xa0\xbf", "\xC2\xA0\xC2\xBF"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeForLog(c.in), c.out) << c.in;
  // Every byte value: never a control character in the output.
  for (int b = 0; b < 256; ++b) {
    const std::string out = EscapeForLog(std::string(1, static_cast<char>(b)));
    for (unsigned char ch : out) {
      EXPECT_FALSE(ch < 0x20 || ch == 0x7F) << b;
    }
    // No C1 control characters encoded as UTF-8 (U+0080..U+009F: C2 80..C2 9F).
    EXPECT_EQ(out.find("\xC2\x80"), std::string::npos);
    if (out.size() >= 2 && static_cast<unsigned char>(out[0]) == 0xC2) {
      EXPECT_GE(static_cast<unsigned char>(out[1]), 0xA0) << b;
    }
  }
}

// The same table behind both: where the log keeps a byte as a character,
// the UTF-8 text has that very character; elsewhere the UTF-8 text keeps
// the control character itself.
TEST(Cp1252ToUtf8, AgreesWithTheLogEscaping) {
  for (int b = 0; b < 256; ++b) {
    const std::string in(1, static_cast<char>(b));
    const std::string escaped = EscapeForLog(in);
    const std::string utf8 = Cp1252ToUtf8(in);
    if (b == '\\') {
      EXPECT_EQ(utf8, "\\");
    } else if (escaped.rfind("\\x", 0) == 0) {
      // C0, DEL and the undefined bytes become U+0000..U+009F of the same value.
      const std::string expected =
          b < 0x80 ? in : std::string{static_cast<char>(0xC2), static_cast<char>(b)};
      EXPECT_EQ(utf8, expected) << b;
    } else {
      EXPECT_EQ(utf8, escaped) << b;
    }
  }
  EXPECT_EQ(Cp1252ToUtf8("M\xfcller \x80 \x99"), "M\xC3\xBCller \xE2\x82\xAC \xE2\x84\xA2");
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
