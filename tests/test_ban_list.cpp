// The ban list: its text form (read and written by hand as well as by the
// server, across the whole calendar it can show), matching with ranges and
// expiry at any size, and the file kept beside the settings file (read and
// written off the caller's thread, merged with what others wrote, replaced
// safely, lines it cannot read kept).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "app/access.hpp"
#include "app/ban_store.hpp"
#include "app/mutes.hpp"
#include "platform/asio.hpp"
#include "platform/shared_file.hpp"
#include "server/ban_list.hpp"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::uint32_t Ip(const char* text) {
  return ParseAddressRange(text)->network;
}

AddressRange Range(const char* text) {
  return *ParseAddressRange(text);
}

BanList ParseClean(std::string_view text) {
  return BanList::Parse(text, [](int line, std::string_view) { ADD_FAILURE() << "line " << line; });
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

// A line that is not a ban is reported and kept: Format writes it back as it
// was, so a rewrite loses nothing a person typed.
TEST(BanList, TextFormReadsWhatItWritesAndKeepsBadLines) {
  const std::string text =
      "# banned by hand\n"
      "203.0.113.7 2026-12-13T18:30:00Z spamming the chat\r\n"
      "\n"
      "   198.51.100.0/24   never   griefing  \n"
      "not an address never\n"
      "192.0.2.1 tomorrow\n"
      "192.0.2.2 never\n"
      "192.0.2.3 2026-13-01T00:00:00Z bad month\r\n"
      "192.0.2.4 never Café – griefing\n"
      "192.0.2.5 never [Big Bob] spam\n"
      "192.0.2.6 never [] [sic] reason\n";
  std::vector<int> bad;
  const BanList list =
      BanList::Parse(text, [&](int line, std::string_view) { bad.push_back(line); });
  EXPECT_EQ(bad, (std::vector<int>{5, 6, 8}));
  ASSERT_EQ(list.bans().size(), 6u);
  EXPECT_EQ(list.bans()[0].reason, "spamming the chat");
  EXPECT_EQ(UtcText(*list.bans()[0].until), "2026-12-13T18:30:00Z");
  EXPECT_FALSE(list.bans()[1].until.has_value());
  EXPECT_EQ(list.bans()[1].reason, "griefing");
  EXPECT_EQ(list.bans()[2].reason, "");
  EXPECT_EQ(list.bans()[3].reason, "Café – griefing");  // UTF-8 as typed
  // The banned player's name, in brackets before the reason; lines without
  // one read as before, and empty brackets keep a reason's own bracket.
  EXPECT_EQ(list.bans()[3].name, "");
  EXPECT_EQ(list.bans()[4].name, "Big Bob");
  EXPECT_EQ(list.bans()[4].reason, "spam");
  EXPECT_EQ(list.bans()[5].name, "");
  EXPECT_EQ(list.bans()[5].reason, "[sic] reason");
  EXPECT_EQ(list.unread(), (std::vector<std::string>{"not an address never", "192.0.2.1 tomorrow",
                                                     "192.0.2.3 2026-13-01T00:00:00Z bad month"}));

  // What Format writes, Parse reads back to the same text, the unread lines
  // included (and reported again, as the server would name them).
  const std::string formatted = list.Format();
  EXPECT_NE(formatted.find("\nnot an address never\n192.0.2.1 tomorrow\n"), std::string::npos);
  int again_bad = 0;
  const BanList again = BanList::Parse(formatted, [&](int, std::string_view) { ++again_bad; });
  EXPECT_EQ(again_bad, 3);
  EXPECT_EQ(again.Format(), formatted);
  EXPECT_EQ(again.bans()[4].name, "Big Bob");
  EXPECT_EQ(again.bans()[5].reason, "[sic] reason");
}

// Ban ends are whole seconds: every date the text form accepts, the far
// future included, reads, matches and writes back unchanged.
TEST(BanList, TimesAcrossTheWholeCalendar) {
  struct TimeCase {
    const char* text;
    const char* written;  // as Format writes it
    bool in_force;        // now (any time in the 2020s or later this century)
  };
  const TimeCase cases[] = {
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z", true},
      {"2262-04-11T23:47:17Z", "2262-04-11T23:47:17Z", true},  // past the clock's nanoseconds
      {"2262-04-11T23:47:16Z", "2262-04-11T23:47:16Z", true},
      {"3001-01-01T00:00:00Z", "3001-01-01T00:00:00Z", true},
      {"2099-02-31T12:00:00Z", "2099-03-03T12:00:00Z", true},  // days count on
      {"2099-12-31T23:59:60Z", "2100-01-01T00:00:00Z", true},  // leap second
      {"9999-12-31T23:59:60Z", "9999-12-31T23:59:59Z", true},  // the last time it can show
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z", false},
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", false},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z", false},
  };
  const auto now = BanClock::now();
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string line = std::string("203.0.113.7 ") + c.text + " far\n";
    BanList list = ParseClean(line);
    ASSERT_EQ(list.bans().size(), 1u);
    EXPECT_EQ(UtcText(*list.bans()[0].until), c.written);
    EXPECT_EQ(list.Match(Ip("203.0.113.7"), now) != nullptr, c.in_force);
    EXPECT_EQ(list.Expire(now), !c.in_force);
    if (!c.in_force) continue;
    const std::string written = std::string("203.0.113.7 ") + c.written + " far\n";
    EXPECT_NE(list.Format().find(written), std::string::npos);
    EXPECT_EQ(ParseClean(list.Format()).Format(), list.Format());
  }
}

