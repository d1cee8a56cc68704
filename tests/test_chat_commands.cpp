// Players' commands from the game over loopback: a text that starts with
// the prefix is a command, answered to its sender alone and relayed to
// nobody; logins hold for their connection, wrong passwords wait out the
// page's penalty time, a moderator kicks and bans through the same rows as
// the console but never an admin, and no password reaches the event log.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/setting_table.hpp"
#include "protocol/wire.hpp"
#include "relay_fixture.hpp"
#include "support.hpp"
#include "ui/chat/chat_commands.hpp"
#include "ui/web/password.hpp"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;

// Few rounds: the hash is only as slow as a test can bear.
constexpr std::uint32_t kTestIterations = 1000;

class ChatCommandsTest : public RelayTest {
 protected:
  void Enable(ChatSettings settings) {
    settings.commands = true;
    OnIo([this, settings] {
      app_->server().KeepChat(true);
      app_->AddService(std::make_unique<chat::ChatCommands>(*app_, settings));
      return 0;
    });
  }
  // Logins for both roles, with a penalty time no test waits out.
  void EnableLogins() {
    ChatSettings settings;
    settings.admin_password_hash = web::HashPassword("root pass", kTestIterations);
    settings.moderator_password_hash = web::HashPassword("mod-pass", kTestIterations);
    settings.auth_delay = 60s;
    settings.auth_delay_cap = 60s;
    Enable(settings);
  }
  // A registered client from address `from`, its connect notices read.
  std::unique_ptr<Client> Join(const std::string& name, int slot, const char* from = "127.0.0.1") {
    auto client = std::make_unique<Client>(relay_port_, 0, from);
    EXPECT_EQ(client->Register(name), slot);
    EXPECT_TRUE(report_.WaitFor(name + " logged in as User " + std::to_string(slot)));
    for (auto& other : players_) other->Read(wire::kTextLength);  // its connect notice
    players_.push_back(client.get());
    return client;
  }
  void Leave(Client* client) { std::erase(players_, client); }
  static Bytes Text(int slot, const std::string& cp1252) {
    Bytes text(wire::kTextLength, 0);
    text[0] = static_cast<std::uint8_t>(slot);
    text[1] = wire::kKindText;
    std::copy_n(cp1252.begin(), std::min(cp1252.size(), wire::kTextLength - 3), text.begin() + 2);
    return text;
  }
  // What the client hears up to (and without) the marker text of slot:
  // "slot N: TEXT" for a player's text, "server: TEXT" for server texts in
  // a row (an answer comes in pieces cut at blanks: joined again here),
  // "slot N left" for a departure notice.
  static std::vector<std::string> HeardUntilMarker(Client& client, int marker_slot) {
    std::vector<std::string> heard;
    for (int i = 0; i < 64; ++i) {
      Bytes message = client.Read(2);
      if (message.size() != 2) break;
      const std::string slot = std::to_string(message[0]);
      if (message[1] == wire::kKindDeparture) {
        heard.push_back("slot " + slot + " left");
        continue;
      }
      const Bytes rest = client.Read(wire::kTextLength - 2);
      if (message[1] != wire::kKindText || rest.size() != wire::kTextLength - 2) break;
      message.insert(message.end(), rest.begin(), rest.end());
      const std::string text(reinterpret_cast<const char*>(&message[2]));
      if (message[0] == marker_slot && text == "marker") break;
      if (message[0] == 0 && !heard.empty() && heard.back().starts_with("server: ")) {
        heard.back() += " " + text;
      } else {
        heard.push_back((message[0] == 0 ? "server: " : "slot " + slot + ": ") + text);
      }
    }
    return heard;
  }
  // client (in slot) types text and then a marker: what it hears before
  // its marker, and what the others hear (each player's lines in turn).
  std::pair<std::vector<std::string>, std::vector<std::string>> Exchange(Client& client, int slot,
                                                                         const std::string& text) {
    client.Write(Concat({Text(slot, text), Text(slot, "marker")}));
    std::vector<std::string> others;
    for (Client* other : players_) {
      if (other == &client) continue;
      for (auto& line : HeardUntilMarker(*other, slot)) others.push_back(std::move(line));
    }
    return {HeardUntilMarker(client, slot), others};
  }
  std::vector<std::string> Ask(Client& client, int slot, const std::string& text) {
    return Exchange(client, slot, text).first;
  }
  // client (in slot) logs in: the one answer, which comes when the check
  // has run.
  static std::string Login(Client& client, int slot, const std::string& password) {
    client.Write(Text(slot, "!login " + password));
    // The check runs on a low-priority worker: on a busy machine it waits.
    const Bytes answer = client.Read(wire::kTextLength, 30s);
    if (answer.size() != wire::kTextLength || answer[0] != 0) return "(no server text)";
    return reinterpret_cast<const char*>(&answer[2]);
  }
  std::size_t ChatKept() {
    return OnIo([this] { return app_->server().Chat()->LastSeq(); });
  }

