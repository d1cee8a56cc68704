// The headless program end to end: start, relay, SIGTERM ends it cleanly.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/relay_app.hpp"
#include "protocol/wire.hpp"
#include "server_process.hpp"
#include "support.hpp"

namespace quorvane::test {
namespace {

// Connects to the program's port.
std::unique_ptr<Client> Connect(const ServerProcess& server) {
  if (!server.up()) return nullptr;
  return std::make_unique<Client>(server.port());
}

// Waits (bounded) until the file at path holds part (or, present false, no
// longer holds it): the server writes its ban file on a thread of its own,
// just after it reports the change.
bool FileHolds(const std::string& path, const std::string& part, bool present = true) {
  return WaitUntil([&] { return (ReadWholeFile(path).find(part) != std::string::npos) == present; },
                   20s);
}

TEST(HeadlessRunner, RelaysEscapesNamesAndEndsOnSigterm) {
  ServerProcess server({.args = {"--users", "4"}});
  auto a = Connect(server);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->Register("evil\x1b[2J\r\nfake"), 1);
  Client b(server.port());
  ASSERT_EQ(b.Register("B"), 2);
  ASSERT_EQ(a->Read(66).size(), 66u);
  a->Write(Message(1, 0, 22));
  EXPECT_EQ(b.Read(22), Message(1, 0, 22));

