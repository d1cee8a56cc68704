// Registration helpers and log text: whatever bytes a client sends as its
// version or name, the helpers give the documented answer, and the text
// that reaches the log is one clean line of valid UTF-8.
//
// Input: bytes 0..3 the version, 4..7 a user count, 8..28 the name; the
// whole input is also escaped as log text and sent as server text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "app/log_text.hpp"
#include "protocol/code_page.hpp"
#include "protocol/registration.hpp"
#include "protocol/wire.hpp"

#include "check.hpp"

namespace {

namespace reg = quorvane::registration;
namespace wire = quorvane::wire;

// True for well-formed UTF-8 with no control character (C0, DEL, C1).
bool CleanUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = 0;
    std::size_t n = 0;
    if (b < 0x80) {
      cp = b;
      n = 1;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1Fu;
      n = 2;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0Fu;
      n = 3;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07u;
      n = 4;
    } else {
      return false;
    }
    if (i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3Fu);
    }
    const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < smallest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint8_t in[4 + 4 + reg::kNameLength] = {};
  std::memcpy(in, data, size < sizeof in ? size : sizeof in);

  // Version: exactly 0.1f is accepted; the mismatch line prints the value.
  const float version = reg::VersionFromBytes(in);
  std::uint32_t bits = 0;
  std::memcpy(&bits, in, 4);
  Check(reg::IsServerVersion(version) == (bits == reg::kServerVersionBits));
  const std::string line = reg::VersionMismatchLine(version);
  char expected[512];
  const int n =
      std::snprintf(expected, sizeof expected, "ServerVersion: 0.100000 != ClientVersion %f",
                    static_cast<double>(version));
  Check(n > 0 && static_cast<std::size_t>(n) < sizeof expected && line == expected);
  Check(CleanUtf8(quorvane::EscapeForLog(line)));

  // Capacity: the count's decimal digits, cut to five, zero padded.
  std::int32_t count = 0;
  std::memcpy(&count, in + 4, 4);
  const auto capacity = reg::MakeCapacityMessage(count);
  const std::string digits = std::to_string(count);
  for (std::size_t i = 0; i < reg::kCapacityLength; ++i) {
    Check(capacity[i] == (i < digits.size() ? static_cast<std::uint8_t>(digits[i]) : 0));
  }

  // Name: the bytes before the first zero, all 21 without one, as UTF-8;
  // the clients' code page gets the very bytes back.
  reg::Name name{};
  std::memcpy(name.data(), in + 8, reg::kNameLength);
  const std::string text = reg::NameText(name);
  std::size_t zero = 0;
  while (zero < name.size() && name[zero] != 0) ++zero;
  const std::string back = quorvane::Utf8ToCp1252(text);
  Check(back.size() == zero && std::memcmp(back.data(), name.data(), zero) == 0);
  const std::string logged = quorvane::EscapeForLog(text + " logged in as User 1");
  Check(CleanUtf8(logged));
  Check(logged.find('\n') == std::string::npos);

  // Any bytes at all: the escaped text is clean, and plain printable ASCII
  // other than the backslash passes unchanged.
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::string escaped = quorvane::EscapeForLog(all);
  Check(CleanUtf8(escaped));
  bool plain = true;
  for (const char c : all) plain = plain && c >= 0x20 && c < 0x7F && c != '\\';
  if (plain) Check(escaped == all);

  // Server text: kind 24 from slot 0, the text cut to 63 bytes, then zeros.
  const auto message = wire::MakeServerText(reinterpret_cast<const char*>(data), size);
  Check(message[0] == 0 && message[1] == wire::kKindText);
  const std::size_t kept = size < wire::kTextLength - 3 ? size : wire::kTextLength - 3;
  Check(kept == 0 || std::memcmp(message.data() + 2, data, kept) == 0);
  for (std::size_t i = 2 + kept; i < message.size(); ++i) Check(message[i] == 0);
  return 0;
}
