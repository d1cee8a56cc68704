// Time column text of the event log: the OLE date arithmetic, the text in
// known locales, and the conversion of instants to local time.

#include "platform/date_text.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace quorvane {
namespace {

std::tm MakeTm(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return t;
}

// Sets LC_TIME for one test and restores the previous setting afterwards.
class LcTimeScope {
 public:
  LcTimeScope() {
    if (const char* current = std::setlocale(LC_TIME, nullptr)) saved_ = current;
  }
  LcTimeScope(const LcTimeScope&) = delete;
  LcTimeScope& operator=(const LcTimeScope&) = delete;
  ~LcTimeScope() { std::setlocale(LC_TIME, saved_.c_str()); }
  bool Use(const char* name) { return std::setlocale(LC_TIME, name) != nullptr; }

 private:
  std::string saved_ = "C";
};

struct OleCase {
  int year, month, day, hour, minute, second;
  bool ok;
  double expected;
};

TEST(OleDateFromLocal, DaysSince18991230WithTimeAsFraction) {
  const OleCase cases[] = {
      {1899, 12, 30, 0, 0, 0, true, 0.0},
      {1899, 12, 31, 0, 0, 0, true, 1.0},
      {1899, 12, 30, 18, 0, 0, true, 0.75},
      {1900, 3, 1, 0, 0, 0, true, 61.0},  // 1900 is no leap year
      {2000, 1, 1, 12, 0, 0, true, 36526.5},
      {2024, 2, 29, 6, 0, 0, true, 45351.25},
      {2026, 12, 13, 0, 0, 1, true, 46369.0 + 1.0 / 86400.0},
      {1970, 1, 1, 0, 0, 0, true, 25569.0},
      // Before the epoch the time of day adds magnitude to a negative day.
      {1899, 12, 29, 0, 0, 0, true, -1.0},
      {1899, 12, 29, 6, 0, 0, true, -1.25},
      {1899, 12, 28, 18, 0, 0, true, -2.75},
      {1800, 1, 1, 12, 0, 0, true, -36522.5},
      // Ends of the range.
      {100, 1, 1, 0, 0, 0, true, -657434.0},
      {9999, 12, 31, 23, 59, 59, true, 2958465.0 + 86399.0 / 86400.0},
      {2026, 6, 30, 23, 59, 60, true, 46203.0 + 86399.0 / 86400.0},  // leap second
      // Out of range or invalid fields: no normalisation.
      {99, 12, 31, 23, 59, 59, false, 0.0},
      {10000, 1, 1, 0, 0, 0, false, 0.0},
      {2026, 0, 1, 0, 0, 0, false, 0.0},
      {2026, 13, 1, 0, 0, 0, false, 0.0},
      {2026, 1, 0, 0, 0, 0, false, 0.0},
      {2026, 4, 31, 0, 0, 0, false, 0.0},
      {2023, 2, 29, 0, 0, 0, false, 0.0},
      {1900, 2, 29, 0, 0, 0, false, 0.0},
      {2026, 1, 1, 24, 0, 0, false, 0.0},
      {2026, 1, 1, 0, 60, 0, false, 0.0},
      {2026, 1, 1, 0, 0, 61, false, 0.0},
      {2026, 1, 1, -1, 0, 0, false, 0.0},
  };
  for (const OleCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.year << '-' << c.month << '-' << c.day << ' ' << c.hour
                                    << ':' << c.minute << ':' << c.second);
    bool ok = !c.ok;
    const double date =
        OleDateFromLocal(MakeTm(c.year, c.month, c.day, c.hour, c.minute, c.second), &ok);
    EXPECT_EQ(ok, c.ok);
    EXPECT_DOUBLE_EQ(date, c.expected);
  }
  std::tm extreme{};
  extreme.tm_year = std::numeric_limits<int>::max();
  extreme.tm_mday = 1;
  EXPECT_EQ(OleDateFromLocal(extreme, nullptr), 0.0);  // null ok is allowed
}

struct TextCase {
  int year, month, day, hour, minute, second;
  const char* c_locale_text;  // expected in the C locale (POSIX)
};

