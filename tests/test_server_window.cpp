// The window controller on an in-memory host: initialisation, settings
// write-back, the event log and user list, Start and Stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "app/access.hpp"
#include "app/limits.hpp"
#include "app/log_text.hpp"
#include "app/server_window.hpp"
#include "app/settings.hpp"
#include "fake_host.hpp"
#include "platform/date_text.hpp"
#include "protocol/wire.hpp"
#include "server/connection_acceptor.hpp"
#include "support.hpp"

namespace quorvane::test {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::string all = text.str();
#ifdef _WIN32
  // The Windows profile functions write CRLF line ends.
  std::erase(all, '\r');
#endif
  return all;
}

ServerLimits LoopbackLimits() {
  ServerLimits limits = TestServer::DefaultLimits();
  limits.bind_address = "127.0.0.1";
  return limits;
}

// A controller with its app and host, a fresh settings directory, and the
// window initialised.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quorvane_window_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    settings_ = (dir_ / "Tarvel-Server.ini").string();
  }
  void TearDown() override {
    window_.reset();
    app_.reset();
    fs::remove_all(dir_);
  }
  void Open(ServerLimits limits = LoopbackLimits()) {
    window_.reset();
    app_ = std::make_unique<RelayApp>(std::move(limits));
    window_ = std::make_unique<ServerWindow>(*app_, host_);
    host_.SetController(window_.get());
    window_->OnInitDialog(settings_);
  }
  // Types into a field as the operator would (each change is written).
  void Type(std::string_view field, const std::string& text) { host_.SetField(field, text); }
  bool Press() {
    const std::size_t events = host_.Events().size();
    window_->OnStartStop();
    return host_.PumpUntil([&] { return host_.Events().size() > events; });
  }
  std::uint16_t BoundPort() {
    std::promise<std::uint16_t> port;
    app_->Post([&] { port.set_value(app_->server().LocalPort()); });
    return port.get_future().get();
  }
  // Presses Start/Stop and returns the rows the press added, oldest first:
  // once the I/O thread has passed the press, everything it reported is
  // queued for the host, so no late row of the press can be missed.
  std::vector<std::string> PressAndSettle() {
    const std::size_t before = host_.Events().size();
    window_->OnStartStop();
    BoundPort();
    host_.RunPosted();
    const auto events = host_.Events();
    std::vector<std::string> added(events.begin(), events.end() - static_cast<long>(before));
    std::reverse(added.begin(), added.end());
    return added;
  }

  fs::path dir_;
  std::string settings_;
  FakeHost host_;
  std::unique_ptr<RelayApp> app_;
  std::unique_ptr<ServerWindow> window_;
};

TEST_F(WindowTest, InitialisationTablesAndFirstStartWithoutFile) {
  Open();
  const auto heading = [](const std::vector<ColumnSpec>& columns) {
    std::vector<std::string> out;
    for (const auto& c : columns) out.emplace_back(c.heading);
    return out;
  };
  EXPECT_EQ(heading(host_.Columns(kEventsTable)), (std::vector<std::string>{"Event", "Time"}));
  EXPECT_EQ(heading(host_.Columns(kPlayersTable)), (std::vector<std::string>{"Username", "ID"}));
  // Order of the steps: the events table, the players table, then the fields.
  const std::vector<std::string> expected = {"table events", "table players", "set port ",
                                             "set users "};
  EXPECT_EQ(host_.calls, expected);
  // The empty values were written back: the file now exists with both keys.
  EXPECT_EQ(ReadAll(settings_), "[Settings]\nPORT=\nMAXUSERS=\n");
  EXPECT_TRUE(host_.Events().empty());
}

