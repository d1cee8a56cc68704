// Where players can reach the server: the line after the start line, and
// this machine's own addresses it is built from.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/interfaces.hpp"
#include "server/reach_line.hpp"

namespace quorvane::test {
namespace {

// Packs four octets into one 32-bit value with the first octet highest, so Ip(192, 168, 1, 20) is
// 0xC0A80114; it is constexpr so tables can use it.
constexpr std::uint32_t Ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

TEST(ReachLine, NamesTheAddressesPlayersCanUse) {
  using platform::LocalAddress;
  // The second member marks loopback; the 127/8 case below shows that the address range alone also
  // counts as loopback.
  const LocalAddress lan{Ip(192, 168, 1, 20), false};
  const LocalAddress vpn{Ip(10, 0, 0, 5), false};
  const LocalAddress lo{Ip(127, 0, 0, 1), true};
  std::vector<LocalAddress> many;
  // Two more addresses than are shown, so the line must end with "and 2 more" instead of listing
  // them all.
  for (std::uint32_t i = 1; i <= kReachAddressesShown + 2; ++i)
    many.push_back({Ip(10, 1, 0, i), false});
  std::string many_text;
  // Only the first kReachAddressesShown addresses go into the expected text, joined by ", " and
  // each given port 7.
  for (std::uint32_t i = 1; i <= kReachAddressesShown; ++i) {
    many_text += (i > 1 ? ", 10.1.0." : "10.1.0.") + std::to_string(i) + ":7";
  }
  // A bound of 0 means the server listens on every address; otherwise the line names only that
  // bound address, whatever the local list holds.
  const struct Case {
    const char* name;
    std::uint32_t bound;
    std::vector<LocalAddress> local;
    std::string line;
  } cases[] = {
      {"all addresses, loopback listed first by the system",
       0,
       {lo, lan, vpn},
       "Players can reach this server at 192.168.1.20:1500, 10.0.0.5:1500 (and 127.0.0.1:1500 on "
       "this machine)."},
      {"all addresses, 127/8 without the loopback flag",
       0,
       {{Ip(127, 0, 1, 1), false}, lan},
       "Players can reach this server at 192.168.1.20:1500 (and 127.0.1.1:1500 on this machine)."},
      {"all addresses, no loopback",
       0,
       {lan},
       "Players can reach this server at 192.168.1.20:1500."},
      {"all addresses, loopback only",
       0,
       {lo},
       "Players can reach this server at 127.0.0.1:1500 (on this machine only)."},
      {"all addresses, none could be read",
       0,
       {},
       "Players can reach this server on port 1500 at any address of this machine."},
      {"a specific address",
       Ip(192, 168, 1, 20),
       {lan, vpn, lo},
       "Players can reach this server at 192.168.1.20:1500."},
      {"a loopback address",
       Ip(127, 0, 0, 1),
       {lan, lo},
       "Players can reach this server at 127.0.0.1:1500 (on this machine only)."},
  };
  // Every case uses port 1500, and the case name is printed when a line differs.
  for (const Case& c : cases) {
    EXPECT_EQ(ReachLine(c.bound, 1500, c.local), c.line) << c.name;
  }
  // Uses port 7 so the text built above matches the overflow line.
  EXPECT_EQ(ReachLine(0, 7, many),
            "Players can reach this server at " + many_text + " and 2 more.");
}

// The machine's own addresses include loopback: a system list that dropped
// it, or an unreadable one, would show here.
TEST(ReachLine, LocalAddressesIncludeLoopbackOnce) {
  // Reads this machine's real interfaces, so the test fails if loopback is missing or appears
  // twice.
  const auto local = platform::LocalIPv4Addresses();
  const auto loopback = std::count_if(local.begin(), local.end(), [](const auto& entry) {
    return entry.address == Ip(127, 0, 0, 1);
  });
  EXPECT_EQ(loopback, 1);
}

}  // namespace
}  // namespace quorvane::test
