/*
 * Keeps the server's list of banned IPv4 ranges, read from and written back to a text file with
 * one ban per line. Parse reads each line into a Ban, keeps the lines it cannot read so that
 * Format writes them back unchanged, and keeps only the last line for any one range. An index of
 * (prefix-and-network key, position) pairs sorted by key, plus a bitmask of the prefix lengths in
 * use, lets Match test an address against one range per prefix length in use, most specific first.
 * Add, Remove and Expire keep bans_ and the positions held in index_ in step.
 */
#include "server/ban_list.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace quorvane {

const AddressFileWords kBanFileWords{
    "# Banned addresses, one per line: ADDRESS[/BITS]  UNTIL (UTC, or never)  [PLAYER]  REASON\n"
    "# Lines starting with # are comments. The server rereads this file when it changes.\n",
    "# Lines the server cannot read as bans, kept as written (correct or delete them):\n",
    "Ban file", "a ban", "bans"};

namespace {

std::uint32_t PrefixMask(int prefix) {
  // Prefix 0 is its own case because shifting a 32-bit value by 32 is undefined; prefix 24 gives
  // 0xFFFFFF00.
  return prefix == 0 ? 0u : ~std::uint32_t{0} << (32 - prefix);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The next blank-separated word of s (s moves past it).
std::string_view NextWord(std::string_view& s) {
  s = Trim(s);
  std::size_t end = 0;
  while (end < s.size() && s[end] != ' ' && s[end] != '\t') ++end;
  const std::string_view word = s.substr(0, end);
  s.remove_prefix(end);
  return word;
}

// A decimal number in [0, max] that is the whole of text.
std::optional<int> Number(std::string_view text, int max) {
  // Text longer than three characters is refused before conversion, so "032" passes but "0032"
  // does not.
  if (text.empty() || text.size() > 3) return std::nullopt;
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > max) {
    return std::nullopt;
  }
  return value;
}

// text with each control character (which would break the one-line form)
// made a blank; other bytes, UTF-8 included, as they are.
std::string SingleLine(std::string_view text) {
  std::string line(text);
  std::replace_if(
      line.begin(), line.end(),
      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }, ' ');
  return line;
}

// Key of a range in the index: prefix above network, so that one prefix
// length's ranges sort together.
std::uint64_t Key(const AddressRange& range) {
  return std::uint64_t{static_cast<std::uint32_t>(range.prefix)} << 32 | range.network;
}

// The last time the text form can show.
constexpr BanTime kLatest = std::chrono::sys_days{std::chrono::year{9999} / 12 / 31} +
                            std::chrono::hours{23} + std::chrono::minutes{59} +
                            std::chrono::seconds{59};

}  // namespace

bool AddressRange::Contains(std::uint32_t address) const {
  const std::uint32_t mask = PrefixMask(prefix);
  return (address & mask) == (network & mask);
}

std::string AddressRange::Text() const {
  std::string text = AddressText(network);
  if (prefix != 32) text += "/" + std::to_string(prefix);
  return text;
}

std::optional<AddressRange> ParseAddressRange(std::string_view text) {
  AddressRange range;
  const std::size_t slash = text.find('/');
  if (slash != std::string_view::npos) {
    const auto prefix = Number(text.substr(slash + 1), 32);
    if (!prefix) return std::nullopt;
    range.prefix = *prefix;
  }
  // Without a slash, substr(0, npos) is the whole text and the range keeps its default prefix.
  const auto value = ParseIPv4(text.substr(0, slash));
  if (!value) return std::nullopt;
  if ((*value & ~PrefixMask(range.prefix)) != 0) return std::nullopt;  // host bits set
  range.network = *value;
  return range;
}

std::optional<std::vector<AddressRange>> ParseAddressRanges(std::string_view text) {
  std::vector<AddressRange> ranges;
  auto trimmed = [](std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    return t;
  };
  // Empty or blank text gives an empty list; one unreadable item refuses the whole text, including
  // an empty item between commas or after a trailing comma.
  if (trimmed(text).empty()) return ranges;
  for (;;) {
    const std::size_t comma = text.find(',');
    const auto range = ParseAddressRange(trimmed(text.substr(0, comma)));
    if (!range) return std::nullopt;
    ranges.push_back(*range);
    if (comma == std::string_view::npos) return ranges;
    text.remove_prefix(comma + 1);
  }
}

