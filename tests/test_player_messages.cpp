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

// What the page shows before saving: the welcome filled in for an example
// player and every announcement line, as the messages they become, with
// each '?' that stands for a character the clients lack marked (a typed '?'
// is not).
TEST(PreviewMessages, ShowsTheMessagesAPlayerWouldGet) {
  const std::string nine = "abcdefghi";
  std::string seven_words = nine;
  for (int i = 0; i < 6; ++i) seven_words += " " + nine;  // 69 bytes: two messages
  const struct Case {
    const char* what;
    std::string welcome;
    std::string announce;
    std::vector<PreviewPiece> welcome_pieces;
    std::vector<std::vector<PreviewPiece>> announcements;
  } cases[] = {
      {"nothing set", "", "", {}, {}},
      {"fields filled in",
       "Hi {name} in {slot}, {players}/{max}",
       "",
       {{"Hi Zoe in 7, 3/32", {}}},
       {}},
      {"Windows-1252 letters kept", "äöü €", "", {{"äöü €", {}}}, {}},
      {"unmappable marked, a typed ? not", "日本 ok?", "", {{"?? ok?", {0, 1}}}, {}},
      {"lines in turn, blank ones left out",
       "",
       "One |  | Two ☃",
       {},
       {{{"One", {}}}, {{"Two ?", {4}}}}},
      {"split between words, marks counted per message",
       seven_words + " ☃x",
       "",
       {{seven_words.substr(0, 59), {}}, {nine + " ?x", {10}}},
       {}},
  };
  const ExamplePlayer zoe{"Zoe", 7, 3, 32};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MessageSettings settings;
    settings.welcome = c.welcome;
    settings.announce = c.announce;
    const MessagePreview preview = PreviewMessages(settings, zoe);
    const auto same = [](const std::vector<PreviewPiece>& got,
                         const std::vector<PreviewPiece>& want) {
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].text, want[i].text);
        EXPECT_EQ(got[i].unmappable, want[i].unmappable) << got[i].text;
      }
    };
    same(preview.welcome, c.welcome_pieces);
    ASSERT_EQ(preview.announcements.size(), c.announcements.size());
    for (std::size_t i = 0; i < c.announcements.size(); ++i) {
      same(preview.announcements[i], c.announcements[i]);
    }
  }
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

// A welcome or announcements set while the program runs hold for the next
// player and the next announcement, with no restart; clearing them stops them.
TEST_F(PlayerMessagesTest, ChangesHoldAtOnce) {
  MessageSettings settings;
  settings.minute = std::chrono::milliseconds(5);
  Enable(settings);  // nothing to say yet
  OnIo([this] {
    app_->Messages()->SetWelcome("Hello {name}");
    return 0;
  });
  Client ann(relay_port_);
  ASSERT_EQ(ann.Register("Ann"), 1);
  EXPECT_EQ(ann.Read(wire::kTextLength), Text("Hello Ann"));
  OnIo([this] {
    app_->Messages()->SetAnnounce("Tick");
    app_->Messages()->SetAnnounceMinutes(1);
    app_->Messages()->SetWelcome("");
    return 0;
  });
  EXPECT_EQ(ann.Read(wire::kTextLength), Text("Tick"));
  Client bob(relay_port_);
  ASSERT_EQ(bob.Register("Bob"), 2);
  // Bob's first message is an announcement, not a welcome.
  EXPECT_EQ(bob.Read(wire::kTextLength), Text("Tick"));
}

}  // namespace
}  // namespace quorvane::test