  std::vector<Client*> players_;
};

bool AnyStartsWith(const std::vector<std::string>& lines, const std::string& start) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.starts_with(start); });
}

// Each typed line, what its sender hears and what the other player hears.
// A command is answered to its sender alone, relayed to nobody and never
// kept; plain text (and a prefix inside it) goes to everyone as before.
TEST_F(ChatCommandsTest, CommandsAreAnsweredToTheSenderAloneAndNeverRelayed) {
  Enable({});
  auto ann = Join("Ann", 1);
  auto bob = Join("Bob", 2);
  const std::string players_only = "commands: help | players | join CODE | login PASSWORD";
  const struct Case {
    const char* what;
    std::string typed;  // Windows-1252, as the client sends it
    std::vector<std::string> ann_hears;
    bool relayed;
  } cases[] = {
      {"plain text", "hello !kick 2", {"slot 1: hello !kick 2"}, true},
      {"the players", "!players", {"server: Players (2): 1 Ann, 2 Bob"}, false},
      {"an unknown command, read from Windows-1252",
       "!caf\xE9",
       {"server: Unknown command 'caf\xE9'. " + players_only},
       false},
      {"a moderator's command",
       "!kick 2",
       {"server: Unknown command 'kick'. " + players_only},
       false},
      {"the prefix alone", "!", {"server: " + players_only}, false},
      {"join without a private mode", "!join 1234", {"server: This server is not private."}, false},
      {"a login without passwords set",
       "!login secret",
       {"server: This server has no logins."},
       false},
      {"bad arguments",
       "!players now",
       {"server: 'now' is more than players takes: players."},
       false},
  };
  std::size_t relayed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [ann_hears, bob_hears] = Exchange(*ann, 1, c.typed);
    EXPECT_EQ(ann_hears, c.ann_hears);
    EXPECT_EQ(bob_hears, c.relayed ? std::vector<std::string>{"slot 1: " + c.typed}
                                   : std::vector<std::string>{});
    relayed += c.relayed ? 2 : 1;  // the text and the marker, or the marker
  }
  EXPECT_EQ(ChatKept(), relayed) << "a command was kept in the chat ring";
  EXPECT_EQ(bob->Silent(50ms), true);
}