// In the C locale the date format is %m/%d/%y and the time format %H:%M:%S.
// On Windows the text follows the user's settings, so only its shape is
// checked there: a time part (with ':') unless the time is exactly midnight.
TEST(DateTextFromLocal, ShortDateAndTimeButDateAloneAtMidnight) {
  const TextCase cases[] = {
      {2026, 12, 13, 14, 5, 9, "12/13/26 14:05:09"},
      {2026, 12, 13, 0, 0, 0, "12/13/26"},
      {2026, 12, 13, 0, 0, 1, "12/13/26 00:00:01"},
      {2026, 12, 13, 0, 1, 0, "12/13/26 00:01:00"},
      {2026, 12, 13, 12, 0, 0, "12/13/26 12:00:00"},
      {2027, 1, 1, 23, 59, 59, "01/01/27 23:59:59"},
      {2000, 2, 29, 0, 0, 0, "02/29/00"},
      {10000, 1, 1, 0, 0, 0, "Invalid DateTime"},
      {99, 12, 31, 12, 0, 0, "Invalid DateTime"},
      {2026, 2, 30, 12, 0, 0, "Invalid DateTime"},
      {2026, 12, 13, 25, 0, 0, "Invalid DateTime"},
  };
  LcTimeScope locale;
  ASSERT_TRUE(locale.Use("C"));
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.c_locale_text);
    const std::string text =
        DateTextFromLocal(MakeTm(c.year, c.month, c.day, c.hour, c.minute, c.second));
#ifndef _WIN32
    EXPECT_EQ(text, c.c_locale_text);
#else
    if (std::string(c.c_locale_text) == kInvalidDateTimeText) {
      EXPECT_EQ(text, kInvalidDateTimeText);
    } else {
      const bool midnight = c.hour == 0 && c.minute == 0 && c.second == 0;
      EXPECT_NE(text, kInvalidDateTimeText);
      EXPECT_FALSE(text.empty());
      EXPECT_EQ(text.find(':') != std::string::npos, !midnight) << text;
    }
#endif
  }
}

TEST(EventTimeText, UnconvertibleInstantsReadInvalidDateTime) {
  const std::int64_t cases[] = {
      std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
      253402300800 + 2 * 86400,  // 10000-01-03 UTC: beyond 9999-12-31 in every zone
      -60000000000,              // the year 68
  };
  for (const std::int64_t seconds : cases) {
    EXPECT_EQ(EventTimeText(seconds), kInvalidDateTimeText) << seconds;
  }
}

// The offset is the difference between the local fields and the instant;
// fields that do not form a date give the invalid text.
TEST(IsoTimeTextFromLocal, OffsetFromTheFieldsAndTheInstant) {
  constexpr std::int64_t k20261213Utc = 1797120000;  // 2026-12-13 00:00:00 UTC
  const struct {
    std::tm local;
    std::int64_t seconds;
    const char* text;
  } cases[] = {
      {MakeTm(2026, 12, 13, 10, 15, 2), k20261213Utc + 9 * 3600 + 15 * 60 + 2,
       "2026-12-13T10:15:02+01:00"},
      {MakeTm(2026, 12, 12, 20, 30, 0), k20261213Utc, "2026-12-12T20:30:00-03:30"},
      {MakeTm(2026, 12, 13, 0, 0, 0), k20261213Utc, "2026-12-13T00:00:00+00:00"},
      {MakeTm(1999, 12, 31, 23, 59, 60), 946684799, "1999-12-31T23:59:59+00:00"},
      {MakeTm(2026, 2, 30, 0, 0, 0), k20261213Utc, kInvalidIsoTimeText},
      {MakeTm(2026, 12, 15, 0, 0, 0), k20261213Utc, kInvalidIsoTimeText},  // 48 h off
  };
  for (const auto& c : cases) EXPECT_EQ(IsoTimeTextFromLocal(c.local, c.seconds), c.text);
}

TEST(EventTimeText, NowIsConvertible) {
  const std::string text = EventTimeTextNow();
  EXPECT_FALSE(text.empty());
  EXPECT_NE(text, kInvalidDateTimeText);
}

