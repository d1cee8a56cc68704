#pragma once
// Date text of the event log's Time column.
//
// Every event-log line shows the local date and time at which it was added:
// the user's short date, a blank and the user's time format; at exactly
// midnight (00:00:00) the date alone; "Invalid DateTime" when any step of the
// conversion fails.
//
// On Windows the text comes from VarBstrFromDate (LOCALE_USER_DEFAULT, no
// flags), converted from UTF-16 to UTF-8. On POSIX systems it
// comes from strftime with the LC_TIME locale's date format (%x, D_FMT) and
// time format (%X, T_FMT).
//
// Thread rule: every function may be called from any thread; none keeps
// shared mutable state. The text depends on the process locale, and
// setlocale is not thread-safe: call InitLocaleForTimeText (or setlocale)
// before other threads start and never while they run.

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace quorvane {

// Text shown when the time cannot be converted.
inline constexpr const char* kInvalidDateTimeText = "Invalid DateTime";

// POSIX: setlocale(LC_TIME, "") on its first call, so the date text follows
// the user's LC_ALL / LC_TIME / LANG; later calls do nothing. Windows: does
// nothing (VarBstrFromDate reads the user's settings itself). Call once at
// start-up, before any other thread starts.
void InitLocaleForTimeText();

// OLE Automation date of a calendar time: days since 1899-12-30 00:00 with
// the time of day as the fraction. Dates before 1899-12-30 keep the OLE
// encoding: the integer part counts days backwards and the fraction is still
// the time of day added in magnitude, so 1899-12-29 06:00 is -1.25 (not
// -0.75). Reads tm_year, tm_mon, tm_mday, tm_hour, tm_min and tm_sec only;
// a leap second (tm_sec 60) counts as second 59. Sets *ok to false and
// returns 0.0 when the year is outside 100..9999 or a field is out of range
// (no normalisation, unlike mktime). ok may be null. Pure; defined below.
inline double OleDateFromLocal(const std::tm& local, bool* ok);

// Text of a broken-down local time in the user's formats, or
// "Invalid DateTime" when the fields are invalid (as for OleDateFromLocal)
// or the platform conversion fails. tm_wday and tm_yday are ignored.
std::string DateTextFromLocal(const std::tm& local);

// Text of an instant given as seconds since 1970-01-01 00:00 UTC, in local
// time (localtime_r / _localtime64_s), or "Invalid DateTime".
std::string EventTimeText(std::int64_t seconds_since_1970);

// EventTimeText of the current time.
std::string EventTimeTextNow();

// Text of the log file's time field when the time cannot be converted.
inline constexpr const char* kInvalidIsoTimeText = "invalid-time";

// ISO 8601 local date and time with the offset from UTC, whatever the
// locale: "2026-12-13T10:15:02+01:00". `local` is the local calendar time of
// the instant seconds_since_1970; the offset is their difference in whole
// minutes. kInvalidIsoTimeText when the fields are invalid (as for
// OleDateFromLocal). Pure; defined below.
inline std::string IsoTimeTextFromLocal(const std::tm& local, std::int64_t seconds_since_1970);

// IsoTimeTextFromLocal of the instant in local time (localtime_r /
// _localtime64_s), or kInvalidIsoTimeText.
std::string IsoTimeText(std::int64_t seconds_since_1970);

// Implementation helpers shared by both platforms; not part of the contract.
namespace date_text_detail {

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1..12).
inline std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = month > 2 ? month - 3 : month + 9;
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

inline bool IsLeapYear(std::int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

inline int DaysInMonth(std::int64_t year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// True when every field OleDateFromLocal reads is in range.
inline bool IsValidLocal(const std::tm& t) {
  const std::int64_t year = std::int64_t{t.tm_year} + 1900;
  if (year < 100 || year > 9999) return false;
  if (t.tm_mon < 0 || t.tm_mon > 11) return false;
  if (t.tm_mday < 1 || t.tm_mday > DaysInMonth(year, t.tm_mon + 1)) return false;
  if (t.tm_hour < 0 || t.tm_hour > 23) return false;
  if (t.tm_min < 0 || t.tm_min > 59) return false;
  return t.tm_sec >= 0 && t.tm_sec <= 60;
}

// Days from 1970-01-01 to 1899-12-30 (negative).
inline constexpr std::int64_t kOleEpochDaysFrom1970 = -25569;

}  // namespace date_text_detail

inline double OleDateFromLocal(const std::tm& local, bool* ok) {
  using namespace date_text_detail;
  if (!IsValidLocal(local)) {
    if (ok != nullptr) *ok = false;
    return 0.0;
  }
  const std::int64_t days =
      DaysFromCivil(std::int64_t{local.tm_year} + 1900, local.tm_mon + 1, local.tm_mday) -
      kOleEpochDaysFrom1970;
  const int second = local.tm_sec > 59 ? 59 : local.tm_sec;
  const double fraction = (local.tm_hour * 3600 + local.tm_min * 60 + second) / 86400.0;
  if (ok != nullptr) *ok = true;
  // Days and fraction are both exact in a double; the sign of the whole
  // value follows the day count, the time of day only adds magnitude.
  return days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
}

inline std::string IsoTimeTextFromLocal(const std::tm& local, std::int64_t seconds_since_1970) {
  using namespace date_text_detail;
  if (!IsValidLocal(local)) return kInvalidIsoTimeText;
  const int second = local.tm_sec > 59 ? 59 : local.tm_sec;
  const std::int64_t local_seconds =
      DaysFromCivil(std::int64_t{local.tm_year} + 1900, local.tm_mon + 1, local.tm_mday) * 86400 +
      local.tm_hour * 3600 + local.tm_min * 60 + second;
  std::int64_t offset_minutes = (local_seconds - seconds_since_1970) / 60;
  const char sign = offset_minutes < 0 ? '-' : '+';
  if (offset_minutes < 0) offset_minutes = -offset_minutes;
  // Zones are within a day of UTC; anything else means the two arguments
  // do not describe the same instant.
  if (offset_minutes >= 24 * 60) return kInvalidIsoTimeText;
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, second, sign,
                static_cast<int>(offset_minutes / 60), static_cast<int>(offset_minutes % 60));
  return text;
}

}  // namespace quorvane