BanTime BanTimeOf(BanClock::time_point time) {
  return std::chrono::floor<std::chrono::seconds>(time);
}

std::string UtcText(BanTime time) {
  using namespace std::chrono;
  // Flooring to days also rounds times before the epoch down, so the time of day is never
  // negative.
  const sys_days midnight = floor<days>(time);
  const year_month_day date{midnight};
  const hh_mm_ss<seconds> clock{time - midnight};
  char text[80];  // room for any int fields, though real ones take 20
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

std::optional<BanTime> ParseUtcText(std::string_view text) {
  // Exactly YYYY-MM-DDTHH:MM:SSZ.
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  const auto field = [&](std::size_t at, std::size_t n, int max) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    if (value > max) return std::nullopt;
    return value;
  };
  const auto y = field(0, 4, 9999), mo = field(5, 2, 12), d = field(8, 2, 31);
  // Seconds up to 60 are let through; 60 counts into the next minute.
  const auto h = field(11, 2, 23), mi = field(14, 2, 59), s = field(17, 2, 60);
  if (!y || !mo || !d || !h || !mi || !s || *mo == 0 || *d == 0) return std::nullopt;
  using namespace std::chrono;
  // A day past the month's end counts on into the next month (as the
  // calendar's conversion defines it for such dates).
  const sys_days date{year{*y} / month{static_cast<unsigned>(*mo)} /
                      day{static_cast<unsigned>(*d)}};
  const BanTime time = date + hours{*h} + minutes{*mi} + seconds{*s};
  // Capped so that Format can always write the time back with a four-digit year;
  // 9999-12-31T23:59:60Z becomes 23:59:59.
  return std::min(time, kLatest);
}

BanList BanList::Parse(std::string_view text,
                       const std::function<void(int, std::string_view)>& bad_line) {
  BanList list;
  int number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without '\n' is taken whole; number counts every line from 1, comments and
    // blanks included.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view rest = Trim(line);
    if (rest.empty() || rest.front() == '#') continue;
    const auto range = ParseAddressRange(NextWord(rest));
    const std::string_view until_text = NextWord(rest);
    std::optional<BanTime> until;
    bool good = range.has_value();
    // "never" leaves until empty, meaning a ban with no end; a missing second word is empty text,
    // which ParseUtcText refuses.
    if (until_text != "never") {
      until = ParseUtcText(until_text);
      good = good && until.has_value();
    }
    if (!good) {
      // The callback sees the line without its CR; unread_ keeps it so that Format writes it back
      // under words.unread.
      bad_line(number, line);
      list.unread_.emplace_back(line);
      continue;
    }
    rest = Trim(rest);
    std::string name;
    // A name needs both brackets; a '[' with no ']' leaves all of the rest as the reason.
    if (const std::size_t close = rest.find(']');
        !rest.empty() && rest.front() == '[' && close != std::string_view::npos) {
      name = SingleLine(rest.substr(1, close - 1));
      rest = Trim(rest.substr(close + 1));
    }
    list.bans_.push_back({*range, until, SingleLine(rest), std::move(name)});
  }
  // Of two lines for one range the later holds: sorted by key and then by
  // position, the last of each run of equal keys is kept.
  list.Reindex();
  const auto& index = list.index_;
  std::vector<bool> keep(list.bans_.size(), true);
  bool dropped = false;
  for (std::size_t i = 0; i + 1 < index.size(); ++i) {
    if (index[i].first == index[i + 1].first) {
      keep[index[i].second] = false;
      dropped = true;
    }
  }
  if (dropped) {
    // Compacts in order, so kept bans stay in file order; the index must then be rebuilt because
    // positions have moved.
    std::size_t out = 0;
    for (std::size_t i = 0; i < list.bans_.size(); ++i) {
      if (keep[i]) list.bans_[out++] = std::move(list.bans_[i]);
    }
    list.bans_.resize(out);
    list.Reindex();
  }
  return list;
}

