// The command engine with the operator's rows, against a live relay on
// 127.0.0.1 with bans: every command with good and bad arguments gives its
// one answer line; roles and surfaces limit what runs; a front end's typed
// values are checked like typed words.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "app/command_engine.hpp"
#include "app/commands.hpp"
#include "app/player_messages.hpp"
#include "app/relay_app.hpp"
#include "app/setting_table.hpp"
#include "protocol/wire.hpp"
#include "relay_fixture.hpp"
#include "server/connection.hpp"
#include "support.hpp"

namespace quorvane::test {
namespace {

// The host's controls as a record of what the rows asked for. The server
// counts as running: start is refused, stop is taken.
class FakeControls final : public HostControls {
 public:
  // The fixed port here is what a bare "port" reports as "Port: 1500"; "port 1600" reaches SetPort
  // instead and never changes this value.
  std::string Port() override { return "1500"; }
  std::string Users() override { return "16"; }
  // Reads the public field, so a test can set it to false and see a value answered as set for the
  // next start rather than applied at the next start.
  bool Running() override { return running; }
  // Runs the refusal callback at once and records nothing, so "start" gets the already-running
  // answer and `calls` stays unchanged.
  void Start(std::function<void()> refused) override { refused(); }
  // Only records the request; the callback it is handed is not run.
  void Stop(std::function<void()>) override { calls.push_back("stop"); }
  // SetPort and SetUsers record each accepted value in arrival order, so after the first case
  // table `calls` reads "users 32", "port 1600", "quit"; refused lines such as "users 500" add
  // nothing.
  void SetPort(int port) override { calls.push_back("port " + std::to_string(port)); }
  void SetUsers(int users) override { calls.push_back("users " + std::to_string(users)); }
  std::vector<std::pair<std::string, std::string>> Players() override {
    // The second name carries an escape byte and control text, so "list" can be checked to print
    // it escaped as "Bob\x1B[2J" rather than raw.
    return {{"1", "Ann"}, {"2", "Bob\x1b[2J"}};
  }
  // Returned unchanged as the one answer line of "reopen".
  std::string ReopenLogFile() override { return "Log file events.log reopened."; }
  // Recorded last; the "quit" case is the final accepted line in the table that touches the
  // controls.
  void Quit() override { calls.push_back("quit"); }

  // Every control request the rows made, in order; tests compare it whole, so an extra or missing
  // call fails.
  std::vector<std::string> calls;
  // Starts true, so a fresh fixture treats the server as already running.
  bool running = true;
};

// Runs the operator's rows against the fixture's live relay, answering through the fake controls
// above.
class CommandEngineTest : public RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    // Built only after the base SetUp, since the engine takes the app that SetUp creates.
    engine_ = std::make_unique<CommandEngine>(*app_, OperatorCommands());
  }

  // The answer to a typed line, from this thread as the host's.
  Answer Ask(const std::string& line, Role role = Role::kOperator, bool with_controls = true) {
    // Runs on the test thread, standing in for the host; with_controls false passes a null
    // controls pointer, which the "users" rows answer as not available here. The "console" source
    // is what prefixes this caller's event-log rows.
    return Wait([&](Reply reply) {
      engine_->Run(Caller{role, with_controls ? &controls_ : nullptr, "console"}, line,
                   std::move(reply));
    });
  }
  // The answer to a row run with typed values, as the page runs it.
  Answer AskOnRelay(const std::string& name, Args args, Role role = Role::kOperator) {
    return Wait([&](Reply reply) {
      app_->Post([this, name, args, role, reply = std::move(reply)] {
        engine_->RunOnRelay(Caller{role, nullptr, "page 127.0.0.1"}, name, args, reply);
      });
    });
  }
  template <typename F>
  Answer Wait(F run) {
    // The promise sits in a shared_ptr copied into the reply, so a reply that comes after Wait has
    // given up still sets a live promise.
    auto answered = std::make_shared<std::promise<Answer>>();
    auto answer = answered->get_future();
    run([answered](Answer given) { answered->set_value(std::move(given)); });
    // After 5 s with no answer this returns kDone with no lines, so callers that assert on line
    // count fail instead of hanging.
    if (answer.wait_for(5s) != std::future_status::ready) return Answer{Outcome::kDone, {}};
    return answer.get();
  }