TEST(BanList, MatchingFollowsRangesAndExpiry) {
  const auto now = BanClock::now();
  const BanTime at = BanTimeOf(now);
  BanList list;
  list.Add({Range("198.51.100.0/24"), std::nullopt, "range"});
  list.Add({Range("203.0.113.7"), at + 10min, "ten minutes"});
  list.Add({Range("203.0.113.8"), at - 1s, "over"});
  list.Add({Range("203.0.113.7"), at + 20min, "replaced\nwith\x01 one line"});
  list.Add({Range("198.51.100.9"), at - 1s, "ran out inside the range"});
  ASSERT_EQ(list.bans().size(), 4u);
  EXPECT_EQ(list.Match(Ip("198.51.100.9"), now)->reason, "range");
  EXPECT_EQ(list.Match(Ip("203.0.113.7"), now)->reason, "replaced with  one line");
  EXPECT_EQ(list.Match(Ip("203.0.113.7"), now + 21min), nullptr);
  EXPECT_EQ(list.Match(Ip("203.0.113.8"), now), nullptr);  // ran out
  EXPECT_EQ(list.Match(Ip("192.0.2.1"), now), nullptr);
  EXPECT_EQ(list.NextEnd(), at - 1s);
  EXPECT_TRUE(list.Expire(now));
  EXPECT_EQ(list.bans().size(), 2u);
  EXPECT_FALSE(list.Expire(now));
  EXPECT_TRUE(list.Remove(Range("198.51.100.0/24")));
  EXPECT_FALSE(list.Remove(Range("198.51.100.0/24")));
  EXPECT_EQ(list.Match(Ip("198.51.100.9"), now), nullptr);
  EXPECT_EQ(list.Match(Ip("203.0.113.7"), now)->reason, "replaced with  one line");
}