TEST_F(WindowTest, AsksOnceWhetherToMapThePortAndKeepsTheAnswer) {
  Open();
  // No one answers (the console): nothing is written, and the next start asks again.
  EXPECT_EQ(window_->AskToMapPortOnce(), std::nullopt);
  EXPECT_EQ(ReadAll(settings_).find("MAP_PORT"), std::string::npos);
  const struct Case {
    bool yes;
    const char* kept;
  } cases[] = {{true, "[Network]\nMAP_PORT=1\n"}, {false, "[Network]\nMAP_PORT=0\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kept);
    fs::remove(settings_);
    host_.questions.clear();
    host_.answer = c.yes;
    EXPECT_EQ(window_->AskToMapPortOnce(), c.yes);
    EXPECT_NE(ReadAll(settings_).find(c.kept), std::string::npos) << ReadAll(settings_);
    // The file says now: asked no more.
    EXPECT_EQ(window_->AskToMapPortOnce(), std::nullopt);
    EXPECT_EQ(host_.questions.size(), 1u);
  }
}

TEST_F(WindowTest, FieldsAreReadWrittenBackAndSavedOnEveryEdit) {
  {
    std::ofstream(settings_) << "; hand-written\n[Other]\nPORT=9\n[settings]\nport=12ab\nmaxusers="
                             << std::string(150, '7') << "\n";
  }
  Open();
  EXPECT_EQ(host_.Field(kPortField), "12ab");
  EXPECT_EQ(host_.Field(kUsersField), std::string(99, '7'));
  EXPECT_EQ(ReadAll(settings_),
            "; hand-written\n[Other]\nPORT=9\n[settings]\nport=12ab\nmaxusers=" +
                std::string(99, '7') + "\n");
  Type(kPortField, "1");
  EXPECT_NE(ReadAll(settings_).find("port=1\n"), std::string::npos);
  Type(kPortField, "15");
  EXPECT_NE(ReadAll(settings_).find("port=15\n"), std::string::npos);
  Type(kUsersField, "");
  EXPECT_NE(ReadAll(settings_).find("maxusers=\n"), std::string::npos);
  EXPECT_NE(ReadAll(settings_).find("[Other]\nPORT=9\n"), std::string::npos);
}

TEST_F(WindowTest, EventLogNewestOnTopAndUserRowsRemovedBySlot) {
  Open();
  window_->AddEvent("first", 1000);
  window_->AddEvent("second", 2000);
  window_->AddEvent("third", 3000);
  EXPECT_EQ(host_.Events(), (std::vector<std::string>{"third", "second", "first"}));
  for (const auto& row : host_.Rows(kEventsTable)) EXPECT_FALSE(row[1].empty());
  window_->AddUserRow(3, "Alice");
  window_->AddUserRow(12, "alice");
  window_->AddUserRow(7, "Alice");
  EXPECT_EQ(host_.Rows(kPlayersTable)[1], (std::vector<std::string>{"alice", "12"}));
  window_->RemoveUserRow(7);   // same name as slot 3's row: slot 3 stays
  window_->RemoveUserRow(99);  // no such row: nothing happens
  const auto& rows = host_.Rows(kPlayersTable);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"Alice", "3"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"alice", "12"}));
}

