// The optional sections of the settings file: every value that is there but
// cannot be read is one line naming the key, the value and what is used
// instead; an address that cannot be read is kept, so the start refuses. The
// file and the console's flags take the same ranges (one table), and flags
// win.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "app/limits.hpp"
#include "app/setting_table.hpp"
#include "app/status_settings.hpp"
#include "ui/console/options.hpp"

namespace quorvane {
namespace {

class SettingsSections : public ::testing::Test {
 protected:
  void Write(const std::string& text) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
  }
  void TearDown() override { std::filesystem::remove(path_); }

  const std::string path_ = ::testing::TempDir() + "quorvane_sections_" +
                            ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                            ".ini";
};

TEST_F(SettingsSections, ValuesThatCannotBeReadAreOneLineEach) {
  struct Case {
    const char* file;
    std::string note;  // "": read without a word
    // What the limits or status settings then hold.
    std::function<bool(const ServerLimits&, const StatusSettings&)> holds;
  };
  const ServerLimits d;
  const StatusSettings s;
  const Case cases[] = {
      {"[Limits]\nBIND=127.0.0.l\n",
       "Settings: [Limits] BIND=127.0.0.l is not an IPv4 address; the server refuses to start "
       "with it.",
       [](auto& l, auto&) { return l.bind_address == "127.0.0.l"; }},
      {"[Limits]\nBIND=localhost\n",
       "Settings: [Limits] BIND=localhost is not an IPv4 address; the server refuses to start "
       "with it.",
       [](auto& l, auto&) { return l.bind_address == "localhost"; }},
      {"[Limits]\nBIND=127.000.0.01\n", "",
       [](auto& l, auto&) { return l.bind_address == "127.0.0.1"; }},
      {"[Limits]\nOUTPUT_LIMIT=8M\n",
       "Settings: [Limits] OUTPUT_LIMIT=8M is not a number from 1024 to 4294967296; using "
       "8388608.",
       [&](auto& l, auto&) { return l.output_limit == d.output_limit; }},
      {"[Limits]\nOUTPUT_LIMIT=100\n",
       "Settings: [Limits] OUTPUT_LIMIT=100 is not a number from 1024 to 4294967296; using "
       "8388608.",
       [&](auto& l, auto&) { return l.output_limit == d.output_limit; }},
      {"[Limits]\nMAX_LAG=fast\n",
       "Settings: [Limits] MAX_LAG=fast is not a number from 1 to 3600; using 3.",
       [&](auto& l, auto&) { return l.max_lag == d.max_lag; }},
      {"[Limits]\nMAX_MESSAGE_RATE=-1\n",
       "Settings: [Limits] MAX_MESSAGE_RATE=-1 is not a number from 0 to 1000000; using 1000.",
       [&](auto& l, auto&) { return l.max_message_rate == d.max_message_rate; }},
      {"[Limits]\nREGISTER_TIMEOUT=10s\n",
       "Settings: [Limits] REGISTER_TIMEOUT=10s is not a number from 1 to 3600; using 10.",
       [&](auto& l, auto&) { return l.registration_deadline == d.registration_deadline; }},
      {"[Limits]\nMAX_REGISTERING=0\n",
       "Settings: [Limits] MAX_REGISTERING=0 is not a number from 1 to 100000; using 128.",
       [&](auto& l, auto&) { return l.max_registering == d.max_registering; }},
      {"[Limits]\nFLUSH_INTERVAL=1.7\n",
       "Settings: [Limits] FLUSH_INTERVAL=1.7 is not a number from 0 to 100000; using 3400.",
       [&](auto& l, auto&) { return l.flush_interval == d.flush_interval; }},
      {"[Status]\nADDRESS=127.0.0.l\n",
       "Settings: [Status] ADDRESS=127.0.0.l is not an IPv4 address; the status page refuses to "
       "start with it.",
       [](auto&, auto& st) { return st.address == "127.0.0.l"; }},
      {"[Status]\nENABLED=yes\n",
       "Settings: [Status] ENABLED=yes is not a number from 0 to 1; using 1.",
       [](auto&, auto& st) { return st.enabled; }},
      {"[Status]\nPORT=70000\n",
       "Settings: [Status] PORT=70000 is not a number from 0 to 65535; using 1501.",
       [&](auto&, auto& st) { return st.port == s.port; }},
      // Values that can be read apply without a word; empty keys keep the default.
      {"[Limits]\nBIND=127.0.0.1\nOUTPUT_LIMIT=2048\nREGISTER_TIMEOUT=5\nMAX_LAG=\n"
       "[Status]\nENABLED=0\nADDRESS=0.0.0.0\nPORT=0\nPASSWORD_HASH=abc\n",
       "",
       [&](auto& l, auto& st) {
         return l.bind_address == "127.0.0.1" && l.output_limit == 2048 &&
                l.registration_deadline == std::chrono::seconds(5) && l.max_lag == d.max_lag &&
                !st.enabled && st.address == "0.0.0.0" && st.port == 0 && st.password_hash == "abc";
       }},
      // Sections and keys match whatever their case; [Settings] is not read here.
      {"[Settings]\nPORT=x\n[limits]\nmax_lag = 7\n", "",
       [](auto& l, auto&) { return l.max_lag == std::chrono::seconds(7); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Write(c.file);
    std::vector<std::string> notes;
    const ServerLimits limits = ReadLimits(path_, notes);
    const StatusSettings status = ReadStatusSettings(path_, notes);
    EXPECT_EQ(notes,
              c.note.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.note});
    EXPECT_TRUE(c.holds(limits, status));
  }
  // No file at all: the defaults, without a word.
  std::filesystem::remove(path_);
  std::vector<std::string> notes;
  EXPECT_EQ(ReadLimits(path_, notes).bind_address, d.bind_address);
  EXPECT_EQ(ReadStatusSettings(path_, notes).address, s.address);
  EXPECT_TRUE(notes.empty());
}

// The file's sections read over default values, then the flags applied, as
// the console does.
SettingValues ReadWithFlags(const std::string& path, std::vector<std::string>& notes,
                            const std::vector<std::string>& flags = {}) {
  SettingValues values;
  for (const char* section : {kLimitsSection, kStatusSection}) {
    ReadSettingsSection(path, section, notes, values);
  }
  ConsoleOptions::Parse(flags).ApplyTo(values);
  return values;
}

// The rows the table itself reads from the file.
bool ReadFromFile(const SettingRow& row) {
  return row.section &&
         (std::string(row.section) == "Limits" || row.section == std::string("Status"));
}

// Every number row at its edges, through the file and through the flag: both
// take the edges, both refuse one past them; the file's refusal is one note
// and keeps the default.
TEST_F(SettingsSections, FileAndFlagTakeTheSameRange) {
  int checked = 0;
  for (const SettingRow& row : SettingTable()) {
    if (row.kind != SettingKind::kNumber) continue;
    for (const long long value : {row.min, row.max, row.min - 1, row.max + 1}) {
      const bool in_range = value >= row.min && value <= row.max;
      const std::string text = std::to_string(value);
      SCOPED_TRACE(std::string(row.flag ? row.flag : row.key) + " " + text);
      if (row.flag && row.value_name) {
        const auto options = ConsoleOptions::Parse(std::vector<std::string>{row.flag, text});
        EXPECT_EQ(options.action(), in_range ? ConsoleAction::kRun : ConsoleAction::kRefuse);
        if (in_range) {
          SettingValues values;
          options.ApplyTo(values);
          EXPECT_EQ(row.get(values), text);
        }
      }
      if (!ReadFromFile(row)) continue;
      Write("[" + std::string(row.section) + "]\n" + row.key + "=" + text + "\n");
      std::vector<std::string> notes;
      const SettingValues values = ReadWithFlags(path_, notes);
      EXPECT_EQ(row.get(values), in_range ? text : SettingDefault(row));
      EXPECT_EQ(notes.size(), in_range ? 0u : 1u);
      ++checked;
    }
  }
  EXPECT_EQ(checked, 4 * 10);  // the numbers of [Limits] and [Status]
}

TEST_F(SettingsSections, FlagsWinOverTheFile) {
  Write("[Limits]\nMAX_LAG=7\nOUTPUT_LIMIT=lots\nBIND=10.0.0.1\n[Status]\nPORT=2000\n");
  std::vector<std::string> notes;
  const SettingValues values = ReadWithFlags(
      path_, notes,
      {"--max-lag", "9", "--output-limit", "4096", "--no-status", "--ban-file", "b", "--map-port"});
  EXPECT_EQ(values.limits.max_lag, std::chrono::seconds(9));
  EXPECT_EQ(values.limits.output_limit, 4096u);
  EXPECT_EQ(values.limits.bind_address, "10.0.0.1");  // no flag: the file's
  EXPECT_EQ(values.status.port, 2000);
  EXPECT_FALSE(values.status.enabled);  // a switch sets what is not the default: 0 here
  EXPECT_TRUE(values.mapping.enabled);  // and 1 here
  EXPECT_EQ(values.ban_file, "b");
  // The note names what the file would have used: the default.
  EXPECT_EQ(notes, std::vector<std::string>{"Settings: [Limits] OUTPUT_LIMIT=lots is not a number "
                                            "from 1024 to 4294967296; using 8388608."});
}

}  // namespace
}  // namespace quorvane