// !help lists what the caller's role may run, and a login holds for its
// connection only: a new connection in the same slot is a player again.
TEST_F(ChatCommandsTest, HelpFollowsTheRoleAndALoginEndsWithItsConnection) {
  EnableLogins();
  auto ann = Join("Ann", 1);
  auto bob = Join("Bob", 2);
  const std::string everyone = "server: commands: help | players | join CODE | login PASSWORD";
  const std::string moderators =
      everyone +
      " | kick SLOT|NAME | ban SLOT|NAME|ADDRESS[/BITS] [MINUTES] [REASON] | mute "
      "SLOT|NAME|ADDRESS[/BITS] [MINUTES] [REASON] | unmute SLOT|NAME|ADDRESS[/BITS] | admit "
      "SLOT|NAME | say TEXT";
  const struct Case {
    const char* what;
    const char* password;  // empty: no login
    const char* answer;
    std::string help;
  } cases[] = {
      {"a player", "", "", everyone},
      {"a moderator", "mod-pass", "Logged in as a moderator until you leave.", moderators},
      {"an admin", "root pass", "Logged in as an admin until you leave.",
       moderators + " | tell SLOT|NAME TEXT | bans | unban ADDRESS[/BITS]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (*c.password != '\0') {
      EXPECT_EQ(Login(*ann, 1, c.password), c.answer);
    }
    EXPECT_EQ(Ask(*ann, 1, "!help"), std::vector<std::string>{c.help});
  }
  // Ann, an admin now, leaves; the next in slot 1 is nobody's admin.
  Leave(ann.get());
  ann.reset();
  ASSERT_TRUE(report_.WaitForPart("Ann (User: 1) kicked."));
  bob->Read(2);  // Ann's departure
  auto next = Join("Ann", 1);
  EXPECT_EQ(Ask(*next, 1, "!help"), std::vector<std::string>{everyone});
  EXPECT_TRUE(AnyStartsWith(Ask(*next, 1, "!kick 2"), "server: Unknown command 'kick'"));
}