std::string BanList::Format(const AddressFileWords& words) const {
  std::string text(words.header);
  text.reserve(words.header.size() + bans_.size() * 48);
  for (const Ban& ban : bans_) {
    text += ban.range.Text();
    text += ' ';
    text += ban.until ? UtcText(*ban.until) : "never";
    // The player's name in brackets; empty brackets keep a reason that
    // starts with '[' from being read back as a name.
    if (!ban.name.empty() || (!ban.reason.empty() && ban.reason.front() == '[')) {
      std::string name = SingleLine(ban.name);
      // A ']' in a name would close the brackets early, so it is written as ')'.
      std::replace(name.begin(), name.end(), ']', ')');
      text += " [" + name + "]";
    }
    if (!ban.reason.empty()) {
      text += ' ';
      text += ban.reason;
    }
    text += '\n';
  }
  if (!unread_.empty()) text += words.unread;
  for (const std::string& line : unread_) {
    text += line;
    text += '\n';
  }
  return text;
}

void BanList::Reindex() {
  index_.clear();
  index_.reserve(bans_.size());
  prefixes_ = 0;
  for (std::size_t i = 0; i < bans_.size(); ++i) {
    index_.emplace_back(Key(bans_[i].range), i);
    // Prefix lengths 0..32 need 33 bits, hence the 64-bit mask.
    prefixes_ |= std::uint64_t{1} << bans_[i].range.prefix;
  }
  std::sort(index_.begin(), index_.end());
}

std::vector<std::pair<std::uint64_t, std::size_t>>::const_iterator BanList::Find(
    const AddressRange& range) const {
  const std::uint64_t key = Key(range);
  // (key, 0) sorts before every entry with that key, so lower_bound lands on the first one; Parse
  // and Add leave at most one entry per key.
  const auto at =
      std::lower_bound(index_.begin(), index_.end(), std::make_pair(key, std::size_t{0}));
  return at != index_.end() && at->first == key ? at : index_.end();
}

const Ban* BanList::Match(std::uint32_t address, BanClock::time_point now) const {
  const BanTime at = BanTimeOf(now);
  // Longest prefix first, so the most specific range is tried first; if that ban has ended, a
  // wider ban that is still running can match.
  for (int prefix = 32; prefix >= 0; --prefix) {
    if ((prefixes_ >> prefix & 1) == 0) continue;
    const auto found = Find({address & PrefixMask(prefix), prefix});
    if (found == index_.end()) continue;
    const Ban& ban = bans_[found->second];
    // A ban ends at its until second: from that second on it no longer matches, in line with
    // Expire's <=.
    if (!ban.until || *ban.until > at) return &ban;
  }
  return nullptr;
}

void BanList::Add(Ban ban) {
  // Only the reason is made single-line here; a ban already held for the range is replaced in
  // place, keeping its position and index entry.
  ban.reason = SingleLine(ban.reason);
  const auto found = Find(ban.range);
  if (found != index_.end()) {
    bans_[found->second] = std::move(ban);
    return;
  }
  const std::uint64_t key = Key(ban.range);
  prefixes_ |= std::uint64_t{1} << ban.range.prefix;
  // upper_bound with the new position keeps the index sorted by key and then by position.
  index_.insert(std::upper_bound(index_.begin(), index_.end(), std::make_pair(key, bans_.size())),
                {key, bans_.size()});
  bans_.push_back(std::move(ban));
}

bool BanList::Remove(const AddressRange& range) {
  const auto found = Find(range);
  if (found == index_.end()) return false;
  const std::size_t position = found->second;
  bans_.erase(bans_.begin() + static_cast<std::ptrdiff_t>(position));
  index_.erase(found);
  // Positions after the erased ban move down by one; the keys are unchanged, so the index stays
  // sorted.
  for (auto& entry : index_) {
    if (entry.second > position) --entry.second;
  }
  return true;
}

bool BanList::Expire(BanClock::time_point now) {
  const BanTime at = BanTimeOf(now);
  // Returns whether any ban was removed; bans without an end are never removed.
  if (std::erase_if(bans_, [at](const Ban& b) { return b.until && *b.until <= at; }) == 0) {
    return false;
  }
  Reindex();
  return true;
}

std::optional<BanTime> BanList::NextEnd() const {
  // The earliest end among bans that have one; nothing when none does.
  std::optional<BanTime> next;
  for (const Ban& ban : bans_) {
    if (ban.until && (!next || *ban.until < *next)) next = ban.until;
  }
  return next;
}

}  // namespace quorvane
