// Date text on POSIX systems: strftime with the LC_TIME locale's date format
// (%x, the locale's D_FMT) and time format (%X, its T_FMT).

#include "platform/date_text.hpp"

#include <clocale>
#include <cstddef>
#include <ctime>
#include <limits>
#include <mutex>
#include <type_traits>
#include <vector>

namespace quorvane {
namespace {

// strftime output, or "" when it fails. A zero return means either "does
// not fit" or "empty output"; the buffer grows a few times before giving up,
// and an empty result counts as a failure as well (no locale has an empty
// date format).
std::string FormatTime(const char* format, const std::tm& t) {
  for (std::size_t size = 128; size <= 8192; size *= 4) {
    std::vector<char> buffer(size);
    const std::size_t n = std::strftime(buffer.data(), buffer.size(), format, &t);
    if (n > 0) return std::string(buffer.data(), n);
  }
  return {};
}

// Local calendar time of an instant; false when it cannot be converted.
bool LocalTimeOf(std::int64_t seconds_since_1970, std::tm* local) {
  if constexpr (sizeof(std::time_t) < sizeof(std::int64_t)) {
    if (seconds_since_1970 < std::numeric_limits<std::time_t>::min() ||
        seconds_since_1970 > std::numeric_limits<std::time_t>::max()) {
      return false;
    }
  }
  const auto when = static_cast<std::time_t>(seconds_since_1970);
  return localtime_r(&when, local) != nullptr;
}

}  // namespace

void InitLocaleForTimeText() {
  static std::once_flag once;
  std::call_once(once, [] { std::setlocale(LC_TIME, ""); });
}

std::string DateTextFromLocal(const std::tm& local) {
  using namespace date_text_detail;
  if (!IsValidLocal(local)) return kInvalidDateTimeText;

  // Locale formats may name the weekday or day of the year; derive them from
  // the date instead of trusting fields the caller may not have filled.
  std::tm t = local;
  const std::int64_t year = std::int64_t{t.tm_year} + 1900;
  const std::int64_t days = DaysFromCivil(year, t.tm_mon + 1, t.tm_mday);
  // 1970-01-01 was a Thursday (4).
  t.tm_wday = static_cast<int>(((days % 7) + 11) % 7);
  t.tm_yday = static_cast<int>(days - DaysFromCivil(year, 1, 1));

  const bool midnight = t.tm_hour == 0 && t.tm_min == 0 && t.tm_sec == 0;
  const std::string text = FormatTime(midnight ? "%x" : "%x %X", t);
  return text.empty() ? std::string(kInvalidDateTimeText) : text;
}

std::string EventTimeText(std::int64_t seconds_since_1970) {
  std::tm local{};
  if (!LocalTimeOf(seconds_since_1970, &local)) return kInvalidDateTimeText;
  return DateTextFromLocal(local);
}

std::string IsoTimeText(std::int64_t seconds_since_1970) {
  std::tm local{};
  if (!LocalTimeOf(seconds_since_1970, &local)) return kInvalidIsoTimeText;
  return IsoTimeTextFromLocal(local, seconds_since_1970);
}

std::string EventTimeTextNow() {
  return EventTimeText(static_cast<std::int64_t>(std::time(nullptr)));
}

}  // namespace quorvane