  FakeControls controls_;
  // One engine per test, built from OperatorCommands; both Ask and AskOnRelay go through it.
  std::unique_ptr<CommandEngine> engine_;
};

// Every typed line in the table must give at least one line, whose first line and outcome are
// compared.
TEST_F(CommandEngineTest, EachCommandAnswersInOneLine) {
  const struct Case {
    const char* line;
    Outcome outcome;
    std::string answer;
  } cases[] = {
      {"users abc", Outcome::kRefused, "users needs a number from 1 to 254, not 'abc'."},
      {"users -3", Outcome::kRefused, "users needs a number from 1 to 254, not '-3'."},
      {"users 0", Outcome::kRefused, "users needs a number from 1 to 254, not '0'."},
      {"users 500", Outcome::kRefused, "users needs a number from 1 to 254, not '500'."},
      {"users", Outcome::kDone, "Users: 16"},
      {"users 32", Outcome::kDone, "Users: 32 (applies at the next start)"},
      {"port 99999", Outcome::kRefused, "port needs a number from 0 to 65535, not '99999'."},
      {"port 1x", Outcome::kRefused, "port needs a number from 0 to 65535, not '1x'."},
      {"port", Outcome::kDone, "Port: 1500"},
      {"port  1600 ", Outcome::kDone, "Port: 1600 (applies at the next start)"},
      {"kick", Outcome::kRefused,
       "kick needs a slot from 1 to 254 or a player's name: kick SLOT|NAME."},
      {"kick 0", Outcome::kRefused, "kick needs a slot from 1 to 254 or a player's name, not '0'."},
      {"kick 255", Outcome::kRefused,
       "kick needs a slot from 1 to 254 or a player's name, not '255'."},
      {"kick abc", Outcome::kGone, "No player is called 'abc'."},
      {"kick \"Big Bob\"", Outcome::kGone, "No player is called 'Big Bob'."},
      {"kick 2 now", Outcome::kRefused, "'now' is more than kick takes: kick SLOT|NAME."},
      {"kick 3", Outcome::kGone, "No user in slot 3."},
      {"ban", Outcome::kRefused,
       "ban needs a slot, a player's name or an IPv4 address[/BITS]: ban "
       "SLOT|NAME|ADDRESS[/BITS] [MINUTES] [REASON]."},
      {"ban 3 0 spam", Outcome::kRefused, "ban needs minutes from 1 to 5256000, not '0'."},
      {"ban 1.2.3.4 -5", Outcome::kRefused, "ban needs minutes from 1 to 5256000, not '-5'."},
      {"ban 192.168.1.300", Outcome::kRefused,
       "'192.168.1.300' cannot be read as an IPv4 address or range (ADDRESS[/BITS], BITS 0 to "
       "32, host bits zero)."},
      {"ban 1.2.3.4/33", Outcome::kRefused,
       "'1.2.3.4/33' cannot be read as an IPv4 address or range (ADDRESS[/BITS], BITS 0 to 32, "
       "host bits zero)."},
      {"ban ::1", Outcome::kRefused,
       "'::1' cannot be read as an IPv4 address or range (ADDRESS[/BITS], BITS 0 to 32, host "
       "bits zero)."},
      {"ban 3 5", Outcome::kGone, "No user in slot 3."},
      {"ban Zed 5", Outcome::kGone, "No player is called 'Zed'."},
      {"ban 203.0.113.7 30 spam", Outcome::kDone, "Banned 203.0.113.7 for 30 minutes: spam."},
      {"ban 198.51.100.0/24 bot net", Outcome::kDone,
       "Banned 198.51.100.0/24 until lifted: bot net."},
      {"unban 203.0.113.9", Outcome::kDone, "No ban for 203.0.113.9."},
      {"unban 203.0.113", Outcome::kRefused,
       "'203.0.113' cannot be read as an IPv4 address or range (ADDRESS[/BITS], BITS 0 to 32, "
       "host bits zero)."},
      {"unban 198.51.100.0/24", Outcome::kDone, "Ban on 198.51.100.0/24 lifted."},
      {"bans", Outcome::kDone, "203.0.113.7  30 min left  spam"},
      {"mute", Outcome::kRefused,
       "mute needs a slot, a player's name or an IPv4 address[/BITS]: mute "
       "SLOT|NAME|ADDRESS[/BITS] [MINUTES] [REASON]."},
      {"mute 3 5", Outcome::kGone, "No user in slot 3."},
      {"mute 1.2.3.4 0", Outcome::kRefused, "mute needs minutes from 1 to 5256000, not '0'."},
      {"mute 203.0.113.7 30 spam", Outcome::kDone, "Muted 203.0.113.7 for 30 minutes: spam."},
      {"mute 198.51.100.0/24", Outcome::kDone, "Muted 198.51.100.0/24 until lifted."},
      {"unmute 198.51.100.0/24", Outcome::kDone, "Mute on 198.51.100.0/24 lifted."},
      {"unmute 203.0.113.9", Outcome::kDone, "No mute for 203.0.113.9."},
      {"unmute Zed", Outcome::kGone, "No player is called 'Zed'."},
      {"unmute", Outcome::kRefused,
       "unmute needs a slot, a player's name or an IPv4 address[/BITS]: unmute "
       "SLOT|NAME|ADDRESS[/BITS]."},
      {"mutes", Outcome::kDone, "203.0.113.7  30 min left  spam"},
      {"say", Outcome::kRefused, "say needs a text: say TEXT."},
      {"say  Restart in 5 minutes ", Outcome::kDone, "Said to every player: Restart in 5 minutes"},
      {"tell 3", Outcome::kRefused, "tell needs a text: tell SLOT|NAME TEXT."},
      {"tell 3 hello", Outcome::kGone, "No user in slot 3."},
      {"list", Outcome::kDone, "1  Ann"},
      {"start", Outcome::kDone, "The server is already running."},
      {"reopen", Outcome::kDone, "Log file events.log reopened."},
      {"frobnicate 3", Outcome::kRefused,
       "Unknown command 'frobnicate'. commands: start | stop | port [N] | users [N] | list | kick "
       "SLOT|NAME | say TEXT | tell SLOT|NAME TEXT | ban SLOT|NAME|ADDRESS[/BITS] [MINUTES] "
       "[REASON] | unban ADDRESS[/BITS] | bans | welcome [TEXT|off] | announce "
       "[LINE|LINE...|off] | announce-minutes [N] | mute SLOT|NAME|ADDRESS[/BITS] [MINUTES] "
       "[REASON] | unmute SLOT|NAME|ADDRESS[/BITS] | mutes | allow ADDRESS[/BITS] [MINUTES] [NOTE] "
       "| disallow ADDRESS[/BITS] | allowed | admit SLOT|NAME | joincode [new] | reopen | help | "
       "exit"},
      {"quit", Outcome::kDone, "Ending the program."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Answer answer = Ask(c.line);
    // Asserted first so front() is never read from an empty answer.
    ASSERT_FALSE(answer.lines.empty());
    EXPECT_EQ(answer.outcome, c.outcome);
    EXPECT_EQ(answer.lines.front(), c.answer);
  }
  // Refusals do nothing; accepted values reach the controls.
  EXPECT_EQ(controls_.calls, (std::vector<std::string>{"users 32", "port 1600", "quit"}));
  // While the server is stopped, a value is set for its start.
  controls_.running = false;
  // With `running` now false, the same kind of value is answered as set for when the server
  // starts.
  EXPECT_EQ(Ask("users 8").lines,
            std::vector<std::string>{"Users: 8 (set; the server uses it when it starts)"});
  // Each command run is one event-log row that says where it came from.
  EXPECT_TRUE(report_.WaitFor("console: ban 203.0.113.7 30 spam"));
  EXPECT_TRUE(report_.WaitFor("console: kick \"Big Bob\""));
  // Listings: one line per entry, client bytes escaped.
  EXPECT_EQ(Ask("list").lines, (std::vector<std::string>{"1  Ann", "2  Bob\\x1B[2J"}));
  // "help" gives exactly one line per row of the engine.
  EXPECT_EQ(Ask("help").lines.size(), engine_->rows().size());
  bool answered = false;
  // Two blanks only; the flag is read as soon as Run returns, with no wait.
  engine_->Run(Caller{Role::kOperator, &controls_, "console"}, "  ",
               [&answered](Answer) { answered = true; });
  EXPECT_FALSE(answered) << "an empty line is no command and gets no answer";
}

TEST_F(CommandEngineTest, ActsOnThePlayersItNames) {
  Client ann(relay_port_);
  ASSERT_EQ(ann.Register("Ann"), 1);
  // Each client gets its own loopback address, so a ban on one address drops only the players
  // behind it.
  Client evil(relay_port_, 0, "127.0.0.5");
  ASSERT_EQ(evil.Register("evil\x1b[2J"), 2);
  Client carol(relay_port_, 0, "127.0.0.6");
  ASSERT_EQ(carol.Register("Carol"), 3);
  // Shares Carol's address and Ann's name: it makes "kick Ann" ambiguous and is dropped with
  // Carol's ban.
  Client second_ann(relay_port_, 0, "127.0.0.6");  // Carol's address, Ann's name
  ASSERT_EQ(second_ann.Register("Ann"), 4);
  // Waiting for the last login means every connect notice has been sent before the reads below.
  ASSERT_TRUE(report_.WaitFor("Ann logged in as User 4"));
  // Ann hears one notice for each of the three later players, each kTextLength bytes; Carol hears
  // only the fourth player's.
  ASSERT_EQ(ann.Read(3 * wire::kTextLength).size(), 3 * wire::kTextLength);  // connect notices
  ASSERT_EQ(carol.Read(wire::kTextLength).size(), wire::kTextLength);

  // Text longer than one message goes out in several, cut between words.
  const std::string long_text(40, 'a');
  // Two 40-byte words with one blank do not fit one message, so the text is cut at the blank into
  // two messages, each exactly `long_text`.
  EXPECT_EQ(Ask("say " + long_text + " " + long_text).lines,
            std::vector<std::string>{"Said to every player in 2 messages: " + long_text + " " +
                                     long_text});
  // Both pieces must reach Ann and Carol byte for byte, in order, as server texts.
  for (int i = 0; i < 2; ++i) {
    const auto piece = wire::MakeServerText(long_text.data(), long_text.size());
    EXPECT_EQ(ann.Read(piece.size()), Bytes(piece.begin(), piece.end()));
    EXPECT_EQ(carol.Read(piece.size()), Bytes(piece.begin(), piece.end()));
  }
  // tell reaches the one player, named by an exact name.
  EXPECT_EQ(Ask("tell Carol Hi").lines, std::vector<std::string>{"Said to Carol (User: 3): Hi"});
  // tell sends one server text to Carol alone; only her stream is read for it.
  const auto hi = wire::MakeServerText("Hi", 2);
  EXPECT_EQ(carol.Read(hi.size()), Bytes(hi.begin(), hi.end()));
  // A name two players share is refused with both.
  const Answer ambiguous = Ask("kick Ann");
  // Refused, not kGone: both matches are listed and nobody is kicked.
  EXPECT_EQ(ambiguous.outcome, Outcome::kRefused);
  EXPECT_EQ(ambiguous.lines, std::vector<std::string>{
                                 "Several players are called 'Ann': Ann (User: 1), Ann (User: 4). "
                                 "Name one by slot."});

  // The answer echoes the player's name with its control bytes escaped.
  EXPECT_EQ(Ask("kick 2").lines, std::vector<std::string>{"Kicked evil\\x1B[2J (User: 2)."});
  EXPECT_TRUE(evil.WaitClosed());
  // A ban by slot names every player it drops at that address, and the
  // ban list keeps the player's name.
  EXPECT_EQ(Ask("ban Carol 5 griefing").lines,
            std::vector<std::string>{"Banned Carol (User: 3, 127.0.0.6) for 5 minutes: griefing. "
                                     "Also dropped: Ann (User: 4)."});
  EXPECT_TRUE(carol.WaitClosed());
  EXPECT_TRUE(second_ann.WaitClosed());
  EXPECT_EQ(Ask("bans").lines,
            std::vector<std::string>{"127.0.0.6  5 min left  player Carol  griefing"});
  // Ann in slot 1, on another address, is still registered after the ban.
  EXPECT_TRUE(OnIo([this] { return app_->server().GetTable()->IsRegistered(1); }));

  // Stops the relay on its own thread; the rows below then find no running server and no user in
  // slot 1.
  OnIo([this] { app_->server().Stop(); });
  EXPECT_EQ(Ask("say Hi").lines,
            std::vector<std::string>{"The server is not running: nobody to tell."});
  EXPECT_EQ(Ask("kick 1").lines, std::vector<std::string>{"No user in slot 1."});
}

// The page names a player by slot and the connection it showed; values it
// passes are checked like typed ones.
TEST_F(CommandEngineTest, TypedValuesNameTheConnectionAndAreChecked) {
  Client ann(relay_port_);
  ASSERT_EQ(ann.Register("Ann"), 1);
  ASSERT_TRUE(report_.WaitFor("Ann logged in as User 1"));  // the server's side done
  // The socket id of slot 1's connection, read on the relay thread; the cases use id + 1 to stand
  // for a different player now in that slot.
  const std::uint64_t connection =
      OnIo([this] { return app_->server().GetTable()->GetSlot(1)->GetSocket()->id; });
  const struct Case {
    const char* what;
    const char* name;
    Args args;
    Outcome outcome;
    std::string answer;
  } cases[] = {
      {"left",
       "kick",
       {PlayerRef{2, 7}},
       Outcome::kGone,
       "That player has left: no user in slot 2."},
      {"someone else",
       "ban",
       {PlayerRef{1, connection + 1}},
       Outcome::kChanged,
       "That player has left: slot 1 now holds someone else. Nothing was done."},
      {"wrong kind",
       "kick",
       {std::string("1")},
       Outcome::kRefused,
       "kick cannot take argument 1: kick SLOT|NAME."},
      {"too many",
       "kick",
       {PlayerRef{1, connection}, 5LL},
       Outcome::kRefused,
       "kick cannot take argument 2: kick SLOT|NAME."},
      {"missing",
       "unban",
       {},
       Outcome::kRefused,
       "unban cannot take argument 1: unban ADDRESS[/BITS]."},
      {"unknown", "frobnicate", {}, Outcome::kRefused, "Unknown command 'frobnicate'."},
      {"no controls here", "users", {32LL}, Outcome::kRefused, "users is not available here."},
  };
  // Each case must give exactly one line, whatever its outcome.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer answer = AskOnRelay(c.name, c.args);
    ASSERT_EQ(answer.lines.size(), 1u);
    EXPECT_EQ(answer.outcome, c.outcome);
    EXPECT_EQ(answer.lines[0], c.answer);
  }
  // None of the refused or stale cases touched Ann.
  EXPECT_TRUE(OnIo([this] { return app_->server().GetTable()->IsRegistered(1); }));
  EXPECT_TRUE(controls_.calls.empty());
  // A front end's command is logged as the line it stands for.
  EXPECT_TRUE(report_.WaitFor("page 127.0.0.1: ban 1"));
  EXPECT_TRUE(report_.WaitFor("page 127.0.0.1: kick 2"));
}