// 100 000 lines of single addresses and ranges (some repeated, some not
// bans): each address matches what a scan of every ban finds, edits keep it
// so, and the text goes round unchanged. Correctness only; the time a large
// file takes is measured in bench/ban_reload.py.
TEST(BanList, LargeListsParseMatchAndRoundTrip) {
  std::mt19937 random(20261213);
  std::string text;
  constexpr int kLines = 100'000;
  int bad_lines = 0;
  for (int i = 0; i < kLines; ++i) {
    const std::uint32_t address = 0x0A000000u | (random() & 0x00FFFFFFu);
    const int prefix = i % 10 == 0 ? 24 : (i % 97 == 0 ? 16 : 32);
    const AddressRange range{address & (prefix == 32 ? ~0u : ~0u << (32 - prefix)), prefix};
    if (i % 1000 == 999) {
      text += "10.1.2.3/33 never not a ban\n";
      ++bad_lines;
      continue;
    }
    const char* until =
        i % 3 == 0 ? "never" : (i % 3 == 1 ? "9999-01-01T00:00:00Z" : "2001-01-01T00:00:00Z");
    text += range.Text() + " " + until + " line " + std::to_string(i) + "\n";
  }
  int reported = 0;
  BanList list = BanList::Parse(text, [&](int, std::string_view) { ++reported; });
  EXPECT_EQ(reported, bad_lines);
  EXPECT_EQ(list.unread().size(), static_cast<std::size_t>(bad_lines));

  const auto now = BanClock::now();
  const auto scan = [&](std::uint32_t address) -> const Ban* {
    const Ban* best = nullptr;
    for (const Ban& ban : list.bans()) {
      if (ban.range.Contains(address) && (!ban.until || *ban.until > BanTimeOf(now)) &&
          (best == nullptr || ban.range.prefix > best->range.prefix)) {
        best = &ban;
      }
    }
    return best;
  };
  const auto check_sample = [&] {
    for (int i = 0; i < 300; ++i) {
      // Half drawn from the bans themselves, half at random in 10.0.0.0/8.
      const std::uint32_t address =
          i % 2 == 0 ? list.bans()[random() % list.bans().size()].range.network | (random() & 0xFF)
                     : 0x0A000000u | (random() & 0x00FFFFFFu);
      ASSERT_EQ(list.Match(address, now), scan(address)) << AddressText(address);
    }
  };
  check_sample();
  for (int i = 0; i < 50; ++i) {
    list.Remove(list.bans()[random() % list.bans().size()].range);
    list.Add({{0x0B000000u | static_cast<std::uint32_t>(i), 32}, std::nullopt, "added"});
  }
  check_sample();
  EXPECT_EQ(list.Match(0x0B000007u, now)->reason, "added");
  EXPECT_TRUE(list.Expire(now));
  check_sample();

  const std::string formatted = list.Format();
  reported = 0;
  const BanList again = BanList::Parse(formatted, [&](int, std::string_view) { ++reported; });
  EXPECT_EQ(reported, bad_lines);
  EXPECT_EQ(again.bans().size(), list.bans().size());
  EXPECT_EQ(again.Format(), formatted);
}

TEST(SharedFile, LockIsExclusiveUntilReleased) {
  const std::string path =
      (fs::temp_directory_path() / ("quorvane-lock-" + std::to_string(std::random_device()())))
          .string();
  {
    const FileLock first(path, 0ms);
    EXPECT_EQ(first.state(), FileLock::State::kHeld);
    const FileLock second(path, 30ms);
    EXPECT_EQ(second.state(), FileLock::State::kBusy);
  }
  const FileLock third(path, 0ms);
  EXPECT_EQ(third.state(), FileLock::State::kHeld);
  fs::remove(path);
}

// A store on a test-owned loop (standing for the relay's I/O thread); its
// worker answers through that loop.
class BanStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("quorvane-bans-" + std::to_string(random()));
    fs::create_directories(dir_);
    path_ = (dir_ / kBanFileName).string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string ReadFile(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string ReadFile() const { return ReadFile(path_); }
  void WriteFile(const std::string& text) const {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
  }
  std::unique_ptr<BanStore> Store() { return Store(*words_); }
  std::unique_ptr<BanStore> Store(const AddressFileWords& words) {
    return std::make_unique<BanStore>(
        path_, [this](std::string line) { reports_.push_back(std::move(line)); },
        [this](std::function<void()> fn) { asio::post(owner_, std::move(fn)); }, [] {}, words);
  }
  // Runs the owner's loop until every store has had all its answers.
  void Settle(std::initializer_list<BanStore*> stores) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    const auto settled = [&] {
      for (const BanStore* store : stores) {
        if (!store->Settled()) return false;
      }
      return true;
    };
    while (!settled() && std::chrono::steady_clock::now() < deadline) {
      owner_.run_one_for(100ms);
    }
    ASSERT_TRUE(settled());
  }
  bool Holds(const BanStore& store, const char* address) const {
    return store.Current()->Match(Ip(address), BanClock::now()) != nullptr;
  }

  fs::path dir_;
  std::string path_;
  const AddressFileWords* words_ = &kBanFileWords;  // the kind of file the stores keep
  std::vector<std::string> reports_;
  asio::io_context owner_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{owner_.get_executor()};
};

