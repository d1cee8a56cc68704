/*
 * Turns dotted-quad IPv4 text into a host-order 32-bit address and back; ParseIPv4 reads one
 * dot-separated octet per pass and shifts each into the low byte.
 */
#include "server/ipv4_text.hpp"

namespace quorvane {

std::optional<std::uint32_t> ParseIPv4(std::string_view text) {
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = text.find('.');
    // The first three parts need a dot after them and the fourth must have none, so "1.2.3" and
    // "1.2.3.4.5" both fail.
    if ((part < 3) == (dot == std::string_view::npos)) return std::nullopt;
    const std::string_view digits = text.substr(0, dot);
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    std::uint32_t octet = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      octet = octet * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (octet > 255) return std::nullopt;
    address = (address << 8) | octet;
    text.remove_prefix(dot == std::string_view::npos ? text.size() : dot + 1);
  }
  return address;
}

std::string AddressText(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

}  // namespace quorvane
