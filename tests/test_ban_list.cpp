// The ban list: its text form (read and written by hand as well as by the
// server), matching with ranges and expiry, and the file kept beside the
// settings file (atomic writes, rereading on change, corrupt lines skipped).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "app/ban_store.hpp"
#include "server/ban_list.hpp"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::uint32_t Ip(const char* text) {
  return ParseAddressRange(text)->network;
}

struct RangeCase {
  const char* text;
  bool valid;
  const char* inside = nullptr;   // an address in the range (valid cases)
  const char* outside = nullptr;  // an address outside it (valid cases)
};

TEST(BanList, AddressesAndRanges) {
  const RangeCase cases[] = {
      {"203.0.113.7", true, "203.0.113.7", "203.0.113.8"},
      {"198.51.100.0/24", true, "198.51.100.255", "198.51.101.0"},
      {"0.0.0.0/0", true, "8.8.8.8", nullptr},
      {"10.0.0.0/8", true, "10.255.0.1", "11.0.0.0"},
      {"198.51.100.1/24", false},  // host bits set
      {"256.1.1.1", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"1.2.3.4/33", false},
      {"1.2.3.4/", false},
      {"01234.1.1.1", false},
      {"a.b.c.d", false},
      {"", false},
      {"1.2.3.4 ", false},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.text);
    const auto range = ParseAddressRange(c.text);
    ASSERT_EQ(range.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(range->Text(), c.text);
    EXPECT_TRUE(range->Contains(Ip(c.inside)));
    if (c.outside != nullptr) {
      EXPECT_FALSE(range->Contains(Ip(c.outside)));
    }
  }
}

TEST(BanList, TextFormReadsWhatItWritesAndSkipsBadLines) {
  const std::string text =
      "# banned by hand\n"
      "203.0.113.7 2026-12-13T18:30:00Z spamming the chat\r\n"
      "\n"
      "   198.51.100.0/24   never   griefing  \n"
      "not an address never\n"
      "192.0.2.1 tomorrow\n"
      "192.0.2.2 never\n"
      "192.0.2.3 2026-13-01T00:00:00Z bad month\n";
  std::vector<int> bad;
  const BanList list =
      BanList::Parse(text, [&](int line, std::string_view) { bad.push_back(line); });
  EXPECT_EQ(bad, (std::vector<int>{5, 6, 8}));
  ASSERT_EQ(list.bans().size(), 3u);
  EXPECT_EQ(list.bans()[0].reason, "spamming the chat");
  EXPECT_EQ(UtcText(*list.bans()[0].until), "2026-12-13T18:30:00Z");
  EXPECT_FALSE(list.bans()[1].until.has_value());
  EXPECT_EQ(list.bans()[1].reason, "griefing");
  EXPECT_EQ(list.bans()[2].reason, "");

  // What Format writes, Parse reads back unchanged, with no bad line.
  const BanList again = BanList::Parse(
      list.Format(), [&](int line, std::string_view) { ADD_FAILURE() << "line " << line; });
  EXPECT_EQ(again.Format(), list.Format());
}

TEST(BanList, MatchingFollowsRangesAndExpiry) {
  const auto now = BanClock::now();
  BanList list;
  list.Add({*ParseAddressRange("198.51.100.0/24"), std::nullopt, "range"});
  list.Add({*ParseAddressRange("203.0.113.7"), now + 10min, "ten minutes"});
  list.Add({*ParseAddressRange("203.0.113.8"), now - 1s, "over"});
  list.Add({*ParseAddressRange("203.0.113.7"), now + 20min, "replaced\nwith\x01 one line"});
  ASSERT_EQ(list.bans().size(), 3u);
  EXPECT_EQ(list.Match(Ip("198.51.100.9"), now)->reason, "range");
  EXPECT_EQ(list.Match(Ip("203.0.113.7"), now)->reason, "replaced with  one line");
  EXPECT_EQ(list.Match(Ip("203.0.113.7"), now + 21min), nullptr);
  EXPECT_EQ(list.Match(Ip("203.0.113.8"), now), nullptr);  // ran out
  EXPECT_EQ(list.Match(Ip("192.0.2.1"), now), nullptr);
  EXPECT_TRUE(list.Expire(now));
  EXPECT_EQ(list.bans().size(), 2u);
  EXPECT_FALSE(list.Expire(now));
  EXPECT_TRUE(list.Remove(*ParseAddressRange("198.51.100.0/24")));
  EXPECT_FALSE(list.Remove(*ParseAddressRange("198.51.100.0/24")));
}

class BanStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("quorvane-bans-" + std::to_string(random()));
    fs::create_directories(dir_);
    path_ = (dir_ / kBanFileName).string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string ReadFile() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void WriteFile(const std::string& text) const {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
  }
  fs::path dir_;
  std::string path_;
  std::vector<std::string> reports_;
  BanStore Store() {
    return BanStore(path_, [this](std::string line) { reports_.push_back(std::move(line)); });
  }
};

TEST_F(BanStoreTest, WritesWholeFilesAndRereadsChangesMadeByHand) {
  EXPECT_EQ(BanFilePathFor((dir_ / "Tarvel-Server.ini").string()), path_);
  BanStore store = Store();
  EXPECT_TRUE(store.Reload());  // no file: an empty list
  EXPECT_TRUE(store.Current()->bans().empty());
  EXPECT_TRUE(store.Add({*ParseAddressRange("203.0.113.7"), std::nullopt, "spam"}));
  EXPECT_NE(ReadFile().find("203.0.113.7 never spam\n"), std::string::npos);
  // Only the file itself is left: the temporary one was renamed over it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  EXPECT_FALSE(store.Reload());  // its own write is not a change

  // The operator edits the file: a new ban, and a line that is not one.
  WriteFile(ReadFile() + "198.51.100.0/24 never by hand\nnonsense\n");
  EXPECT_TRUE(store.Reload());
  EXPECT_EQ(store.Current()->bans().size(), 2u);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0], "Ban file quorvane-bans.txt: line 5 is not a ban; skipped.");

  EXPECT_TRUE(store.Remove(*ParseAddressRange("203.0.113.7")));
  EXPECT_EQ(ReadFile().find("203.0.113.7"), std::string::npos);
}

TEST_F(BanStoreTest, ForgetsBansThatRanOut) {
  const auto now = BanClock::now();
  BanStore store = Store();
  store.Reload();
  store.Add({*ParseAddressRange("203.0.113.7"), now + 1min, "short"});
  store.Add({*ParseAddressRange("203.0.113.8"), std::nullopt, "long"});
  EXPECT_FALSE(store.Expire(now));
  EXPECT_TRUE(store.Expire(now + 2min));
  EXPECT_EQ(store.Current()->bans().size(), 1u);
  EXPECT_EQ(ReadFile().find("203.0.113.7"), std::string::npos);
  EXPECT_NE(ReadFile().find("203.0.113.8"), std::string::npos);
}

}  // namespace
}  // namespace quorvane
