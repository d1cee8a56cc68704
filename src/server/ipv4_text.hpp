#pragma once
// IPv4 addresses written as text: the one reader every setting, flag, ban
// and listener uses, so an address means the same everywhere and a typo is
// refused everywhere (never read as "any address"). Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// "a.b.c.d": four decimal numbers 0..255 of one to three digits, separated
// by dots, nothing before or after; the address in host order, or nothing.
std::optional<std::uint32_t> ParseIPv4(std::string_view text);
// "a.b.c.d" of an address in host order.
std::string AddressText(std::uint32_t address);

}  // namespace quorvane