TEST_F(BanStoreTest, WritesWholeFilesAndRereadsChangesMadeByHand) {
  EXPECT_EQ(BanFilePathFor((dir_ / "Tarvel-Server.ini").string()), path_);
  auto store = Store();  // no file: an empty list
  EXPECT_TRUE(store->Current()->bans().empty());
  store->Add({Range("203.0.113.7"), std::nullopt, "spam"});
  EXPECT_TRUE(Holds(*store, "203.0.113.7"));  // at once, before the file is written
  Settle({store.get()});
  EXPECT_NE(ReadFile().find("203.0.113.7 never spam\n"), std::string::npos);
  // The file and its lock file: the temporary one was renamed over the file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);

  // The operator edits the file: a new ban, and a line that is not one.
  WriteFile(ReadFile() + "198.51.100.0/24 never by hand\nnonsense\n");
  store->Check(BanClock::now());
  Settle({store.get()});
  EXPECT_EQ(store->Current()->bans().size(), 2u);
  EXPECT_TRUE(Holds(*store, "198.51.100.9"));
  EXPECT_EQ(reports_, (std::vector<std::string>{
                          "Ban file quorvane-bans.txt: line 5 is not a ban; kept in the file, "
                          "not applied."}));

  EXPECT_TRUE(store->Remove(Range("203.0.113.7")));
  EXPECT_FALSE(store->Remove(Range("203.0.113.7")));
  EXPECT_FALSE(Holds(*store, "203.0.113.7"));
  Settle({store.get()});
  EXPECT_EQ(ReadFile().find("203.0.113.7"), std::string::npos);
  EXPECT_NE(ReadFile().find("\nnonsense\n"), std::string::npos);
  EXPECT_EQ(reports_.size(), 1u);  // the bad line is not named again
}

// The page reports a ban that could not be saved as a failure: the store
// says so until a later write succeeds.
TEST_F(BanStoreTest, SaysWhileItsBansAreNotSaved) {
  const fs::path missing = dir_ / "not-yet";
  path_ = (missing / kBanFileName).string();
  auto store = Store();
  EXPECT_FALSE(store->WriteFailed());
  store->Add({Range("203.0.113.7"), std::nullopt, "spam"});
  Settle({store.get()});
  EXPECT_TRUE(Holds(*store, "203.0.113.7"));  // in force, but not in any file
  EXPECT_TRUE(store->WriteFailed());
  fs::create_directories(missing);
  store->Check(BanClock::now());
  Settle({store.get()});
  EXPECT_FALSE(store->WriteFailed());
  EXPECT_NE(ReadFile().find("203.0.113.7 never spam\n"), std::string::npos);
}

TEST_F(BanStoreTest, ForgetsBansThatRanOut) {
  const auto now = BanClock::now();
  auto store = Store();
  store->Add({Range("203.0.113.7"), BanTimeOf(now) + 1min, "short"});
  store->Add({Range("203.0.113.8"), std::nullopt, "long"});
  store->Check(now);
  Settle({store.get()});
  EXPECT_NE(ReadFile().find("203.0.113.7"), std::string::npos);
  store->Check(now + 2min);
  Settle({store.get()});
  EXPECT_EQ(store->Current()->bans().size(), 1u);
  EXPECT_EQ(ReadFile().find("203.0.113.7"), std::string::npos);
  EXPECT_NE(ReadFile().find("203.0.113.8"), std::string::npos);
}

// A far-future ban and a line the server cannot read both survive the
// store's rereads, expiry and rewrites; the bad line is named once.
TEST_F(BanStoreTest, FarFutureBansAndUnreadLinesSurviveRewrites) {
  WriteFile(
      "203.0.113.7 9999-12-31T23:59:59Z forever and a day\n"
      "203.0.113.8 2262-04-12T00:00:00Z past the nanoseconds\n"
      "203.0.113.9 2026-13-45T00:00:00Z typo in the date\n");
  auto store = Store();
  EXPECT_TRUE(Holds(*store, "203.0.113.7"));
  EXPECT_TRUE(Holds(*store, "203.0.113.8"));
  store->Check(BanClock::now());
  store->Add({Range("198.51.100.1"), std::nullopt, "from the console"});
  Settle({store.get()});
  const std::string text = ReadFile();
  EXPECT_NE(text.find("203.0.113.7 9999-12-31T23:59:59Z forever and a day\n"), std::string::npos);
  EXPECT_NE(text.find("203.0.113.8 2262-04-12T00:00:00Z past the nanoseconds\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n203.0.113.9 2026-13-45T00:00:00Z typo in the date\n"), std::string::npos);
  EXPECT_NE(text.find("198.51.100.1 never from the console\n"), std::string::npos);
  EXPECT_TRUE(Holds(*store, "203.0.113.7"));
  EXPECT_EQ(reports_, (std::vector<std::string>{
                          "Ban file quorvane-bans.txt: line 3 is not a ban; kept in the file, "
                          "not applied."}));
}