TEST_F(WindowTest, StartStopStatesFailedBindAndRetry) {
  Open();
  // A port that another socket holds: the start fails, the caption stays.
  asio::io_context io;
  asio::ip::tcp::acceptor blocker(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const std::uint16_t busy_port = blocker.local_endpoint().port();
  const std::string busy = std::to_string(busy_port);
  Type(kPortField, busy);
  Type(kUsersField, "2");
  EXPECT_EQ(PressAndSettle(), (std::vector<std::string>{"Server binding failed.",
                                                        "Port " + busy +
                                                            " on 127.0.0.1 is already in use by "
                                                            "another program."}));
  EXPECT_EQ(host_.Field(kStartStopField), "");  // never set: the template's "Start" stands
  // Freed port: the same press now starts.
  blocker.close();
  EXPECT_EQ(PressAndSettle(), LoopbackStartLines(busy_port));
  ASSERT_TRUE(host_.PumpUntil([&] { return host_.Field(kStartStopField) == "Stop"; }));

  Client c(static_cast<std::uint16_t>(std::stoi(busy)));
  Bytes capacity;
  ASSERT_EQ(c.Register("Ann", &capacity), 1);
  EXPECT_EQ(capacity, (Bytes{'2', 0, 0, 0, 0}));
  ASSERT_TRUE(host_.PumpUntil([&] { return host_.Rows(kPlayersTable).size() == 1; }));

  ASSERT_TRUE(Press());
  ASSERT_TRUE(host_.PumpUntil([&] { return host_.Field(kStartStopField) == "Start"; }));
  EXPECT_EQ(host_.Events()[0], "Server closed.");
  EXPECT_TRUE(host_.Rows(kPlayersTable).empty());
  // The registered user is told and closed.
  Bytes rest;
  EXPECT_TRUE(c.WaitClosed(3s, &rest));
  EXPECT_EQ(rest, Bytes(wire::kShutdownNotice.begin(), wire::kShutdownNotice.end()));
}

// Where no listening socket can be had the start says why, naming address
// and port, and nothing listens: an address that cannot be read is refused,
// never taken for every address.
TEST_F(WindowTest, StartsThatCannotListenSayWhy) {
  asio::io_context io;
  asio::ip::tcp::acceptor blocker(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const std::string busy = std::to_string(blocker.local_endpoint().port());
  struct Case {
    std::string settings;  // the file's Limits section
    std::string port;
    std::vector<std::string> lines;
  } cases[] = {
      {"BIND=127.0.0.1",
       busy,
       {"Server binding failed.",
        "Port " + busy + " on 127.0.0.1 is already in use by another program."}},
      {"BIND=192.0.2.1",  // a documentation address: not this machine's
       "0",
       {"Server binding failed.",
        "Port 0 on 192.0.2.1 cannot be opened: 192.0.2.1 is not an address of this machine."}},
      {"BIND=127.0.0.l",
       "0",
       {"Server not started: the address to listen on, '127.0.0.l', is not an IPv4 address."}},
      {"BIND=0.0.0.0/8",
       "0",
       {"Server not started: the address to listen on, '0.0.0.0/8', is not an IPv4 address."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    std::ofstream(settings_, std::ios::trunc) << "[Limits]\n" << c.settings << "\n";
    std::vector<std::string> notes;
    Open(ReadLimits(settings_, notes, LoopbackLimits()));
    Type(kPortField, c.port);
    Type(kUsersField, "2");
    EXPECT_EQ(PressAndSettle(), c.lines);
    EXPECT_EQ(BoundPort(), 0) << "nothing may listen";
    EXPECT_EQ(host_.Field(kStartStopField), "");  // the caption still says "Start"
  }
}

// Reserved names that cannot be read refuse the start: a server that runs
// with none reserved would let anyone take the names the operator meant.
TEST_F(WindowTest, UnreadableReservedNamesRefuseTheStart) {
  Open();
  AccessSettings access;
  access.reserved = "Admin@nowhere";
  EnableAccess(*app_, access, "!", settings_, std::chrono::milliseconds(50));
  Type(kPortField, "0");
  Type(kUsersField, "2");
  PressAndSettle();
  const auto events = host_.Events();
  EXPECT_NE(std::find(events.begin(), events.end(),
                      "Server not started: [Access] RESERVED cannot be read ('nowhere' in "
                      "'Admin@nowhere' is not an address (a.b.c.d[/n]), admin or moderator)."),
            events.end());
  EXPECT_EQ(BoundPort(), 0) << "nothing may listen";
}

// The reason row for the failures a test cannot always cause (permission
// needs an unprivileged user; others come from the system).
TEST(BindFailureLine, NamesAddressPortAndReason) {
  namespace errc = boost::system::errc;
  const std::uint32_t any = 0;
  struct Case {
    error_code ec;
    std::string line;
  } cases[] = {
      {asio::error::address_in_use, "Port 1500 on 0.0.0.0 is already in use by another program."},
      {asio::error::access_denied,
       "Port 1500 on 0.0.0.0 may not be used by this program: permission denied (ports below 1024 "
       "need administrator rights; the system or another program may reserve a port)."},
      {errc::make_error_code(errc::address_not_available),
       "Port 1500 on 0.0.0.0 cannot be opened: 0.0.0.0 is not an address of this machine."},
      {asio::error::no_buffer_space, "Port 1500 on 0.0.0.0 cannot be opened: " +
                                         error_code(asio::error::no_buffer_space).message() + "."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConnectionAcceptor::BindFailureLine(any, 1500, c.ec), c.line);
  }
}

struct FieldCase {
  const char* name;
  const char* port;
  const char* users;
  const char* event;  // the first event Start reports
  bool starts;        // the server runs (with no slots: everyone gets the full marker)
};

// Field texts that are not plain numbers: empty and letters convert to 0, a
// negative user count runs with no slots, a count too large fails cleanly.
// The cases follow one another in one window, so each also shows that the
// window still starts after the case before it.
TEST_F(WindowTest, FieldTextsThatAreNotPlainNumbers) {
  const FieldCase cases[] = {
      {"empty port, letters for users", "", "abc", "Server started on port ", true},
      {"user count too large", "0", "99999999999", "Server not started", false},
      {"negative user count", "0", "-3", "Server started on port ", true},
  };
  const auto full_lines = [&] {
    const auto events = host_.Events();
    return std::count(events.begin(), events.end(), "Server full.");
  };
  Open();
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.name);
    Type(kPortField, c.port);
    Type(kUsersField, c.users);
    const std::string button = host_.Field(kStartStopField);
    const auto lines = PressAndSettle();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind(c.event, 0), 0u) << lines[0];
    if (!c.starts) {
      host_.PumpUntil([] { return false; }, std::chrono::milliseconds(100));
      EXPECT_EQ(host_.Field(kStartStopField), button);
      continue;
    }
    ASSERT_TRUE(host_.PumpUntil([&] { return host_.Field(kStartStopField) == "Stop"; }));
    const auto full_before = full_lines();
    Client client(BoundPort());
    EXPECT_EQ(client.Read(1), Bytes{255});
    ASSERT_TRUE(host_.PumpUntil([&] { return full_lines() == full_before + 1; }));
    ASSERT_TRUE(Press());  // Stop
    ASSERT_TRUE(host_.PumpUntil([&] { return host_.Field(kStartStopField) == "Start"; }));
  }
}

// What a start reports, by port: a port in use fails with one line and no
// start line; port 0 names the port the system chose and where players
// reach it; a number outside the port range is refused instead of being
// cut to 16 bits (2^32 + 1500 would otherwise listen on 1500).
TEST_F(WindowTest, StartLinesByPort) {
  asio::io_context io;
  asio::ip::tcp::acceptor blocker(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const std::string busy = std::to_string(blocker.local_endpoint().port());
  const auto refused = [](const std::string& shown) {
    return std::vector<std::string>{"Server not started: port " + shown +
                                    " is not a port number (0 to 65535)."};
  };
  struct Case {
    const char* name;
    std::string port;
    std::vector<std::string> lines;  // empty: the start lines of a started server
  } cases[] = {
      {"port in use",
       busy,
       {"Server binding failed.",
        "Port " + busy + " on 127.0.0.1 is already in use by another program."}},
      {"port 0", "0", {}},
      {"above 65535", "70000", refused("70000")},
      {"negative", "-1", refused("-1")},
      {"2^32 + 1500", "4294968796", refused("2147483647")},
  };
  // A port read from the settings file is checked like a typed one.
  std::ofstream(settings_) << "[Settings]\nPORT=70000\nMAXUSERS=2\n";
  Open();
  EXPECT_EQ(PressAndSettle(), refused("70000"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Type(kPortField, c.port);
    const std::string button = host_.Field(kStartStopField);
    const auto lines = PressAndSettle();
    if (!c.lines.empty()) {
      EXPECT_EQ(lines, c.lines);
      EXPECT_EQ(BoundPort(), 0) << "nothing may listen";
      EXPECT_EQ(host_.Field(kStartStopField), button);  // the caption still says "Start"
      continue;
    }
    const std::uint16_t port = BoundPort();
    ASSERT_NE(port, 0);
    EXPECT_EQ(lines, LoopbackStartLines(port));
    ASSERT_TRUE(host_.PumpUntil([&] { return host_.Field(kStartStopField) == "Stop"; }));
    Client client(port);
    EXPECT_EQ(client.Register("Ann"), 1);
    ASSERT_TRUE(Press());  // Stop
    ASSERT_TRUE(host_.PumpUntil([&] { return host_.Field(kStartStopField) == "Start"; }));
  }
}

// Stop ends the players of that start: each is told (the shutdown notice)
// and closed, no departure row is written for them, and the next start
// begins with an empty table and relays only between its own players.
TEST_F(WindowTest, StopEndsEveryPlayerSoANewStartBeginsEmpty) {
  Open();
  Type(kPortField, "0");
  Type(kUsersField, "4");
  ASSERT_TRUE(Press());
  ASSERT_TRUE(host_.PumpUntil([&] { return host_.Field(kStartStopField) == "Stop"; }));
  std::uint16_t port = BoundPort();
  Client old_a(port);
  ASSERT_EQ(old_a.Register("OldA"), 1);
  Client old_b(port);
  ASSERT_EQ(old_b.Register("OldB"), 2);
  ASSERT_EQ(old_a.Read(66).size(), 66u);
  ASSERT_TRUE(host_.PumpUntil([&] { return host_.Rows(kPlayersTable).size() == 2; }));

  ASSERT_TRUE(Press());  // Stop
  ASSERT_TRUE(host_.PumpUntil([&] { return host_.Field(kStartStopField) == "Start"; }));
  const Bytes notice(wire::kShutdownNotice.begin(), wire::kShutdownNotice.end());
  for (Client* old : {&old_a, &old_b}) {
    Bytes rest;
    EXPECT_TRUE(old->WaitClosed(3s, &rest));
    EXPECT_EQ(rest, notice);
  }
  ASSERT_TRUE(host_.PumpUntil([&] { return host_.HasEvent("Server closed."); }));
  EXPECT_TRUE(host_.Rows(kPlayersTable).empty());

  ASSERT_TRUE(Press());  // Start again: a new table
  ASSERT_TRUE(host_.PumpUntil([&] { return host_.Field(kStartStopField) == "Stop"; }));
  port = BoundPort();
  Client fresh(port);
  ASSERT_EQ(fresh.Register("New"), 1);
  Client second(port);
  ASSERT_EQ(second.Register("Second"), 2);
  EXPECT_EQ(fresh.Read(66).size(), 66u);
  second.Write(Message(2, 0, 22));
  EXPECT_EQ(fresh.Read(22), Message(2, 0, 22));
  ASSERT_TRUE(host_.PumpUntil([&] { return host_.Rows(kPlayersTable).size() == 2; }));
  for (const auto& event : host_.Events())
    EXPECT_EQ(event.find("kicked"), std::string::npos) << "no departure row: " << event;
}

TEST_F(WindowTest, ReportsAfterTheWindowIsGoneDoNothing) {
  Open();
  Type(kPortField, "0");
  Type(kUsersField, "4");
  ASSERT_TRUE(Press());
  ASSERT_TRUE(host_.PumpUntil([&] { return host_.Field(kStartStopField) == "Stop"; }));
  const std::uint16_t port = BoundPort();
  window_.reset();
  host_.SetController(nullptr);
  Client c(port);
  ASSERT_EQ(c.Register("Late"), 1);
  bool registered_on_server = false;
  for (int i = 0; i < 300 && !registered_on_server; ++i) {
    std::promise<bool> registered;
    app_->Post([&] {
      const auto& table = app_->server().GetTable();
      registered.set_value(table && table->IsRegistered(1));
    });
    registered_on_server = registered.get_future().get();
    if (!registered_on_server) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(registered_on_server) << "the server never saw the registration";
  host_.RunPosted();
  EXPECT_TRUE(host_.Rows(kPlayersTable).empty());
  app_->Shutdown();
  Bytes rest;
  EXPECT_TRUE(c.WaitClosed(3s, &rest));
  EXPECT_EQ(rest, (Bytes{'/', 'q', 'u', 'i'}));
}

// The event log keeps the newest rows up to its limit, newest on top: an
// endless stream of events costs bounded memory in every host.
TEST_F(WindowTest, EventLogKeepsTheNewestRowsUpToItsLimit) {
  Open();
  host_.ClearRows(kEventsTable);
  window_->SetEventRowLimit(5);
  for (int i = 0; i < 12; ++i) window_->AddEvent("row " + std::to_string(i), 1000 + i);
  EXPECT_EQ(host_.Events(),
            (std::vector<std::string>{"row 11", "row 10", "row 9", "row 8", "row 7"}));
  EXPECT_EQ(app_->events().Since(0, 100).front().text, "row 11");
}

// Reports wait for the host's thread in one batch. Event rows beyond the
// pending limit are dropped and told as one count row; user rows are never
// dropped.
TEST_F(WindowTest, ReportsBeyondThePendingLimitBecomeOneCountRow) {
  Open();
  host_.RunPosted();
  host_.ClearRows(kEventsTable);
  window_->SetPendingReportLimit(10);
  std::promise<void> reported;
  app_->Post([&] {
    ReportTarget* sink = app_->server().GetWindow();
    for (int i = 0; i < 50; ++i) sink->AddEvent("flood " + std::to_string(i));
    sink->AddUserRow(3, "Kept");
    reported.set_value();
  });
  reported.get_future().get();
  host_.RunPosted();
  const auto events = host_.Events();
  ASSERT_EQ(events.size(), 11u);
  EXPECT_EQ(events[0],
            "40 event rows were lost: the server reported them faster than the event log could "
            "take them.");
  EXPECT_EQ(events[1], "flood 9");
  EXPECT_EQ(events[10], "flood 0");
  ASSERT_EQ(host_.Rows(kPlayersTable).size(), 1u);
  EXPECT_EQ(host_.Rows(kPlayersTable)[0][0], "Kept");
}

// One line of the log file: its instant (UTC, from the local time and the
// offset) and its text; nullopt when the line does not start with an ISO
// 8601 local time with offset and a blank.
struct LogLine {
  std::int64_t seconds;
  std::string text;
};
std::optional<LogLine> ParseLogLine(const std::string& line) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int offset_hours = 0, offset_minutes = 0, used = 0;
  char sign = 0;
  if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%2d:%2d %n", &year, &month, &day, &hour,
                  &minute, &second, &sign, &offset_hours, &offset_minutes, &used) != 9 ||
      used != 26 || (sign != '+' && sign != '-')) {
    return std::nullopt;
  }
  const std::int64_t offset = (sign == '-' ? -1 : 1) * (offset_hours * 3600 + offset_minutes * 60);
  const std::int64_t local = date_text_detail::DaysFromCivil(year, month, day) * 86400 +
                             hour * 3600 + minute * 60 + second;
  return LogLine{local - offset, line.substr(static_cast<std::size_t>(used))};
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The settings file names the log file (relative: beside it). Every row goes
// there as one line: the instant as ISO 8601 local time with its offset, and
// the text escaped, so a hostile name cannot break or forge a line. What the
// file held before is kept.
TEST_F(WindowTest, LogFileRowsCarryIsoTimeAndEscapedText) {
  std::ofstream(settings_) << "[Log]\nFILE=events.log\n";
  std::ofstream(dir_ / "events.log") << "kept\n";
  Open();
  constexpr std::int64_t k20261213Utc = 1797120000;
  window_->AddEvent("first", k20261213Utc);
  window_->AddEvent("evil\x1b[2J\r\nfake\\ \xC3\xA9\xE9 logged in as User 1", k20261213Utc + 50709);
  Type(kPortField, "0");
  Type(kUsersField, "2");
  const auto before = static_cast<std::int64_t>(std::time(nullptr));
  const auto started = PressAndSettle();
  const auto after = static_cast<std::int64_t>(std::time(nullptr));
  ASSERT_EQ(started.size(), 2u);

  const auto lines = Lines(ReadAll(dir_ / "events.log"));
  ASSERT_EQ(lines.size(), 5u) << ReadAll(dir_ / "events.log");
  EXPECT_EQ(lines[0], "kept");
  const std::vector<std::pair<std::int64_t, std::string>> given = {
      {k20261213Utc, "first"},
      {k20261213Utc + 50709, "evil\\x1B[2J\\x0D\\x0Afake\\\\ \xC3\xA9\\xE9 logged in as User 1"}};
  for (std::size_t i = 0; i < given.size(); ++i) {
    const auto parsed = ParseLogLine(lines[i + 1]);
    ASSERT_TRUE(parsed) << lines[i + 1];
    EXPECT_EQ(parsed->seconds, given[i].first) << lines[i + 1];
    EXPECT_EQ(parsed->text, given[i].second);
  }
  for (std::size_t i = 0; i < started.size(); ++i) {
    const auto parsed = ParseLogLine(lines[i + 3]);
    ASSERT_TRUE(parsed) << lines[i + 3];
    EXPECT_GE(parsed->seconds, before);
    EXPECT_LE(parsed->seconds, after);
    EXPECT_EQ(parsed->text, started[i]);
  }
}

// A log file that cannot be opened or written is one row, however many rows
// follow; the window goes on. After a reopen, the first row that really
// reaches the file brings one row saying so; a reopen that opens but still
// cannot write says nothing more.
TEST_F(WindowTest, LogFileFailureIsOneRowAndRecoveryAnother) {
  struct Case {
    const char* name;
    std::string path;
    bool recovers;  // after the folder is created
  };
  std::vector<Case> cases = {{"missing folder", (dir_ / "missing" / "x.log").string(), true}};
#ifndef _WIN32
  cases.push_back({"device that is always full", "/dev/full", false});
#endif
  app_ = std::make_unique<RelayApp>(LoopbackLimits());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.ClearRows(kEventsTable);
    window_ = std::make_unique<ServerWindow>(*app_, host_);
    host_.SetController(window_.get());
    window_->SetLogFilePath(c.path);
    window_->OnInitDialog(settings_);
    for (int i = 0; i < 3; ++i) window_->AddEvent("row " + std::to_string(i), 1000 + i);
    const auto count = [&](const std::string& prefix) {
      const auto events = host_.Events();
      return std::count_if(events.begin(), events.end(),
                           [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    };
    const std::string failed = "Log file " + c.path + " cannot be written (";
    const std::string again = "Log file " + c.path + " is written again.";
    EXPECT_EQ(count(failed), 1);
    EXPECT_EQ(count("row "), 3);
    fs::create_directories(dir_ / "missing");
    EXPECT_EQ(window_->ReopenLogFile(), "Log file " + c.path + " reopened.");
    window_->AddEvent("after the reopen", 2000);
    window_->AddEvent("and one more", 2001);
    EXPECT_EQ(count(failed), 1);
    EXPECT_EQ(count(again), c.recovers ? 1 : 0);
    if (c.recovers) {
      const auto lines = Lines(ReadAll(c.path));
      ASSERT_EQ(lines.size(), 3u);
      EXPECT_EQ(ParseLogLine(lines[0]).value().text, "after the reopen");
      EXPECT_EQ(ParseLogLine(lines[1]).value().text, EscapeForLog(again));  // Windows: C:\\...
      EXPECT_EQ(ParseLogLine(lines[2]).value().text, "and one more");
    }
    window_.reset();
  }
}

}  // namespace
}  // namespace quorvane::test