// Rows name the least role that may run them: a player sees and may run
// only what is a player's, typed or passed in.
TEST_F(CommandEngineTest, RolesLimitWhatRuns) {
  Client ann(relay_port_);
  ASSERT_EQ(ann.Register("Ann"), 1);
  ASSERT_TRUE(report_.WaitFor("Ann logged in as User 1"));
  // A player's help names only "help", so the unknown-command answer lists nothing more.
  EXPECT_EQ(Ask("kick 1", Role::kPlayer).lines,
            std::vector<std::string>{"Unknown command 'kick'. commands: help"});
  EXPECT_EQ(Ask("help", Role::kPlayer).lines.size(), 1u);
  // A moderator asking for an operator row by value is refused by role, even with no connection
  // given.
  EXPECT_EQ(AskOnRelay("kick", {PlayerRef{1, std::nullopt}}, Role::kModerator).lines,
            std::vector<std::string>{"kick is for the operator only."});
  // An operator without host controls still cannot run a row that needs them.
  EXPECT_EQ(Ask("users 5", Role::kOperator, false).lines,
            std::vector<std::string>{"users is not available here."});
  // After the refused tries, Ann is still in slot 1 and no control was called.
  EXPECT_TRUE(OnIo([this] { return app_->server().GetTable()->IsRegistered(1); }));
  EXPECT_TRUE(controls_.calls.empty());
}

