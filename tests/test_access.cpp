// Private servers: a player from an allowed address plays at once; anyone
// else waits in the lobby, hearing only the server and heard by nobody, until
// it types the join code or the operator admits it. Wrong codes are answered
// and the fifth bans the address; a player left in the lobby too long is
// dropped. Real clients over loopback: 127.0.0.1 is allowed, 127.0.0.2 is not.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/access.hpp"
#include "app/command_engine.hpp"
#include "app/commands.hpp"
#include "protocol/wire.hpp"
#include "relay_fixture.hpp"
#include "support.hpp"
#include "text_messages.hpp"

namespace quorvane::test {
namespace {

constexpr const char kAllowed[] = "127.0.0.1";
constexpr const char kStranger[] = "127.0.0.2";
constexpr const char kCode[] = "K7PQ2XMA";

TEST(JoinCode, ReadsTheJoinCommandOnly) {
  const struct Case {
    const char* text;
    const char* prefix;
    std::optional<std::string> code;
  } cases[] = {
      {"!join K7PQ", "!", "K7PQ"},
      {"  !JOIN   k7pq  ", "!", "k7pq"},
      {"!join", "!", ""},
      {"!joinK7PQ", "!", std::nullopt},
      {"join K7PQ", "!", std::nullopt},
      {"hello", "!", std::nullopt},
      {"", "!", std::nullopt},
      {"!", "!", std::nullopt},
      // Another [Chat] PREFIX: the lobby reads that one, and only that one.
      {"#join K7PQ", "#", "K7PQ"},
      {"!join K7PQ", "#", std::nullopt},
      {"qv.join K7PQ", "qv.", "K7PQ"},
      {"qv join K7PQ", "qv.", std::nullopt},
      {"qv.", "qv.", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " " + c.text);
    EXPECT_EQ(JoinCodeOf(c.text, c.prefix), c.code);
  }
  // The sentences say the prefix the lobby reads.
  EXPECT_EQ(LobbySentence(kPrivateSentence, "!"), kPrivateSentence);
  EXPECT_EQ(LobbySentence(kPrivateSentence, "qv."),
            "This server is private. Type qv.join CODE, or ask the operator.");
  EXPECT_EQ(LobbySentence(kReservedSentence, "#"),
            "This name is reserved. Type #login PASSWORD, or choose another.");
  EXPECT_TRUE(SameJoinCode("k7pq2xma", kCode));
  EXPECT_FALSE(SameJoinCode("K7PQ2XM", kCode));
  EXPECT_FALSE(SameJoinCode("K7PQ2XMAB", kCode));
  EXPECT_FALSE(SameJoinCode("", ""));  // no code: nothing opens the lobby
  const std::string fresh = NewJoinCode();
  EXPECT_EQ(fresh.size(), 8u);
  EXPECT_EQ(fresh.find_first_of("01ILO"), std::string::npos) << fresh;
}

class AccessTest : public RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    settings_path_ = dir_ + "/server.ini";
    engine_ = std::make_unique<CommandEngine>(*app_, OperatorCommands());
  }
  void Enable(AccessSettings settings) {
    settings.private_mode = true;
    OnIo([this, settings] {
      auto access = std::make_unique<AccessControl>(*app_, settings, AllowPath(), settings_path_,
                                                    std::chrono::milliseconds(50));
      app_->SetAccessControl(access.get());
      app_->AddService(std::move(access));
      return 0;
    });
  }
  // Private mode with the code and 127.0.0.1 on the allow list.
  void EnableWithAllowed(AccessSettings settings = {}) {
    settings.join_code = kCode;
    Enable(settings);
    ASSERT_EQ(Ask("allow 127.0.0.1").lines.at(0), "Allowed 127.0.0.1 until lifted.");
  }
  std::string AllowPath() const { return dir_ + "/" + kAllowFileName; }
  std::string ReadAllowFile() const {
    std::ifstream in(AllowPath(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  Answer Ask(const std::string& line) {
    auto answered = std::make_shared<std::promise<Answer>>();
    auto answer = answered->get_future();
    engine_->Run(Caller{Role::kOperator, nullptr, "console"}, line,
                 [answered](Answer given) { answered->set_value(std::move(given)); });
    if (answer.wait_for(5s) != std::future_status::ready) return Answer{Outcome::kDone, {}};
    return answer.get();
  }
  // Each line's answer is one line that starts with the one given.
  void ExpectAnswers(const std::vector<std::pair<std::string, std::string>>& cases) {
    for (const auto& [line, expected] : cases) {
      SCOPED_TRACE(line);
      const Answer answer = Ask(line);
      ASSERT_EQ(answer.lines.size(), 1u);
      EXPECT_EQ(answer.lines[0].substr(0, expected.size()), expected);
    }
  }
  // The app's count of an action from a surface.
  std::uint64_t Counted(ModerationAction action, ModerationSurface surface) {
    return OnIo([&] { return app_->moderation().Of(action, surface); });
  }
  // Ann (allowed, slot 1) plays; Bob (127.0.0.2, slot 2) is held and told so.
  void AnnPlaysBobWaits(Client& ann, Client& bob) {
    ASSERT_EQ(ann.Register("Ann"), 1);
    ASSERT_TRUE(report_.WaitFor("Ann logged in as User 1"));
    ASSERT_EQ(bob.Register("Bob"), 2);
    ASSERT_TRUE(report_.WaitFor("Bob logged in as User 2 (held in the lobby)"));
    EXPECT_EQ(bob.Read(wire::kTextLength), ServerText(kPrivateSentence));
  }

  std::string settings_path_;
  std::unique_ptr<CommandEngine> engine_;
};

TEST_F(AccessTest, HeldPlayerHearsOnlyTheServerUntilItJoins) {
  EnableWithAllowed();
  Client ann(relay_port_, 0, kAllowed);
  Client bob(relay_port_, 0, kStranger);
  AnnPlaysBobWaits(ann, bob);
  // Nobody hears of Bob, and Bob hears nobody: Ann's text and position.
  ann.Write(PlayerText(1, "hi all"));
  ann.Write(Position(1, 1, 2, 3));
  EXPECT_EQ(ann.Read(wire::kTextLength), PlayerText(1, "hi all"));  // texts go to all
  // Bob's own messages go nowhere; any text but a join earns the sentence.
  bob.Write(Position(2, 1, 2, 3));
  bob.Write(PlayerText(2, "hello?"));
  EXPECT_EQ(bob.Read(wire::kTextLength), ServerText(kPrivateSentence));
  bob.Write(PlayerText(2, "!join WRONG"));
  EXPECT_EQ(bob.Read(wire::kTextLength), ServerText("Wrong code."));
  ASSERT_TRUE(report_.WaitFor("Bob (User: 2) from 127.0.0.2 gave a wrong join code (1 of 5)."));
  EXPECT_TRUE(ann.Silent());
  for (const auto& event : report_.Events()) {
    EXPECT_EQ(event.find("WRONG"), std::string::npos) << "a wrong code is never logged: " << event;
  }
  EXPECT_EQ(report_.Rows(),
            (std::vector<std::pair<int, std::string>>{{1, "Ann"}, {2, "Bob (held)"}}));

  bob.Write(PlayerText(2, "!join k7pq2xma"));
  EXPECT_EQ(bob.Read(wire::kTextLength), ServerText("Welcome in: you can play now."));
  EXPECT_EQ(ann.Read(wire::kTextLength), Notice(wire::MakeConnectNotice(2)));
  ASSERT_TRUE(
      report_.WaitFor("Bob (User: 2) from 127.0.0.2 joined with the join code. Its address is "
                      "allowed for 30 days."));
  EXPECT_EQ(Counted(ModerationAction::kJoinCode, ModerationSurface::kChat), 1u);
  EXPECT_EQ(Counted(ModerationAction::kJoinCodeWrong, ModerationSurface::kChat), 1u);
  // Relaying both ways begins.
  bob.Write(PlayerText(2, "thanks"));
  EXPECT_EQ(ann.Read(wire::kTextLength), PlayerText(2, "thanks"));
  ann.Write(PlayerText(1, "welcome"));
  EXPECT_EQ(bob.Read(2 * wire::kTextLength),
            Concat({PlayerText(2, "thanks"), PlayerText(1, "welcome")}));
  // The address is remembered in the allow file, with the player's name.
  ASSERT_TRUE(
      WaitUntil([&] { return ReadAllowFile().find("127.0.0.2 ") != std::string::npos; }, 5s));
  const std::string file = ReadAllowFile();
  const auto line = file.substr(file.find("127.0.0.2 "));
  EXPECT_NE(line.substr(0, line.find('\n')).find(" Bob"), std::string::npos) << file;
}

TEST_F(AccessTest, OperatorAdmitsAndNothingIsRememberedWithoutDays) {
  AccessSettings settings;
  settings.remember_days = 0;
  EnableWithAllowed(settings);
  Client ann(relay_port_, 0, kAllowed);
  Client bob(relay_port_, 0, kStranger);
  AnnPlaysBobWaits(ann, bob);
  ExpectAnswers({
      {"admit 1", "Ann (User: 1) is not waiting in the lobby."},
      {"admit 3", "No user in slot 3."},
      {"admit Bob", "Admitted Bob (User: 2)."},
      {"admit 2", "Bob (User: 2) is not waiting in the lobby."},
  });
  EXPECT_EQ(ann.Read(wire::kTextLength), Notice(wire::MakeConnectNotice(2)));
  EXPECT_EQ(bob.Read(wire::kTextLength), ServerText("The operator let you in: you can play now."));
  EXPECT_EQ(report_.Rows(), (std::vector<std::pair<int, std::string>>{{1, "Ann"}, {2, "Bob"}}));
  EXPECT_EQ(Ask("allowed").lines, std::vector<std::string>{"127.0.0.1  until lifted"});
  // Only the admit that let someone in is an action.
  EXPECT_EQ(Counted(ModerationAction::kAdmit, ModerationSurface::kConsole), 1u);
}

TEST_F(AccessTest, FifthWrongCodeBansTheAddress) {
  EnableWithAllowed();
  Client ann(relay_port_, 0, kAllowed);
  Client bob(relay_port_, 0, kStranger);
  AnnPlaysBobWaits(ann, bob);
  for (int i = 1; i <= kWrongCodesBeforeBan; ++i) {
    bob.Write(PlayerText(2, "!join nope" + std::to_string(i)));
    EXPECT_EQ(bob.Read(wire::kTextLength), ServerText("Wrong code.")) << i;
  }
  EXPECT_TRUE(bob.WaitClosed());
  ASSERT_TRUE(
      report_.WaitFor("Banned Bob (User: 2, 127.0.0.2) for 10 minutes: 5 wrong join codes."));
  EXPECT_EQ(Ask("bans").lines.size(), 1u);
  // Ann never heard of Bob: no connect notice and no departure notice.
  EXPECT_TRUE(ann.Silent());
  // Counted where their rows are written: the codes from the chat, the ban by the server.
  EXPECT_EQ(Counted(ModerationAction::kJoinCodeWrong, ModerationSurface::kChat),
            static_cast<std::uint64_t>(kWrongCodesBeforeBan));
  EXPECT_EQ(Counted(ModerationAction::kBan, ModerationSurface::kServer), 1u);
  EXPECT_EQ(Counted(ModerationAction::kJoinCode, ModerationSurface::kChat), 0u);
}

TEST_F(AccessTest, LobbyTimeDropsTheWaitingPlayerWithItsReason) {
  AccessSettings settings;
  settings.lobby_seconds = 2;
  settings.lobby_second = std::chrono::milliseconds(100);
  EnableWithAllowed(settings);
  Client ann(relay_port_, 0, kAllowed);
  Client bob(relay_port_, 0, kStranger);
  AnnPlaysBobWaits(ann, bob);
  Bytes told;
  EXPECT_TRUE(bob.WaitClosed(5s, &told));
  EXPECT_EQ(told,
            Concat({ServerText("You waited in the lobby longer than 2 seconds without joining."),
                    ServerText("Goodbye.")}));
  EXPECT_TRUE(report_.WaitFor("Bob (User: 2) kicked. (too long in the lobby)"));
  EXPECT_TRUE(ann.Silent());  // no departure notice for a player nobody knew
  EXPECT_TRUE(report_.WaitRows(1));
}

TEST_F(AccessTest, EngineRowsAnswerInOneLine) {
  Enable({});  // private, without a code: one is made and saved
  std::string code;
  ASSERT_TRUE(WaitUntil(
      [&] {
        code = OnIo([this] { return app_->Access()->code(); });
        return !code.empty();
      },
      5s));
  ExpectAnswers({
      {"joincode", "Join code: " + code},
      {"joincode old", "joincode takes nothing or `new`."},
      {"allow 203.0.113.0/24 30 friends", "Allowed 203.0.113.0/24 for 30 minutes: friends."},
      {"allowed", "203.0.113.0/24  30 min left  friends"},
      {"disallow 203.0.113.0/24", "203.0.113.0/24 is no longer allowed."},
      {"disallow 203.0.113.0/24", "203.0.113.0/24 is not on the allow list."},
      {"allowed", "No allowed addresses."},
      {"allow 203.0.113.7", "Allowed 203.0.113.7 until lifted."},
      {"allowed", "203.0.113.7  until lifted"},
      {"disallow 1.2.3.4/33", "'1.2.3.4/33' cannot be read as an IPv4 address or range"},
  });
  // The code made at the start is in the settings file; a new one replaces it.
  std::ifstream ini(settings_path_);
  std::stringstream text;
  text << ini.rdbuf();
  EXPECT_NE(text.str().find("JOIN_CODE=" + code), std::string::npos) << text.str();
  const std::string fresh = Ask("joincode new").lines.at(0);
  EXPECT_EQ(fresh.rfind("New join code: ", 0), 0u);
  EXPECT_NE(fresh, "New join code: " + code);
}

}  // namespace
}  // namespace quorvane::test
