#pragma once
// BanList: the addresses the operator keeps out, each a single IPv4 address
// or a CIDR range, until a time or until lifted, with a reason; and its text
// form, one ban per line, that the operator can read and edit by hand:
//
//   # comment
//   203.0.113.7        2026-12-13T18:30:00Z  [Carol] spamming the chat
//   198.51.100.0/24    never                 griefing
//
// The bracketed word after the time is the name of the player the ban was
// made for; lines without it (older files, address bans) read as before.
// A line that is neither a ban nor a comment is kept as written and written
// back by Format, so a rewrite never loses what a person typed. Reasons are
// UTF-8 text as typed (control characters become blanks).
//
// Costs: Parse is O(n log n) in the lines; Match looks up each prefix length
// present in the list (at most 33 binary searches), never scanning the bans.
//
// Pure data and text: no I/O, no clock (times are arguments).
//
// Thread rule: not synchronised; one owner at a time (a const list may be
// read from several threads).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/ipv4_text.hpp"

namespace quorvane {

using BanClock = std::chrono::system_clock;

// A ban's end: whole seconds since 1970-01-01T00:00:00Z. Seconds rather than
// the clock's nanoseconds (which run out in 2262): every time the text form
// can hold (years 0000 to 9999) fits, and so does any ban length added to it.
using BanTime = std::chrono::sys_seconds;
// time as a BanTime (rounded down to the second).
BanTime BanTimeOf(BanClock::time_point time);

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
// Ranges as ParseAddressRange reads them, separated by commas (blanks
// around each allowed); empty text: none. Nothing when any cannot be read.
std::optional<std::vector<AddressRange>> ParseAddressRanges(std::string_view text);

// How a file of address entries speaks of itself: the ban file and the
// allow file share one format and differ only in these words.
struct AddressFileWords {
  std::string_view header;   // the comment lines the file starts with
  std::string_view unread;   // the comment line above the lines not read
  std::string_view file;     // the log's name for the file: "Ban file"
  std::string_view entry;    // one entry: "a ban"
  std::string_view entries;  // several: "bans"
};
// The ban file's words.
extern const AddressFileWords kBanFileWords;

struct Ban {
  AddressRange range;
  std::optional<BanTime> until;  // nothing: until lifted
  std::string reason;
  std::string name = {};  // the banned player's name ("": none known)
};

class BanList {
 public:
  // The bans of a file's text. A line that is not a ban or a comment is kept
  // (unread) and reported to bad_line (line number from 1, the line). Of two
  // lines for one range the later one holds.
  static BanList Parse(std::string_view text,
                       const std::function<void(int, std::string_view)>& bad_line);
  // The file's text: words.header, one ban per line, then the unread
  // lines as they were written. Parse reads it back to the same list.
  std::string Format(const AddressFileWords& words = kBanFileWords) const;

  // The ban that keeps address (host order) out at `now`, or null; the most
  // specific range when several hold.
  const Ban* Match(std::uint32_t address, BanClock::time_point now) const;
  // Adds a ban, replacing one for the same range.
  void Add(Ban ban);
  // Lifts the ban for exactly this range; false when there is none.
  bool Remove(const AddressRange& range);
  // Forgets the bans that have run out; true when any was forgotten.
  bool Expire(BanClock::time_point now);
  // The earliest end of a ban in the list (nothing: none ends).
  std::optional<BanTime> NextEnd() const;

  // The bans, in the order of the text and then of their addition.
  const std::vector<Ban>& bans() const { return bans_; }
  // The lines that were not bans, as written (without the line break).
  const std::vector<std::string>& unread() const { return unread_; }

 private:
  // Sorts index_ and recomputes prefixes_ from bans_.
  void Reindex();
  // The index entry of range, or index_.end().
  std::vector<std::pair<std::uint64_t, std::size_t>>::const_iterator Find(
      const AddressRange& range) const;

  std::vector<Ban> bans_;
  // (prefix << 32 | network, position in bans_), sorted: one entry per ban.
  std::vector<std::pair<std::uint64_t, std::size_t>> index_;
  std::uint64_t prefixes_ = 0;  // bit p set when some ban has prefix length p
  std::vector<std::string> unread_;
};

// "2026-12-13T18:30:00Z" of a time, and back (nothing for anything else).
// Years 0000 to 9999; a leap second (:60) reads as the second after :59.
std::string UtcText(BanTime time);
std::optional<BanTime> ParseUtcText(std::string_view text);

}  // namespace quorvane