// A wrong password is answered at once and counted for its address: the
// next try from there waits out the penalty time, even with the right
// password; another address is not held up. No password reaches the log.
TEST_F(ChatCommandsTest, WrongPasswordsWaitThePenaltyAndStayOutOfTheLog) {
  EnableLogins();
  auto ann = Join("Ann", 1);
  auto eve = Join("Eve", 2, "127.0.0.2");
  const struct Case {
    Client* who;
    int slot;
    const char* password;
    const char* answer;
  } cases[] = {
      {eve.get(), 2, "guess-one", "Wrong password."},
      {eve.get(), 2, "mod-pass", "Too many wrong passwords: try again in 60 s."},
      {ann.get(), 1, "mod-pass", "Logged in as a moderator until you leave."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    EXPECT_EQ(Login(*c.who, c.slot, c.password), c.answer);
  }
  // A mistyped login is no command: its word is logged, never what follows.
  EXPECT_TRUE(AnyStartsWith(Ask(*eve, 2, "!logn guess-two"), "server: Unknown command 'logn'"));
  ASSERT_TRUE(report_.WaitFor("chat Eve (User 2): logn"));
  ASSERT_TRUE(report_.WaitFor("chat Ann (User 1): logged in as a moderator."));
  const auto events = report_.Events();
  EXPECT_NE(std::find(events.begin(), events.end(), "chat Eve (User 2): login"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(),
                      "chat Eve (User 2) from 127.0.0.2: wrong password (1 in a row)."),
            events.end());
  // One wrong password and one login counted; the try in the penalty time checked nothing.
  EXPECT_EQ(OnIo([this] {
              const ModerationCounts& counts = app_->moderation();
              return std::pair{counts.Of(ModerationAction::kLoginWrong, ModerationSurface::kChat),
                               counts.Of(ModerationAction::kLogin, ModerationSurface::kChat)};
            }),
            (std::pair<std::uint64_t, std::uint64_t>{1, 1}));
  for (const auto& event : events) {
    for (const char* secret : {"guess-one", "guess-two", "mod-pass"}) {
      EXPECT_EQ(event.find(secret), std::string::npos) << event;
    }
  }
}

// A moderator kicks and bans through the console's rows, by name or slot,
// but not an admin, and bans no address; the ban holds on the next try.
TEST_F(ChatCommandsTest, AModeratorKicksAndBansButNeverAnAdmin) {
  EnableLogins();
  auto mod = Join("Mod", 1);
  auto boss = Join("Boss", 2);
  ASSERT_EQ(Login(*mod, 1, "mod-pass"), "Logged in as a moderator until you leave.");
  ASSERT_EQ(Login(*boss, 2, "root pass"), "Logged in as an admin until you leave.");
  const struct Case {
    const char* typed;
    const char* answer;
  } refused[] = {
      {"!kick Boss", "server: Boss (User: 2) outranks you: nothing was done."},
      {"!ban 2 5 rude", "server: Boss (User: 2) outranks you: nothing was done."},
      {"!ban 127.0.0.3", "server: Moderators ban a player by slot or name, not an address."},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(Ask(*mod, 1, c.typed), std::vector<std::string>{c.answer});
  }
  // Carl's departure notice comes first: the kick ends him at once. The
  // departure row names who kicked; a moderator's ban ends within a day.
  const struct Step {
    int by;  // 1: the moderator, 2: the admin
    const char* typed;
    std::vector<std::string> hears;
    const char* departure;  // the departure row
  } steps[] = {
      {1,
       "!kick Carl",
       {"slot 3 left", "server: Kicked Carl (User: 3)."},
       "Carl (User: 3) kicked. (kicked by a moderator)"},
      {2,
       "!kick Carl",
       {"slot 3 left", "server: Kicked Carl (User: 3)."},
       "Carl (User: 3) kicked. (kicked by an admin)"},
      {1,
       "!ban 3 5 spam",
       {"slot 3 left", "server: Banned Carl (User: 3, 127.0.0.3) for 5 minutes: spam."},
       "Carl (User: 3) kicked. (banned)"},
      {2, "!unban 127.0.0.3", {"server: Ban on 127.0.0.3 lifted."}, nullptr},
      {1,
       "!ban 3",
       {"slot 3 left",
        "server: Banned Carl (User: 3, 127.0.0.3) for 1440 minutes. (a moderator bans for a "
        "day at most)"},
       "Carl (User: 3) kicked. (banned)"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.typed);
    std::unique_ptr<Client> carl;
    if (step.departure != nullptr) {
      carl = Join("Carl", 3, "127.0.0.3");
      Leave(carl.get());
    }
    EXPECT_EQ(Ask(step.by == 1 ? *mod : *boss, step.by, step.typed), step.hears);
    if (step.departure == nullptr) continue;
    EXPECT_TRUE(carl->WaitClosed());
    EXPECT_TRUE(report_.WaitFor(step.departure));
  }
  Client again(relay_port_, 0, "127.0.0.3");
  EXPECT_TRUE(again.WaitClosed()) << "the ban did not hold";
  const auto events = report_.Events();
  for (const char* row : {"chat Mod (User 1): kick Carl", "chat Boss (User 2): kick Carl",
                          "chat Mod (User 1): ban 3 5 spam", "chat Mod (User 1): ban 3"}) {
    EXPECT_NE(std::find(events.begin(), events.end(), row), events.end()) << row;
  }
  // Kicking oneself ends the connection whose message is being read: the
  // rest of what it sent is dropped with it and the relay goes on.
  mod->Write(Concat({Text(1, "!kick 1"), Text(1, "after the kick")}));
  EXPECT_TRUE(mod->WaitClosed());
  Leave(mod.get());
  EXPECT_EQ(Ask(*boss, 2, "!players"),
            (std::vector<std::string>{"slot 1 left", "server: Players (1): 2 Boss"}));
}

// What may start a command: never empty, never '/', which starts the
// game's own quit request. The chat commands and the lobby read a taken
// prefix in the game's Windows-1252 bytes, and a refused one as "!".
TEST(ChatPrefix, SettingRefusesWhatCannotStartACommand) {
  const SettingRow* row = nullptr;
  for (const SettingRow& r : SettingTable()) {
    if (r.key != nullptr && std::string(r.key) == "PREFIX") row = &r;
  }
  ASSERT_NE(row, nullptr);
  const struct Case {
    const char* prefix;
    bool taken;
    const char* game;
  } cases[] = {{"!", true, "!"},           {"!!", true, "!!"},  {".", true, "."},
               {"\xC2\xA7", true, "\xA7"}, {"", false, "!"},    {"/", false, "!"},
               {"/x", false, "!"},         {"! x", false, "!"}, {"123456789", false, "!"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(ParseSetting(*row, c.prefix).why_not.empty(), c.taken);
    EXPECT_EQ(GamePrefix(c.prefix), c.game);
  }
}

}  // namespace
}  // namespace quorvane::test