  EXPECT_EQ(server.Terminate(5s), 0);
  for (Client* c : {a.get(), &b}) {
    Bytes rest;
    EXPECT_TRUE(c->WaitClosed(2s, &rest));
    EXPECT_EQ(rest, (Bytes{'/', 'q', 'u', 'i'}));
  }
  const std::string log = server.Output();
  EXPECT_NE(log.find("  Server started on port " + std::to_string(server.port()) + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("  evil\\x1B[2J\\x0D\\x0Afake logged in as User 1\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

TEST(Console, CommandsEndToEnd) {
  // The port comes from the settings file.
  const std::uint16_t port = FreeLoopbackPort();
  ServerProcess server(
      {.port = port,
       .pass_port = false,
       .settings_text = "[Settings]\nPORT=" + std::to_string(port) + "\nMAXUSERS=3\n"});
  auto a = Connect(server);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->Register("Ann"), 1);
  Client b(port);
  ASSERT_EQ(b.Register("Bob"), 2);
  ASSERT_EQ(a->Read(66).size(), 66u);

  ASSERT_TRUE(server.Send("say Restart soon"));
  const auto said = wire::MakeServerText("Restart soon", 12);
  EXPECT_EQ(a->Read(66), Bytes(said.begin(), said.end()));
  EXPECT_EQ(b.Read(66), Bytes(said.begin(), said.end()));
  for (const char* command : {"list", "kick 2"}) ASSERT_TRUE(server.Send(command));
  EXPECT_EQ(a->Read(2), (Bytes{2, 9}));
  EXPECT_TRUE(b.WaitClosed());
  for (const char* command : {"kick 2", "users 5", "port 1x", "frobnicate", "stop"}) {
    ASSERT_TRUE(server.Send(command));
  }
  // End of input is said once, after the commands before it; the program
  // keeps running.
  server.CloseInput();
  EXPECT_TRUE(server.WaitForOutput("Input has ended", 5s)) << server.Output();
  EXPECT_TRUE(server.WaitForOutput("  Server closed.\n", 5s)) << server.Output();  // the stop
  // Stop tells the players and closes them; the program keeps running.
  Bytes rest;
  EXPECT_TRUE(a->WaitClosed(2s, &rest));
  EXPECT_EQ(rest, (Bytes{'/', 'q', 'u', 'i'}));
  EXPECT_EQ(server.Wait(0ms), -1);
  EXPECT_EQ(server.Terminate(5s), 0);

  const std::string log = server.Output();
  for (const char* expected :
       {"  Ann logged in as User 1\n", "1  Ann\n2  Bob\n",
        "  Bob (User: 2) kicked. (kicked by the operator)\n", "No user in slot 2.\n",
        "port needs a number from 0 to 65535, not '1x'.\n",
        "Users: 5 (applies at the next start)\n", "console: kick 2\n",
        "Unknown command 'frobnicate'", "  Server closed.\n"}) {
    EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
  }
  EXPECT_NE(ReadWholeFile(server.settings_path()).find("MAXUSERS=5"), std::string::npos);
}

TEST(Console, FlagsHoldForTheRunWithoutWritingTheFile) {
  ServerProcess server(
      {.args = {"--users", "2"}, .settings_text = "[Settings]\nPORT=1\nMAXUSERS=9\n"});
  auto a = Connect(server);
  ASSERT_TRUE(a);
  Bytes capacity;
  ASSERT_EQ(a->Register("A", &capacity), 1);
  EXPECT_EQ(capacity, (Bytes{'2', 0, 0, 0, 0}));
  EXPECT_EQ(server.Terminate(5s), 0);
  EXPECT_EQ(ReadWholeFile(server.settings_path()), "[Settings]\nPORT=1\nMAXUSERS=9\n");
}

// Bans from the console: by slot and by address, kept in the file beside the
// settings file, honoured before any slot is taken, logged at most once a
// minute per address, lifted, and reread when the file is edited by hand.
// Clients use other loopback addresses (127.0.0.5, ...) to be other hosts.
TEST(Console, BansEndToEnd) {
  // The ban file is checked for hand edits every 50 ms instead of every 2 s.
  ServerProcess server({.args = {"--users", "4", "--ban-check-period", "50"}});
  auto a = Connect(server);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->Register("Ann"), 1);
  Client b(server.port(), 0, "127.0.0.5");
  ASSERT_EQ(b.Register("Bob"), 2);
  ASSERT_EQ(a->Read(66).size(), 66u);

  ASSERT_TRUE(server.Send("ban 2 5 griefing"));
  EXPECT_EQ(a->Read(2), (Bytes{2, 9}));  // Bob's departure
  EXPECT_TRUE(b.WaitClosed());
  EXPECT_TRUE(server.WaitForOutput("Banned Bob (User: 2, 127.0.0.5) for 5 minutes: griefing.", 3s));
  const std::string ban_file = server.dir() + "/quorvane-bans.txt";
  EXPECT_TRUE(FileHolds(ban_file, " griefing\n"));
  EXPECT_NE(ReadWholeFile(ban_file).find("127.0.0.5 "), std::string::npos);

  // A flood from the banned address: each connection closed at once with
  // nothing sent; one log line.
  for (int i = 0; i < 20; ++i) {
    Client banned(server.port(), 0, "127.0.0.5");
    Bytes rest;
    EXPECT_TRUE(banned.WaitClosed(2s, &rest)) << i;
    EXPECT_TRUE(rest.empty()) << i;
  }
  Client other(server.port(), 0, "127.0.0.6");
  EXPECT_EQ(other.Register("Other"), 2);
  // Rows are printed in order: once Other's login shows, every refusal
  // before it has been printed too.
  EXPECT_TRUE(server.WaitForOutput("Other logged in as User 2", 10s));
  const auto count = [&](const std::string& part) {
    const std::string out = server.Output();
    int n = 0;
    for (auto at = out.find(part); at != std::string::npos; at = out.find(part, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Connection from 127.0.0.5 refused: banned (griefing)."), 1);

  ASSERT_TRUE(server.Send("bans"));
  EXPECT_TRUE(server.WaitForOutput("127.0.0.5  5 min left  player Bob  griefing", 3s));
  ASSERT_TRUE(server.Send("unban 127.0.0.5"));
  EXPECT_TRUE(server.WaitForOutput("Ban on 127.0.0.5 lifted.", 3s));
  EXPECT_TRUE(FileHolds(ban_file, "127.0.0.5 ", false));
  Client back(server.port(), 0, "127.0.0.5");
  EXPECT_EQ(back.Register("Back"), 3);

  // A ban added to the file by hand holds within the file check period.
  {
    std::ofstream edit(ban_file, std::ios::app);
    edit << "127.0.0.7/32 never added by hand\n";
  }
  // Until the server next reads the file a connection from there gets its
  // slot byte; after that it is closed with nothing sent. Each try ends at
  // the slot byte or the close, whichever comes first.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  bool refused = false;
  while (!refused && std::chrono::steady_clock::now() < give_up) {
    Client late(server.port(), 0, "127.0.0.7");
    refused = late.Read(1, 5s).empty() && late.closed();
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(
      server.WaitForOutput("Connection from 127.0.0.7 refused: banned (added by hand).", 3s));
}

TEST(Console, StatusPageOnAPortTheSystemChooses) {
  ServerProcess server({.status_page = true});
  ASSERT_TRUE(server.up());
  const std::uint16_t port = server.status_port();
  ASSERT_NE(port, 0) << server.Output();
  EXPECT_TRUE(server.WaitForOutput(
      "  Status page on http://127.0.0.1:" + std::to_string(port) + "/\n", 1s));
  Client http(port);
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  http.Write(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
  Bytes answer;
  EXPECT_TRUE(http.WaitClosed(5s, &answer));
  const std::string text(answer.begin(), answer.end());
  EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK\r\n")) << text;
  EXPECT_NE(text.find("quorvane_players "), std::string::npos) << text;
}

// As a service runs it: the settings file cannot be written (a read-only
// /etc; here a path below a plain file, which fails for root too) and the
// ban list lives elsewhere (--ban-file). The failed write is reported once,
// the server goes on, and bans go to the named file.
TEST(Console, ReadOnlySettingsAndBanFileElsewhere) {
  const std::filesystem::path state =
      ::testing::TempDir() + "quorvane_state_" + std::to_string(::getpid());
  std::filesystem::create_directories(state);
  std::ofstream(state / "plain") << "not a folder\n";
  const std::string ban_file = (state / "bans.txt").string();
  {
    ServerProcess server(
        {.args = {"--users", "3", "--settings", (state / "plain" / "settings.ini").string(),
                  "--ban-file", ban_file}});
    auto a = Connect(server);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->Register("Ann"), 1);
    for (const char* command : {"port 1600", "users 4", "ban 127.0.0.9 5 elsewhere"}) {
      ASSERT_TRUE(server.Send(command));
    }
    EXPECT_TRUE(server.WaitForOutput("Banned 127.0.0.9", 3s)) << server.Output();
    EXPECT_TRUE(FileHolds(ban_file, "127.0.0.9 "));
    EXPECT_FALSE(std::filesystem::exists(server.dir() + "/quorvane-bans.txt"));
    const std::string log = server.Output();
    const std::string failed = "settings.ini cannot be written";
    const auto first = log.find(failed);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(failed, first + 1), std::string::npos) << log;
    EXPECT_EQ(server.Terminate(5s), 0);
    Bytes rest;
    EXPECT_TRUE(a->WaitClosed(2s, &rest));
    EXPECT_EQ(rest, (Bytes{'/', 'q', 'u', 'i'}));
  }
  std::error_code ignored;
  std::filesystem::remove_all(state, ignored);
}

// Text of each line of a log file after its time and blank.
std::vector<std::string> LogFileTexts(const std::string& path) {
  std::vector<std::string> texts;
  std::istringstream in(ReadWholeFile(path));
  for (std::string line; std::getline(in, line);) {
    const auto gap = line.find(' ');
    texts.push_back(gap == std::string::npos ? line : line.substr(gap + 1));
  }
  return texts;
}

// logrotate's way: rename the file, then SIGHUP (postrotate) or the reopen
// command. Rows before each reopen are in the renamed file, rows after it
// in the new one, and together they are exactly the event log, in order.
TEST(Console, LogFileRotatesOnSighupAndReopenWithoutLosingRows) {
  ServerProcess server({.args = {"--users", "4"}, .settings_text = "[Log]\nFILE=events.log\n"});
  ASSERT_TRUE(server.up());
  const std::string log = server.dir() + "/events.log";
  Client a(server.port());
  ASSERT_EQ(a.Register("evil\x1b[2J\r\nfake"), 1);
  ASSERT_TRUE(server.WaitForOutput("logged in as User 1", 3s));

  std::filesystem::rename(log, log + ".1");
  server.Signal(SIGHUP);
  ASSERT_TRUE(server.WaitForOutput("Log file " + log + " reopened.", 3s)) << server.Output();
  Client b(server.port());
  ASSERT_EQ(b.Register("Bob"), 2);
  ASSERT_TRUE(server.WaitForOutput("Bob logged in as User 2", 3s));

  std::filesystem::rename(log, log + ".2");
  ASSERT_TRUE(server.Send("reopen"));
  ASSERT_TRUE(server.Send("kick 2"));
  ASSERT_TRUE(server.WaitForOutput("Bob (User: 2) kicked. (kicked by the operator)", 3s));
  EXPECT_EQ(server.Terminate(5s), 0);

  std::vector<std::string> events;
  for (const auto& line : server.EventLines()) {
    // Not the answers to reopen and kick, which are no event rows.
    if (line.rfind("Log file ", 0) != 0 && line.rfind("Kicked ", 0) != 0) events.push_back(line);
  }
  std::vector<std::string> written;
  for (const std::string& part : {log + ".1", log + ".2", log}) {
    const auto texts = LogFileTexts(part);
    EXPECT_FALSE(texts.empty()) << part;
    written.insert(written.end(), texts.begin(), texts.end());
  }
  EXPECT_EQ(written, events) << server.Output();
  // The start's rows come first (how many depends on what starts).
  const auto first = LogFileTexts(log + ".1");
  EXPECT_NE(std::find(first.begin(), first.end(), "evil\\x1B[2J\\x0D\\x0Afake logged in as User 1"),
            first.end());
  EXPECT_EQ(LogFileTexts(log + ".2").at(0), "Bob logged in as User 2");
  // After the rows of the commands that asked for it, the new file's first.
  EXPECT_EQ(LogFileTexts(log),
            (std::vector<std::string>{"console: reopen", "console: kick 2",
                                      "Bob (User: 2) kicked. (kicked by the operator)",
                                      "Program ends: SIGTERM."}));
}

// A log file that cannot take a byte is one line in the log; the server
// relays as before and ends cleanly.
TEST(Console, UnwritableLogFileIsOneLineAndTheServerKeepsRelaying) {
  ServerProcess server({.args = {"--users", "4", "--log-file", "/dev/full"}});
  ASSERT_TRUE(server.up());
  Client a(server.port());
  ASSERT_EQ(a.Register("Ann"), 1);
  Client b(server.port());
  ASSERT_EQ(b.Register("Bob"), 2);
  ASSERT_EQ(a.Read(66).size(), 66u);
  a.Write(Message(1, 0, 22));
  EXPECT_EQ(b.Read(22), Message(1, 0, 22));
  ASSERT_TRUE(server.Send("kick 2"));
  EXPECT_EQ(a.Read(2), (Bytes{2, 9}));
  ASSERT_TRUE(server.WaitForOutput("Bob (User: 2) kicked. (kicked by the operator)", 3s));
  EXPECT_EQ(server.Terminate(5s), 0);
  const auto lines = server.EventLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Log file /dev/full cannot be written (No space left on device); the "
                       "server keeps running without it."),
            1)
      << server.Output();
}

// A start at launch that cannot listen says why and ends the program with
// status 1 (a service manager restarts it, a script notices): a port in use,
// and addresses in the settings file that cannot be read, which are refused,
// never read as every address.
// The end of the program is a row that names its cause, once, in the log
// file as on the console.
TEST(Console, TheProgramsEndIsARowWithItsCause) {
  struct Case {
    const char* what;
    std::function<void(ServerProcess&)> end;
    const char* row;
  } cases[] = {
      {"SIGTERM", [](ServerProcess& s) { s.Signal(SIGTERM); }, "Program ends: SIGTERM."},
      {"SIGINT", [](ServerProcess& s) { s.Signal(SIGINT); }, "Program ends: SIGINT."},
      {"exit", [](ServerProcess& s) { s.Send("exit"); }, "Program ends: exit command."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string log_path = ::testing::TempDir() + "quorvane_end_" + c.what + ".log";
    std::filesystem::remove(log_path);
    ServerProcess server({.args = {"--log-file", log_path}});
    ASSERT_TRUE(server.up()) << server.Output();
    c.end(server);
    EXPECT_EQ(server.Wait(5s), 0) << server.Output();
    const auto lines = server.EventLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.row), 1) << server.Output();
    EXPECT_NE(ReadWholeFile(log_path).find(c.row), std::string::npos) << ReadWholeFile(log_path);
    std::filesystem::remove(log_path);
  }
}

TEST(Console, StartThatFailsAtLaunchSaysWhyAndExitsWithOne) {
  asio::io_context io;
  asio::ip::tcp::acceptor held(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const std::uint16_t busy = held.local_endpoint().port();
  const std::string bind_note =
      "Settings: [Limits] BIND=127.0.0.l is not an IPv4 address; the server refuses to start "
      "with it.";
  const std::string page_note =
      "Settings: [Status] ADDRESS=127.0.0.l is not an IPv4 address; the status page refuses to "
      "start with it.";
  struct Case {
    const char* what;
    ServerProcess::Options options;
    std::vector<std::string> lines;
  } cases[] = {
      {"port in use",
       {.port = busy},
       {"Server binding failed.",
        "Port " + std::to_string(busy) + " on 127.0.0.1 is already in use by another program."}},
      {"bind address typo",
       {.settings_text = "[Limits]\nBIND=127.0.0.l\n[Status]\nENABLED=0\n",
        .addresses_from_settings = true},
       {bind_note,
        "Server not started: the address to listen on, '127.0.0.l', is not an IPv4 address."}},
      {"status page address typo",
       {.settings_text = "[Limits]\nBIND=127.0.0.1\n[Status]\nADDRESS=127.0.0.l\n",
        .addresses_from_settings = true},
       {page_note, "Server not started: the status page's address cannot be read.",
        "Status page not started: '127.0.0.l' is not an IPv4 address."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerProcess server(c.options);
    EXPECT_EQ(server.Wait(5s), 1) << server.Output();
    const auto lines = server.EventLines();
    for (const std::string& line : c.lines) {
      EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line << "\n" << server.Output();
    }
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Program ends: the server did not start."), 1)
        << server.Output();
    EXPECT_EQ(server.Output().find("Server started"), std::string::npos);
  }
}

// Text shows as typed in every output: a name in the clients' code page and
// reasons typed in UTF-8, on the console and on the page, read the same on
// the console, in `bans`, in the log file, in the page's event log and in
// the page's answer; `say` reaches the clients in their code page.
TEST(Console, TextShowsAsTypedInEveryOutput) {
  ServerProcess server(
      {.args = {"--users", "4"}, .settings_text = "[Log]\nFILE=events.log\n", .status_page = true});
  ASSERT_TRUE(server.up());
  const std::uint16_t page = server.status_port();
  ASSERT_NE(page, 0) << server.Output();
  Client ann(server.port());
  ASSERT_EQ(ann.Register("Ann"), 1);
  Client jose(server.port(), 0, "127.0.0.9");
  ASSERT_EQ(jose.Register("Jos\xE9"), 2);  // e acute in Windows-1252, as a game client sends it
  Client zoe(server.port(), 0, "127.0.0.10");
  ASSERT_EQ(zoe.Register("Zo\xEB \x80"), 3);  // e diaeresis, euro
  ASSERT_EQ(ann.Read(132).size(), 132u);      // the two connect notices

  ASSERT_TRUE(server.Send("say Caf\xC3\xA9 \xE2\x82\xAC \xE6\x97\xA5"));
  const std::string sent = "Caf\xE9 \x80 ?";  // what the code page lacks is '?'
  const auto said = wire::MakeServerText(sent.data(), sent.size());
  EXPECT_EQ(ann.Read(said.size()), Bytes(said.begin(), said.end()));

  ASSERT_TRUE(server.Send("ban 2 30 Caf\xC3\xA9 \xE2\x80\x93 griefing"));
  const std::string page_ban =
      "Banned Zo\xC3\xAB \xE2\x82\xAC (User: 3, 127.0.0.10) for 30 "
      "minutes: na\xC3\xAFve \xE2\x82\xAC.";
  const auto state = nlohmann::json::parse(HttpBody(page, "GET", "/api/state"), nullptr, false);
  ASSERT_TRUE(state.is_object() && state.contains("token"));
  const std::string headers =
      "X-Quorvane-Token: " + state["token"].get<std::string>() +
      "\r\nContent-Type: application/json; charset=utf-8\r\nOrigin: http://127.0.0.1:" +
      std::to_string(page) + "\r\nSec-Fetch-Site: same-origin\r\n";
  // The page names the connection it means; slot 3's is in the state's rows.
  const auto& fields = state.at("player_fields");
  const auto column = [&](const char* name) {
    return static_cast<std::size_t>(std::find(fields.begin(), fields.end(), name) - fields.begin());
  };
  std::uint64_t connection = 0;
  for (const auto& row : state.at("players")) {
    if (row.at(column("slot")) == 3) connection = row.at(column("connection")).get<std::uint64_t>();
  }
  ASSERT_NE(connection, 0u);
  const nlohmann::json ban = {{"slot", 3},
                              {"connection", connection},
                              {"minutes", 30},
                              {"reason", "na\xC3\xAFve \xE2\x82\xAC"}};
  const auto answer = nlohmann::json::parse(HttpBody(page, "POST", "/api/ban", headers, ban.dump()),
                                            nullptr, false);
  ASSERT_TRUE(answer.is_object()) << server.Output();
  EXPECT_EQ(answer.value("message", ""), page_ban);
  ASSERT_TRUE(server.Send("bans"));
  ASSERT_TRUE(server.WaitForOutput(
      "127.0.0.10  30 min left  player Zo\xC3\xAB \xE2\x82\xAC  na\xC3\xAFve \xE2\x82\xAC\n", 3s))
      << server.Output();
  EXPECT_TRUE(server.WaitForOutput(
      "127.0.0.9  30 min left  player Jos\xC3\xA9  Caf\xC3\xA9 \xE2\x80\x93 griefing\n", 3s));

  std::string page_log;
  for (const auto& row : nlohmann::json::parse(HttpBody(page, "GET", "/api/state"), nullptr, false)
                             .value("events", nlohmann::json::array())) {
    page_log += row.value("text", "") + "\n";
  }
  const struct {
    const char* name;
    std::string text;
  } outputs[] = {{"console", server.Output()},
                 {"log file", ReadWholeFile(server.dir() + "/events.log")},
                 {"page's event log", page_log}};
  const std::string shown[] = {
      "Jos\xC3\xA9 logged in as User 2",
      "Banned Jos\xC3\xA9 (User: 2, 127.0.0.9) for 30 minutes: Caf\xC3\xA9 \xE2\x80\x93 griefing.",
      page_ban,
      // Each command, with where it came from, as typed.
      "console: ban 2 30 Caf\xC3\xA9 \xE2\x80\x93 griefing",
      "page 127.0.0.1: ban 3 30 na\xC3\xAFve \xE2\x82\xAC",
  };
  for (const auto& output : outputs) {
    for (const std::string& text : shown) {
      EXPECT_NE(output.text.find(text + "\n"), std::string::npos)
          << output.name << " lacks " << text << "\n"
          << output.text;
    }
  }
}

TEST(HeadlessRunner, BadArgumentsGetOneLineAndExitCode2) {
  const std::string version = std::string(QUORVANE_SERVER_BINARY) + " --version";
  EXPECT_EQ(WEXITSTATUS(std::system(version.c_str())), 0);
  const std::string cmd = std::string(QUORVANE_SERVER_BINARY) + " --port 70000 2>/dev/null";
  EXPECT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 2);
  const std::string cmd2 = std::string(QUORVANE_SERVER_BINARY) + " --bogus 2>/dev/null";
  EXPECT_EQ(WEXITSTATUS(std::system(cmd2.c_str())), 2);
  for (const char* flag : {" --status-port 65536", " --status-address localhost"}) {
    const std::string cmd3 = std::string(QUORVANE_SERVER_BINARY) + flag + " 2>/dev/null";
    EXPECT_EQ(WEXITSTATUS(std::system(cmd3.c_str())), 2) << flag;
  }
}

}  // namespace
}  // namespace quorvane::test
#endif
