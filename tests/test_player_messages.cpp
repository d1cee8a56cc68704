// What the server says to players itself: operator text converted to the
// clients' code page and cut between words into messages; the welcome to
// each new player alone; announcements in turn on a shortened minute, only
// while someone plays.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/player_messages.hpp"
#include "protocol/wire.hpp"
#include "relay_fixture.hpp"
#include "support.hpp"

namespace quorvane::test {
namespace {

TEST(PieceText, ConvertsAndCutsBetweenWords) {
  const std::string a63(63, 'a');
  const std::string nine = "abcdefghi";
  std::string seven_words = nine;
  for (int i = 0; i < 6; ++i) seven_words += " " + nine;  // 69 bytes
  const struct Case {
    const char* what;
    std::string utf8;
    std::vector<std::string> pieces;
  } cases[] = {
      {"empty", "", {}},
      {"blanks only", "   ", {}},
      {"short", "Hi", {"Hi"}},
      {"Windows-1252 letters", "äöü €", {"\xE4\xF6\xFC \x80"}},
      {"unmappable", "日本 ok", {"?? ok"}},
      {"invalid UTF-8",
       "a\xFF"
       "b",
       {"a?b"}},
      {"exactly one message", a63, {a63}},
      {"one byte over, one word", a63 + "b", {a63, "b"}},
      {"blank at the cut", a63 + " b", {a63, "b"}},
      {"cut at the last blank that fits", seven_words, {seven_words.substr(0, 59), nine}},
      {"blanks at the cut dropped", a63.substr(0, 60) + "     word", {a63.substr(0, 60), "word"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto pieces = PieceText(c.utf8);
    EXPECT_EQ(pieces, c.pieces);
    for (const auto& piece : pieces) EXPECT_LE(piece.size(), kPieceBytes);
  }
  // A message carries every byte of a piece and still ends its text in zero.
  const auto message = wire::MakeServerText(a63.data(), a63.size());
  EXPECT_EQ(message[2 + kPieceBytes], 0);
  EXPECT_EQ(message[1 + kPieceBytes], 'a');
}

TEST(PieceText, WelcomeFillsItsFields) {
  EXPECT_EQ(WelcomeText("Hi {name}! Slot {slot}, {players}/{max}. {name}", "Ann", 3, 2, 16),
            "Hi Ann! Slot 3, 2/16. Ann");
  EXPECT_EQ(WelcomeText("Hi {name}", "{slot}", 3, 1, 4), "Hi {slot}")
      << "a name is never read as a field";
}

class PlayerMessagesTest : public RelayTest {
 protected:
  void Enable(MessageSettings settings) {
    OnIo([this, settings] {
      app_->AddService(std::make_unique<PlayerMessages>(*app_, settings));
      return 0;
    });
  }
  static Bytes Text(const std::string& text) {
    const auto message = wire::MakeServerText(text.data(), text.size());
    return Bytes(message.begin(), message.end());
  }
};

TEST_F(PlayerMessagesTest, WelcomeGoesToTheNewPlayerOnly) {
  MessageSettings settings;
  settings.welcome = "Welcome {name}, slot {slot}; {players} of {max} playing.";
  Enable(settings);
  Client ann(relay_port_);
  ASSERT_EQ(ann.Register("Ann"), 1);
  EXPECT_EQ(ann.Read(wire::kTextLength), Text("Welcome Ann, slot 1; 1 of 4 playing."));
  Client bob(relay_port_);
  ASSERT_EQ(bob.Register("Bob"), 2);
  EXPECT_EQ(bob.Read(wire::kTextLength), Text("Welcome Bob, slot 2; 2 of 4 playing."));
  // Ann hears that Bob connected, and then nothing of Bob's welcome: the
  // next thing she gets is what Bob says to everybody.
  const auto connected = wire::MakeConnectNotice(2);
  EXPECT_EQ(ann.Read(wire::kTextLength), Bytes(connected.begin(), connected.end()));
  Bytes said(wire::kTextLength, 0);
  said[0] = 2;
  said[1] = 24;
  said[2] = 'x';
  bob.Write(said);
  EXPECT_EQ(ann.Read(wire::kTextLength), said);
}

TEST_F(PlayerMessagesTest, AnnouncementsTakeTurnsWhileSomeonePlays) {
  MessageSettings settings;
  settings.announce = "First|  |Second";  // a blank line is no announcement
  settings.announce_minutes = 2;
  settings.minute = std::chrono::milliseconds(5);
  Enable(settings);
  Client ann(relay_port_);
  ASSERT_EQ(ann.Register("Ann"), 1);
  ASSERT_TRUE(report_.WaitFor("Ann logged in as User 1"));
  // In turn, starting with the first: none was used up while nobody played.
  for (const char* line : {"First", "Second", "First"}) {
    EXPECT_EQ(ann.Read(wire::kTextLength), Text(line)) << line;
  }
  ASSERT_TRUE(report_.WaitFor("Announcement: First"));
  const auto events = report_.Events();
  const auto login = std::find(events.begin(), events.end(), "Ann logged in as User 1");
  const auto first = std::find(events.begin(), events.end(), "Announcement: First");
  EXPECT_LT(login, first) << "announced while nobody played";
}

}  // namespace
}  // namespace quorvane::test