// The store's write merges with the file: a ban written by hand, or by a
// second server sharing the file, since the store last read it stays.
// The mute file is kept by the same store in the same line format, under
// its own header and words: each file operation in turn.
TEST_F(BanStoreTest, MuteFileFollowsTheBanFileRules) {
  path_ = MuteFilePathFor((dir_ / kBanFileName).string());
  EXPECT_EQ(path_, (dir_ / kMuteFileName).string());
  const auto now = BanClock::now();
  auto store = Store(kMuteFileWords);
  const struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<const char*> in_file;
    std::vector<const char*> not_in_file;
    std::vector<const char*> muted;
    std::vector<const char*> reports;
  } steps[] = {
      {"a mute for a player is written with its name",
       [&] {
         store->Add({Range("203.0.113.7"), BanTimeOf(now) + 1min, "spam", "Carol"});
       },
       {"# Muted players, one per line", "203.0.113.7 ", "[Carol] spam\n"},
       {"Banned addresses"},
       {"203.0.113.7"},
       {}},
      {"a hand edit is reread; a bad line is named as not a mute and kept",
       [&] {
         WriteFile(ReadFile() + "198.51.100.0/24 never flooding\nnonsense\n");
         store->Check(now);
       },
       {"198.51.100.0/24 never flooding\n", "nonsense\n"},
       {},
       {"203.0.113.7", "198.51.100.9"},
       {"Mute file quorvane-mutes.txt: line 6 is not a mute; kept in the file, not applied."}},
      {"a mute that ran out is forgotten and written out",
       [&] { store->Check(now + 2min); },
       {"198.51.100.0/24 ", "# Lines the server cannot read as mutes", "nonsense\n"},
       {"203.0.113.7"},
       {"198.51.100.9"},
       {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    reports_.clear();
    step.act();
    Settle({store.get()});
    const std::string text = ReadFile();
    for (const char* part : step.in_file) EXPECT_NE(text.find(part), std::string::npos) << part;
    for (const char* part : step.not_in_file) EXPECT_EQ(text.find(part), std::string::npos) << part;
    for (const char* address : step.muted) EXPECT_TRUE(Holds(*store, address)) << address;
    EXPECT_EQ(reports_, std::vector<std::string>(step.reports.begin(), step.reports.end()));
  }
  // The ban file keeps its own words.
  EXPECT_EQ(BanList().Format(),
            "# Banned addresses, one per line: ADDRESS[/BITS]  UNTIL (UTC, or never)  [PLAYER]  "
            "REASON\n# Lines starting with # are comments. The server rereads this file when it "
            "changes.\n");
}

TEST_F(BanStoreTest, WritesMergeWithWhatOthersWrote) {
  auto first = Store();
  first->Add({Range("203.0.113.1"), std::nullopt, "first"});
  Settle({first.get()});
  // By hand, with no reread by the store in between.
  WriteFile(ReadFile() + "203.0.113.2 never by hand\n");
  first->Add({Range("203.0.113.3"), std::nullopt, "first again"});
  Settle({first.get()});
  EXPECT_NE(ReadFile().find("203.0.113.2 never by hand\n"), std::string::npos);
  EXPECT_TRUE(Holds(*first, "203.0.113.2"));  // what the merge read holds too

  // A second server on the same file adds one and lifts one of the first's.
  auto second = Store();
  second->Add({Range("203.0.113.4"), std::nullopt, "second"});
  EXPECT_TRUE(second->Remove(Range("203.0.113.1")));
  Settle({second.get()});
  first->Add({Range("203.0.113.5"), std::nullopt, "first, later"});
  Settle({first.get()});
  const std::string text = ReadFile();
  for (const char* kept : {"203.0.113.2 ", "203.0.113.3 ", "203.0.113.4 ", "203.0.113.5 "}) {
    EXPECT_NE(text.find(kept), std::string::npos) << kept << " in\n" << text;
  }
  EXPECT_EQ(text.find("203.0.113.1 "), std::string::npos) << text;
}

// Two stores writing at the same moment (each its own worker) lose nothing:
// the lock makes each read-merge-write whole. A store's end writes what it
// was asked to first.
TEST_F(BanStoreTest, TwoStoresWritingAtOnceKeepEachOthersBans) {
  constexpr std::uint32_t kEach = 40;
  {
    auto first = Store();
    auto second = Store();
    for (std::uint32_t i = 0; i < kEach; ++i) {
      first->Add({{0xC6336400u + i, 32}, std::nullopt, "first"});
      second->Add({{0xC6336500u + i, 32}, std::nullopt, "second"});
      if (i % 8 == 0) owner_.poll();
    }
  }
  const BanList on_disk = ParseClean(ReadFile());
  EXPECT_EQ(on_disk.bans().size(), 2 * kEach);
}

#ifndef _WIN32
// The rewrite never writes through a link planted at a temporary name,
// keeps a linked ban file a link (updating the file it names), and keeps
// the file's mode.
TEST_F(BanStoreTest, RewriteIsSafeWithLinksAndModes) {
  // Links planted where a fixed temporary name would be, beside the link
  // and beside the file it names.
  const fs::path shared_dir = dir_ / "shared";
  fs::create_directories(shared_dir);
  const fs::path victim = dir_ / "victim.txt";
  std::ofstream(victim) << "precious\n";
  fs::create_symlink(victim, path_ + ".tmp");
  fs::create_symlink(victim, dir_ / "shared" / "bans.txt.tmp");
  // The ban file itself a link to a shared file in another folder, mode 0600.
  const fs::path target = shared_dir / "bans.txt";
  std::ofstream(target) << "203.0.113.1 never shared\n";
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(fs::path("shared") / "bans.txt", path_);  // relative, as people make them

  {
    auto store = Store();
    store->Add({Range("203.0.113.2"), std::nullopt, "added"});
    Settle({store.get()});
  }
  EXPECT_EQ(ReadFile(victim), "precious\n");
  EXPECT_TRUE(fs::is_symlink(path_ + ".tmp"));
  EXPECT_TRUE(fs::is_symlink(shared_dir / "bans.txt.tmp"));
  EXPECT_TRUE(fs::is_symlink(path_));
  const std::string text = ReadFile(target);
  EXPECT_NE(text.find("203.0.113.1 never shared\n"), std::string::npos) << text;
  EXPECT_NE(text.find("203.0.113.2 never added\n"), std::string::npos) << text;
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // No temporary file is left beside the target; the lock file is.
  EXPECT_EQ(std::distance(fs::directory_iterator(shared_dir), fs::directory_iterator()), 3);
  EXPECT_TRUE(fs::exists(target.string() + ".lock"));
}
#endif

// The allow file is kept by the same store as the ban file: each file heads
// itself and names its lines in its own words, rereads hand edits, forgets
// entries that ran out, and the ban file stays exactly as it was written.
TEST_F(BanStoreTest, EachKindOfFileKeepsItsOwnWords) {
  const struct Case {
    const AddressFileWords* words;
    const char* file_name;
    const char* header;
    const char* bad_line;
  } cases[] = {
      {&kBanFileWords, kBanFileName,
       "# Banned addresses, one per line: ADDRESS[/BITS]  UNTIL (UTC, or never)  [PLAYER]  "
       "REASON\n# Lines starting with # are comments. The server rereads this file when it "
       "changes.\n",
       "Ban file quorvane-bans.txt: line 5 is not a ban; kept in the file, not applied."},
      {&kAllowFileWords, kAllowFileName,
       "# Allowed addresses, one per line: ADDRESS[/BITS]  UNTIL (UTC, or never)  [PLAYER]  "
       "NOTE\n# Lines starting with # are comments. The server rereads this file when it "
       "changes.\n",
       "Allow file quorvane-allow.txt: line 5 is not an allowed address; kept in the file, not "
       "applied."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_name);
    reports_.clear();
    words_ = c.words;
    path_ = (dir_ / c.file_name).string();
    const auto now = BanClock::now();
    auto store = Store();
    store->Add({Range("203.0.113.7"), BanTimeOf(now) + 1min, "short"});
    store->Check(now);
    Settle({store.get()});
    EXPECT_EQ(ReadFile().substr(0, std::string_view(c.header).size()), c.header);
    // A hand edit: an entry and a line that is not one.
    WriteFile(ReadFile() + "198.51.100.0/24 never by hand\nnonsense\n");
    store->Check(now);
    Settle({store.get()});
    EXPECT_TRUE(Holds(*store, "198.51.100.9"));
    EXPECT_EQ(reports_, std::vector<std::string>{c.bad_line});
    // The timed entry runs out and leaves the file.
    store->Check(now + 2min);
    Settle({store.get()});
    EXPECT_EQ(ReadFile().find("203.0.113.7"), std::string::npos);
    EXPECT_FALSE(Holds(*store, "203.0.113.7"));
    EXPECT_TRUE(Holds(*store, "198.51.100.9"));
  }
}

}  // namespace
}  // namespace quorvane
