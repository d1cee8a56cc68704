#pragma once
// BanList: the addresses the operator keeps out, each a single IPv4 address
// or a CIDR range, until a time or until lifted, with a reason; and its text
// form, one ban per line, that the operator can read and edit by hand:
//
//   # comment
//   203.0.113.7        2026-12-13T18:30:00Z  spamming the chat
//   198.51.100.0/24    never                 griefing
//
// Pure data and text: no I/O, no clock (times are arguments).
//
// Thread rule: not synchronised; one owner at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/ipv4_text.hpp"

namespace quorvane {

using BanClock = std::chrono::system_clock;

// An IPv4 network: the address (host order) and the prefix length 0..32.
struct AddressRange {
  std::uint32_t network = 0;
  int prefix = 32;

  // True when address (host order) lies in the range.
  bool Contains(std::uint32_t address) const;
  // "a.b.c.d" for a single address, "a.b.c.d/n" for a range.
  std::string Text() const;
  bool operator==(const AddressRange&) const = default;
};

// "a.b.c.d" or "a.b.c.d/n" (host bits must be zero), or nothing.
std::optional<AddressRange> ParseAddressRange(std::string_view text);

struct Ban {
  AddressRange range;
  std::optional<BanClock::time_point> until;  // nothing: until lifted
  std::string reason;
};

class BanList {
 public:
  // The bans of a file's text. A line that is not a ban or a comment is
  // skipped and reported to bad_line (line number from 1, the line).
  static BanList Parse(std::string_view text,
                       const std::function<void(int, std::string_view)>& bad_line);
  // The file's text: a header comment, then one ban per line.
  std::string Format() const;

  // The ban that keeps address (host order) out at `now`, or null.
  const Ban* Match(std::uint32_t address, BanClock::time_point now) const;
  // Adds a ban, replacing one for the same range.
  void Add(Ban ban);
  // Lifts the ban for exactly this range; false when there is none.
  bool Remove(const AddressRange& range);
  // Forgets the bans that have run out; true when any was forgotten.
  bool Expire(BanClock::time_point now);

  const std::vector<Ban>& bans() const { return bans_; }

 private:
  std::vector<Ban> bans_;
};

// "2026-12-13T18:30:00Z" of a time, and back (nothing for anything else).
std::string UtcText(BanClock::time_point time);
std::optional<BanClock::time_point> ParseUtcText(std::string_view text);

}  // namespace quorvane