#ifndef _WIN32

// Sets TZ for one test and restores the previous value afterwards.
class TzScope {
 public:
  TzScope() {
    if (const char* current = std::getenv("TZ")) saved_ = current;
  }
  TzScope(const TzScope&) = delete;
  TzScope& operator=(const TzScope&) = delete;
  ~TzScope() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  void Use(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

struct InstantCase {
  const char* tz;
  std::int64_t seconds;
  const char* text;
};

TEST(EventTimeText, ConvertsToLocalTimeOfTheZone) {
  constexpr std::int64_t k20261213Utc = 1797120000;  // 2026-12-13 00:00:00 UTC
  const InstantCase cases[] = {
      {"UTC0", k20261213Utc + 50709, "12/13/26 14:05:09"},
      {"UTC0", k20261213Utc, "12/13/26"},
      {"UTC0", k20261213Utc + 1, "12/13/26 00:00:01"},
      {"QST-5", k20261213Utc + 50709, "12/13/26 19:05:09"},
      {"QST-5", k20261213Utc - 5 * 3600, "12/13/26"},  // local midnight
      {"QST+3", k20261213Utc + 3600, "12/12/26 22:00:00"},
      {"UTC0", 0, "01/01/70"},
  };
  LcTimeScope locale;
  ASSERT_TRUE(locale.Use("C"));
  TzScope zone;
  for (const InstantCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tz << ' ' << c.seconds);
    zone.Use(c.tz);
    EXPECT_EQ(EventTimeText(c.seconds), c.text);
  }
}

// The log file's time: local time with the zone's offset, the same in any
// locale; the offset follows the zone's daylight-saving rule at that instant.
TEST(IsoTimeText, LocalTimeWithTheOffsetOfTheZone) {
  constexpr std::int64_t k20261213Utc = 1797120000;  // 2026-12-13 00:00:00 UTC
  constexpr std::int64_t k20260701Utc = 1782864000;  // 2026-07-01 00:00:00 UTC
  const InstantCase cases[] = {
      {"UTC0", k20261213Utc + 50709, "2026-12-13T14:05:09+00:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", k20261213Utc + 33302, "2026-12-13T10:15:02+01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", k20260701Utc, "2026-07-01T02:00:00+02:00"},
      {"NST+3:30", k20261213Utc + 3600, "2026-12-12T21:30:00-03:30"},
      {"NPT-5:45", k20261213Utc, "2026-12-13T05:45:00+05:45"},
  };
  LcTimeScope locale;
  ASSERT_TRUE(locale.Use("de_DE.UTF-8"));
  TzScope zone;
  for (const InstantCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tz << ' ' << c.seconds);
    zone.Use(c.tz);
    EXPECT_EQ(IsoTimeText(c.seconds), c.text);
  }
}

struct NamedLocaleCase {
  const char* locale;
  const char* afternoon;  // 2026-12-13 14:05:09
  const char* midnight;   // 2026-12-13 00:00:00
};

// The machine's German and US locales (Debian package locales-all, which
// scripts/install-deps.sh installs); a missing one fails the test.
TEST(DateTextFromLocal, FollowsNamedLocales) {
  const NamedLocaleCase cases[] = {
      {"de_DE.UTF-8", "13.12.2026 14:05:09", "13.12.2026"},
      {"en_US.UTF-8", "12/13/2026 02:05:09 PM", "12/13/2026"},
  };
  LcTimeScope locale;
  for (const NamedLocaleCase& c : cases) {
    SCOPED_TRACE(c.locale);
    ASSERT_TRUE(locale.Use(c.locale)) << "locale not installed (package locales-all)";
    EXPECT_EQ(DateTextFromLocal(MakeTm(2026, 12, 13, 14, 5, 9)), c.afternoon);
    EXPECT_EQ(DateTextFromLocal(MakeTm(2026, 12, 13, 0, 0, 0)), c.midnight);
  }
}

#endif  // _WIN32

}  // namespace
}  // namespace quorvane