// The welcome and announcement rows, typed and from the page: each shows
// its value, sets it for the next welcome or announcement, saves it to the
// settings file, and refuses what the file could not keep.
TEST_F(CommandEngineTest, MessagesAreShownSetAndSaved) {
  const std::string ini = dir_ + "/quorvane.ini";
  // The messages service is added on the relay thread, saving to an ini file under the test's own
  // directory.
  OnIo([this, ini] {
    app_->AddService(std::make_unique<PlayerMessages>(*app_, MessageSettings{}, ini));
    return 0;
  });
  // One byte over the limit; the refusal below reports 400 and 401.
  const std::string long_text(kWelcomeLimit + 1, 'w');
  const struct Case {
    std::string line;
    Outcome outcome;
    std::string answer;
  } cases[] = {
      {"welcome", Outcome::kDone, "Welcome: none"},
      {"welcome  Hi {name}, slot {slot} ", Outcome::kDone, "Welcome set: Hi {name}, slot {slot}"},
      {"welcome", Outcome::kDone, "Welcome: Hi {name}, slot {slot}"},
      {"welcome " + long_text, Outcome::kRefused, "welcome takes at most 400 bytes, not 401."},
      {"announce", Outcome::kDone, "Announcements: none"},
      {"announce First |  | Second", Outcome::kDone,
       "Announcements set: First | Second (not sent: announce-minutes is 0)"},
      {"announce-minutes x", Outcome::kRefused,
       "announce-minutes needs a number from 0 to 10080, not 'x'."},
      {"announce-minutes 10081", Outcome::kRefused,
       "announce-minutes needs a number from 0 to 10080, not '10081'."},
      {"announce-minutes 5", Outcome::kDone, "Announcement minutes set: 5"},
      {"announce-minutes", Outcome::kDone, "Announcement minutes: 5"},
      {"announce", Outcome::kDone, "Announcements: First | Second (every 5 minutes)"},
      {"announce " + std::string(kAnnounceLimit + 1, 'a'), Outcome::kRefused,
       "announce takes at most 500 bytes, not 501."},
  };
  // Lines here are trimmed to 40 characters in traces, since two cases run to hundreds of bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    const Answer answer = Ask(c.line);
    ASSERT_EQ(answer.lines.size(), 1u);
    EXPECT_EQ(answer.outcome, c.outcome);
    EXPECT_EQ(answer.lines.front(), c.answer);
  }
  // The page passes values itself: they are checked as typed ones are.
  EXPECT_EQ(AskOnRelay("announce-minutes", {-1LL}).outcome, Outcome::kRefused);
  // The literal is split so that 'b', itself a hex digit, is not read as part of the \x01 escape.
  EXPECT_EQ(AskOnRelay("welcome", {std::string("a\x01"
                                               "b")})
                .lines,
            std::vector<std::string>{"welcome takes no control characters."});
  // An empty text passed by the page turns the welcome off.
  EXPECT_EQ(AskOnRelay("welcome", {std::string()}).lines, std::vector<std::string>{"Welcome off"});
  EXPECT_TRUE(report_.WaitFor("console: announce-minutes 5"));
  // What a restart reads back.
  std::vector<std::string> notes;
  SettingValues saved;
  // Reads back only the messages section, as a restart would; notes collect whatever could not be
  // read.
  ReadSettingsSection(ini, kMessagesSection, notes, saved);
  EXPECT_TRUE(notes.empty());
  // Empty after the page turned the welcome off.
  EXPECT_EQ(saved.messages.welcome, "");
  // Saved as typed with the empty middle item kept, though the answer shown earlier dropped it.
  EXPECT_EQ(saved.messages.announce, "First |  | Second");
  EXPECT_EQ(saved.messages.announce_minutes, 5);
}

}  // namespace
}  // namespace quorvane::test
