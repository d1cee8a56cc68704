/*
 * Checks a chat command prefix and turns an accepted one into the game's Windows-1252 text.
 */
#include "app/chat_settings.hpp"

#include "protocol/code_page.hpp"

namespace quorvane {

// The first rule broken gives the reason; the 8-byte cap counts UTF-8 bytes, so "!!" passes and
// "/kick" is refused for its slash.
std::string PrefixRefusal(const std::string& prefix) {
  if (prefix.empty()) return "is empty";
  if (prefix.front() == '/') return "cannot start with / (the game's own quit request does)";
  if (prefix.find(' ') != std::string::npos) return "cannot hold a blank";
  if (prefix.size() > 8) return "is longer than 8 bytes";
  return "";
}

std::string GamePrefix(const std::string& prefix) {
  return PrefixRefusal(prefix).empty() ? Utf8ToCp1252(prefix) : std::string("!");
}

}  // namespace quorvane
