// The settings-file text rules (POSIX profile implementation): reading any
// text must not crash; a write the rules accept must read back as written,
// must be stable when repeated, and must leave every other key's value alone.
//
// Input: bytes 0..3 are the lengths (mod 32) of a section, a key, a value
// and a second key, which follow in that order; the rest is the file text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/profile.hpp"

#include "check.hpp"

namespace {

using quorvane::profile_detail::FindValue;
using quorvane::profile_detail::WithValue;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view UpToNul(std::string_view s) {
  return s.substr(0, s.find('\0'));
}

bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// What a read gives for a stored value: blanks trimmed, one pair of
// matching quotes removed.
std::string AsRead(std::string_view value) {
  value = Trim(value);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

// The argument rules of WriteProfileString.
bool Writable(std::string_view section, std::string_view key, std::string_view value) {
  auto line_break = [](std::string_view s) { return s.find_first_of("\r\n") != s.npos; };
  if (section.empty() || key.empty()) return false;
  if (line_break(section) || line_break(key) || line_break(value)) return false;
  if (section.find(']') != section.npos) return false;
  return key.front() != '[' && key.front() != ';' && key.find('=') == key.npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::size_t lengths[4];
  for (int i = 0; i < 4; ++i) lengths[i] = data[i] % 32;
  std::string_view rest(reinterpret_cast<const char*>(data) + 4, size - 4);
  std::string_view parts[4];
  for (int i = 0; i < 4; ++i) {
    const std::size_t n = lengths[i] < rest.size() ? lengths[i] : rest.size();
    parts[i] = rest.substr(0, n);
    rest.remove_prefix(n);
  }
  const std::string text(rest);
  // Prepared as WriteProfileString prepares them.
  const std::string_view section = Trim(UpToNul(parts[0]));
  const std::string_view key = Trim(UpToNul(parts[1]));
  const std::string_view value = UpToNul(parts[2]);
  const std::string_view other_key = Trim(UpToNul(parts[3]));

  // Reading any text with any names must not crash.
  const std::optional<std::string> other_before = FindValue(text, section, other_key);
  if (!Writable(section, key, value)) return 0;

  const std::string written = WithValue(text, section, key, value);
  const std::optional<std::string> after = FindValue(written, section, key);
  Check(after.has_value() && *after == AsRead(value));
  if (value.empty() || !IsBlank(value.front())) {
    Check(WithValue(written, section, key, value) == written);
  }
  if (!SameNoCase(other_key, key)) Check(FindValue(written, section, other_key) == other_before);
  // A second value under the same key replaces the first.
  const std::string again = WithValue(written, section, key, "x");
  Check(FindValue(again, section, key) == std::optional<std::string>("x"));
  return 0;
}
