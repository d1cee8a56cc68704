// The optional sections of the settings file: every value that is there but
// cannot be read is one line naming the key, the value and what is used
// instead; an address that cannot be read is kept, so the start refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "app/limits.hpp"
#include "app/status_settings.hpp"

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
       "Settings: [Limits] FLUSH_INTERVAL=1.7 is not a number from 0 to 100000; using 1700.",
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

}  // namespace
}  // namespace quorvane
