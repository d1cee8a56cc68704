#include "server/ban_list.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>

namespace quorvane {

namespace {

std::uint32_t PrefixMask(int prefix) {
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
  if (text.empty() || text.size() > 3) return std::nullopt;
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > max) {
    return std::nullopt;
  }
  return value;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long DaysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<long long>(era) * 146097 + doe - 719468;
}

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
  const auto value = ParseIPv4(text.substr(0, slash));
  if (!value) return std::nullopt;
  if ((*value & ~PrefixMask(range.prefix)) != 0) return std::nullopt;  // host bits set
  range.network = *value;
  return range;
}

std::string UtcText(BanClock::time_point time) {
  const std::time_t t = BanClock::to_time_t(time);
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &t);
#else
  gmtime_r(&t, &utc);
#endif
  char text[80];  // room for any int fields, though real ones take 20
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

std::optional<BanClock::time_point> ParseUtcText(std::string_view text) {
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
  const auto h = field(11, 2, 23), mi = field(14, 2, 59), s = field(17, 2, 60);
  if (!y || !mo || !d || !h || !mi || !s || *mo == 0 || *d == 0) return std::nullopt;
  const long long seconds = DaysFromCivil(*y, *mo, *d) * 86400LL + *h * 3600LL + *mi * 60LL + *s;
  return BanClock::time_point(std::chrono::seconds(seconds));
}

BanList BanList::Parse(std::string_view text,
                       const std::function<void(int, std::string_view)>& bad_line) {
  BanList list;
  int number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    std::string_view rest = Trim(line);
    if (rest.empty() || rest.front() == '#') continue;
    const auto range = ParseAddressRange(NextWord(rest));
    const std::string_view until_text = NextWord(rest);
    std::optional<BanClock::time_point> until;
    bool good = range.has_value();
    if (until_text != "never") {
      until = ParseUtcText(until_text);
      good = good && until.has_value();
    }
    if (!good) {
      bad_line(number, line);
      continue;
    }
    list.Add({*range, until, std::string(Trim(rest))});
  }
  return list;
}

std::string BanList::Format() const {
  std::string text =
      "# Banned addresses, one per line: ADDRESS[/BITS]  UNTIL (UTC, or never)  REASON\n"
      "# Lines starting with # are comments. The server rereads this file when it changes.\n";
  for (const Ban& ban : bans_) {
    text += ban.range.Text() + " " + (ban.until ? UtcText(*ban.until) : "never");
    if (!ban.reason.empty()) text += " " + ban.reason;
    text += "\n";
  }
  return text;
}

const Ban* BanList::Match(std::uint32_t address, BanClock::time_point now) const {
  for (const Ban& ban : bans_) {
    if (ban.range.Contains(address) && (!ban.until || *ban.until > now)) return &ban;
  }
  return nullptr;
}

void BanList::Add(Ban ban) {
  // Control characters would break the one-line form.
  std::replace_if(
      ban.reason.begin(), ban.reason.end(),
      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }, ' ');
  for (Ban& existing : bans_) {
    if (existing.range == ban.range) {
      existing = std::move(ban);
      return;
    }
  }
  bans_.push_back(std::move(ban));
}

bool BanList::Remove(const AddressRange& range) {
  return std::erase_if(bans_, [&](const Ban& b) { return b.range == range; }) > 0;
}

bool BanList::Expire(BanClock::time_point now) {
  return std::erase_if(bans_, [&](const Ban& b) { return b.until && *b.until <= now; }) > 0;
}

}  // namespace quorvane
