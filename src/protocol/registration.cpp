/*
 * Converts the registration exchange's raw fields to and from values: the client's version bytes
 * to a float and a check against the server's version, the mismatch log line, the five-byte
 * capacity reply, and the client name as UTF-8 text.
 */
#include "protocol/registration.hpp"

#include <cstdio>
#include <cstring>
#include <string>

#include "protocol/code_page.hpp"

namespace quorvane::registration {

float VersionFromBytes(const std::uint8_t* bytes) {
  // Built byte by byte so the wire's little-endian order holds on any host; memcpy then takes
  // those bits as a float.
  const std::uint32_t bits =
      static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
      static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

bool IsServerVersion(float version) {
  float server;
  std::memcpy(&server, &kServerVersionBits, sizeof server);
  return version == server;
}

std::string VersionMismatchLine(float client_version) {
  // %f of a huge value can be long (up to ~320 characters); size for it.
  char line[512];
  std::snprintf(line, sizeof line, "ServerVersion: %f != ClientVersion %f", 0.1,
                static_cast<double>(client_version));
  return line;
}

std::array<std::uint8_t, kCapacityLength> MakeCapacityMessage(int user_count) {
  std::array<std::uint8_t, kCapacityLength> message{};
  const std::string digits = std::to_string(user_count);
  // A count of 42 sends '4', '2' and three zeros; 123456 sends "12345".
  const std::size_t n = digits.size() < kCapacityLength ? digits.size() : kCapacityLength;
  std::memcpy(message.data(), digits.data(), n);
  return message;
}

std::string NameText(const Name& name) {
  // Stops at the first zero byte, or after all 21 bytes when there is none.
  std::size_t n = 0;
  while (n < name.size() && name[n] != 0) ++n;
  return Cp1252ToUtf8(std::string_view(reinterpret_cast<const char*>(name.data()), n));
}

}  // namespace quorvane::registration
