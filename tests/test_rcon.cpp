// The remote console: its packet reader as a table of byte strings, and the
// server against a live relay on loopback through a small Source RCON
// client (passwords and their penalty, commands and their answers,
// unreadable packets, the per-address cap, Stop) and once through Debian's
// rcon client.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/command_engine.hpp"
#include "app/commands.hpp"
#include "relay_fixture.hpp"
#include "server_process.hpp"
#include "support.hpp"
#include "ui/rcon/rcon_packet.hpp"
#include "ui/rcon/remote_console.hpp"
#include "ui/web/password.hpp"

namespace quorvane::test {
namespace {

using rcon::Packet;
using rcon::PacketReader;

std::string Int32(std::int32_t value) {
  std::string out;
  for (int shift = 0; shift < 32; shift += 8) {
    out += static_cast<char>((static_cast<std::uint32_t>(value) >> shift) & 0xFFu);
  }
  return out;
}

// A packet with a size field that says `size`, whatever follows.
std::string Raw(std::int32_t size, std::int32_t id, std::int32_t type, const std::string& rest) {
  return Int32(size) + Int32(id) + Int32(type) + rest;
}

TEST(RconPacket, ReaderTakesWholePacketsAndRefusesMalformedOnes) {
  using R = PacketReader::Result;
  const std::string two =
      rcon::Encode({7, rcon::kExecCommand, "list"}) + rcon::Encode({8, rcon::kExecCommand, "bans"});
  const struct Case {
    const char* name;
    std::string bytes;
    R result;
    std::size_t used;
    std::string body_or_why;
  } cases[] = {
      {"a command", rcon::Encode({7, rcon::kExecCommand, "kick 3"}), R::good, 20, "kick 3"},
      {"an empty body", rcon::Encode({1, rcon::kAuth, ""}), R::good, 14, ""},
      {"two at once: the first", two, R::good, 18, "list"},
      {"the size alone", Int32(14), R::indeterminate, 0, ""},
      {"half a packet", rcon::Encode({1, rcon::kAuth, "secret"}).substr(0, 12), R::indeterminate, 0,
       ""},
      {"under three bytes", std::string("\x0a\x00", 2), R::indeterminate, 0, ""},
      {"a size too small", Raw(9, 1, 2, std::string(1, '\0')), R::bad, 0, "a packet size of 9"},
      {"a negative size", Raw(-1, 1, 2, ""), R::bad, 0, "a packet size of -1"},
      {"a size too large", Raw(4107, 1, 2, ""), R::bad, 0, "a packet size of 4107"},
      {"no terminators", Raw(12, 1, 2, "abcd"), R::bad, 0, "does not end in two NUL"},
      {"one terminator", Raw(12, 1, 2, std::string("abc\0", 4)), R::bad, 0,
       "does not end in two NUL"},
      {"a NUL in the body", Raw(13, 1, 2, std::string("a\0b\0\0", 5)), R::bad, 0,
       "a NUL byte inside"},
      {"the largest body", rcon::Encode({1, rcon::kExecCommand, std::string(4096, 'x')}), R::good,
       4110, std::string(4096, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketReader reader;
    std::size_t used = 99;
    EXPECT_EQ(reader.Feed(c.bytes, used), c.result);
    EXPECT_EQ(used, c.used);
    if (c.result == R::good) {
      EXPECT_EQ(reader.packet().body, c.body_or_why);
    } else if (c.result == R::bad) {
      EXPECT_NE(reader.why().find(c.body_or_why), std::string::npos);
    }
  }
}

// A Source RCON client with bounded waits.
class RconClient {
 public:
  explicit RconClient(std::uint16_t port, const char* from = nullptr) : client_(port, 0, from) {}

  void Send(const Packet& packet) { SendRaw(rcon::Encode(packet)); }
  void SendRaw(const std::string& bytes) {
    client_.Write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  // The next packet; nothing when the server closed or the time passed.
  std::optional<Packet> Read(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      PacketReader reader;
      std::size_t used = 0;
      if (reader.Feed(buffer_, used) == PacketReader::Result::good) {
        buffer_.erase(0, used);
        return reader.packet();
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      const Bytes more = client_.ReadSome(8192, left);
      if (more.empty()) return std::nullopt;
      buffer_.append(more.begin(), more.end());
    }
  }
  // Sends the password; the id of the AUTH_RESPONSE, the one packet that
  // answers it (-1: refused); -2 when none came.
  int Auth(const std::string& password, std::int32_t id = 11) {
    Send({id, rcon::kAuth, password});
    const auto response = Read();
    if (!response) return -2;
    EXPECT_EQ(response->type, rcon::kAuthResponse);
    return response->id;
  }
  // Runs a command; the body of the answer with its id (nothing: none came).
  std::optional<std::string> Run(const std::string& line, std::int32_t id = 21) {
    Send({id, rcon::kExecCommand, line});
    const auto answer = Read();
    if (!answer) return std::nullopt;
    EXPECT_EQ(answer->id, id);
    EXPECT_EQ(answer->type, rcon::kResponseValue);
    return answer->body;
  }
  bool WaitClosed(std::chrono::milliseconds timeout = 3s) { return client_.WaitClosed(timeout); }

 private:
  Client client_;
  std::string buffer_;
};

// The host's controls as a record: start is refused (the server runs).
class RecordingControls final : public HostControls {
 public:
  void Start(std::function<void()> refused) override { refused(); }
  void Stop(std::function<void()>) override { calls.push_back("stop"); }
  void SetPort(int port) override { calls.push_back("port " + std::to_string(port)); }
  void SetUsers(int users) override { calls.push_back("users " + std::to_string(users)); }
  std::string Port() override { return "1500"; }
  std::string Users() override { return "4"; }
  bool Running() override { return true; }
  std::vector<std::pair<std::string, std::string>> Players() override { return {{"1", "Ann"}}; }
  std::string ReopenLogFile() override { return "No log file is set."; }
  void Quit() override { calls.push_back("quit"); }

  std::vector<std::string> calls;  // I/O thread
};

constexpr std::uint32_t kLoopback = 0x7F000001;  // 127.0.0.1

// A relay with a remote console whose commands run through the command
// engine on the I/O thread (the host's thread here), as the console's do.
class RemoteConsoleTest : public RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    engine_ = std::make_unique<CommandEngine>(*app_, OperatorCommands());
  }
  // A console with a password that is quick to check and a penalty that
  // lasts the whole test.
  static rcon::RconConfig WithPassword() {
    rcon::RconConfig config;
    config.password_hash = web::HashPassword("open sesame", 1000);
    config.auth_delay = 60s;
    config.auth_delay_cap = 600s;
    config.port = 0;
    return config;
  }
  bool StartConsole(rcon::RconConfig config) {
    return OnIo([this, config] {
      auto console = std::make_unique<rcon::RemoteConsole>(
          *app_, config, [this](std::string source, std::string line, Reply reply) {
            sources_.push_back(source);
            engine_->Run(Caller{Role::kOperator, &controls_, std::move(source)}, line,
                         std::move(reply));
          });
      if (!console->Start()) return false;
      console_ = console.get();
      app_->AddService(std::move(console));
      return true;
    });
  }
  std::uint16_t port() {
    return OnIo([this] { return console_->server().port(); });
  }
  // The engine's own answer to a line, as the console prints it.
  std::string Direct(const std::string& line) {
    auto answered = std::make_shared<std::promise<Answer>>();
    auto answer = answered->get_future();
    app_->Post([&] {
      engine_->Run(Caller{Role::kOperator, &controls_, {}}, line,
                   [answered](Answer given) { answered->set_value(std::move(given)); });
    });
    if (answer.wait_for(5s) != std::future_status::ready) return "(no answer)";
    std::string text;
    for (const auto& l : answer.get().lines) text += (text.empty() ? "" : "\n") + l;
    return text;
  }

  RecordingControls controls_;
  std::unique_ptr<CommandEngine> engine_;
  std::vector<std::string> sources_;        // I/O thread
  rcon::RemoteConsole* console_ = nullptr;  // owned by app_ until its shutdown
};

TEST_F(RemoteConsoleTest, CommandsAnswerAsOnTheConsole) {
  ASSERT_TRUE(StartConsole(WithPassword()));
  Client ann(relay_port_);
  ASSERT_EQ(ann.Register("Ann"), 1);
  ASSERT_TRUE(report_.WaitRows(1));
  RconClient client(port());
  ASSERT_EQ(client.Auth("open sesame"), 11);
  for (const std::string line : {"help", "list", "bans", "users abc", "port 99999", "frobnicate",
                                 "ban 1.2.3.4/33", "kick 4", "reopen", "start"}) {
    SCOPED_TRACE(line);
    const auto answer = client.Run(line);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->empty());
    EXPECT_EQ(*answer, Direct(line));
  }
  // A command that acts, from the remote console: the player goes.
  const auto kicked = client.Run("kick 1");
  ASSERT_TRUE(kicked);
  EXPECT_TRUE(ann.WaitClosed());
  EXPECT_NE(kicked->find("Ann"), std::string::npos) << *kicked;
  // Host rows reach the host's controls.
  ASSERT_TRUE(client.Run("users 8"));
  EXPECT_EQ(OnIo([this] { return controls_.calls; }), std::vector<std::string>{"users 8"});
  // Every command came with where it came from.
  for (const auto& source : OnIo([this] { return sources_; })) {
    EXPECT_EQ(source, "rcon 127.0.0.1");
  }
  // The empty command and a RESPONSE_VALUE are echoed empty (how clients
  // find the end of a long answer).
  EXPECT_EQ(client.Run("", 31), "");
  client.Send({32, rcon::kResponseValue, ""});
  const auto echo = client.Read();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->id, 32);
  EXPECT_EQ(echo->body, "");
}

TEST_F(RemoteConsoleTest, PasswordsGetThePagesTreatment) {
  ASSERT_TRUE(StartConsole(WithPassword()));
  const struct Step {
    const char* what;
    const char* from;
    const char* password;
    int answer;  // the AUTH_RESPONSE's id
    int failures_after;
    std::uint64_t checks_after;
  } steps[] = {
      {"a wrong password: refused at once", "127.0.0.1", "wrong", -1, 1, 1},
      {"the right one in the penalty time: refused without a check", "127.0.0.1", "open sesame", -1,
       1, 1},
      {"another address: checked and let in", "127.0.0.3", "open sesame", 11, 1, 2},
      {"the remembered password from there: no check", "127.0.0.3", "open sesame", 11, 1, 2},
      {"an empty password: wrong without a check", "127.0.0.4", "", -1, 1, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    RconClient client(port(), step.from);
    EXPECT_EQ(client.Auth(step.password), step.answer);
    if (step.answer == -1) {
      EXPECT_EQ(client.Run("list"), std::nullopt);  // and nothing more
    }
    EXPECT_EQ(OnIo([this] { return console_->server().FailureCount(kLoopback); }),
              step.failures_after);
    EXPECT_EQ(OnIo([this] { return console_->server().PasswordChecksRun(); }), step.checks_after);
  }
  EXPECT_TRUE(report_.WaitForPart("Remote console: wrong password from 127.0.0.1 (1 in a row)."));
  EXPECT_TRUE(report_.WaitForPart("Remote console: refused a password from 127.0.0.1"));
  EXPECT_TRUE(
      report_.WaitForPart("Remote console: closed the connection from 127.0.0.1: a packet "
                          "of type 2 before the password."));
  for (const auto& event : report_.Events()) EXPECT_EQ(event.find("sesame"), std::string::npos);
}

TEST_F(RemoteConsoleTest, UnreadablePacketsCloseTheirConnectionWithOneRow) {
  ASSERT_TRUE(StartConsole(WithPassword()));
  const std::string garbage[] = {
      Raw(1 << 20, 1, 2, ""),               // oversize
      Raw(2, 1, 2, ""),                     // undersize
      Raw(12, 1, 2, "abcd"),                // no terminators
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",  // another protocol
  };
  for (const std::string& bytes : garbage) {
    RconClient client(port());
    ASSERT_EQ(client.Auth("open sesame"), 11);
    client.SendRaw(bytes);
    EXPECT_TRUE(client.WaitClosed());
  }
  std::size_t rows = 0;
  for (const auto& event : report_.Events()) {
    rows += event.starts_with("Remote console: closed the connection from 127.0.0.1: a packet");
  }
  EXPECT_EQ(rows, 1u);  // the others fell within the rate limit
  // The relay and the console go on.
  RconClient after(port());
  EXPECT_EQ(after.Auth("open sesame"), 11);
}

TEST_F(RemoteConsoleTest, ConnectionsBeyondTheCapsAreClosedAtOnce) {
  rcon::RconConfig config = WithPassword();
  config.max_connections_per_address = 2;
  ASSERT_TRUE(StartConsole(config));
  RconClient first(port(), "127.0.0.2");
  RconClient second(port(), "127.0.0.2");
  ASSERT_TRUE(WaitUntil(
      [&] { return OnIo([this] { return console_->server().ConnectionCount(0x7F000002); }) == 2; },
      3s));
  RconClient third(port(), "127.0.0.2");
  EXPECT_TRUE(third.WaitClosed());
  EXPECT_TRUE(report_.WaitForPart(
      "Remote console: 2 connections are open from 127.0.0.2; a new one from there was closed."));
  // Another address is served meanwhile.
  RconClient other(port(), "127.0.0.5");
  EXPECT_EQ(other.Auth("open sesame"), 11);
  EXPECT_EQ(first.Auth("open sesame"), 11);
}

// Each client keeps its connection busy its own way, one byte per 100 ms
// at the most; each is closed by its deadline, the packet's counted from
// its first byte.
TEST_F(RemoteConsoleTest, SlowAndSilentClientsAreClosedByTheirDeadlines) {
  rcon::RconConfig config = WithPassword();
  config.deadlines.auth_timeout = 400ms;
  config.deadlines.idle_timeout = 400ms;
  config.deadlines.packet_timeout = 400ms;
  ASSERT_TRUE(StartConsole(config));
  const std::string packet = rcon::Encode({21, rcon::kExecCommand, std::string(100, 'x')});
  const struct Case {
    const char* what;
    bool authenticate;
    std::size_t dribble;  // bytes of the packet sent one at a time; 0: silent
  } cases[] = {
      {"silent before the password", false, 0},
      {"a packet a byte at a time before the password", false, 60},
      {"silent after the password", true, 0},
      {"a packet a byte at a time after the password", true, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RconClient client(port());
    if (c.authenticate) {
      ASSERT_EQ(client.Auth("open sesame"), 11);
    }
    bool closed = c.dribble == 0 && client.WaitClosed(3s);
    for (std::size_t i = 0; i < c.dribble && !closed; ++i) {
      client.SendRaw(packet.substr(i, 1));
      closed = client.WaitClosed(100ms);
    }
    EXPECT_TRUE(closed);
  }
  EXPECT_TRUE(WaitUntil(
      [this] { return OnIo([this] { return console_->server().ConnectionCount(); }) == 0; }, 3s));
}

TEST_F(RemoteConsoleTest, StopClosesEveryConnectionAndTheListener) {
  ASSERT_TRUE(StartConsole(WithPassword()));
  const std::uint16_t listening = port();
  RconClient client(listening);
  ASSERT_EQ(client.Auth("open sesame"), 11);
  RconClient waiting(listening);  // not authenticated yet
  auto stopped = std::make_shared<std::promise<void>>();
  app_->Post([this, stopped] { console_->server().Stop([stopped] { stopped->set_value(); }); });
  ASSERT_EQ(stopped->get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(waiting.WaitClosed());
  EXPECT_EQ(OnIo([this] { return console_->server().ConnectionCount(); }), 0u);
  asio::io_context io;
  asio::ip::tcp::socket probe(io);
  error_code ec;
  probe.connect({asio::ip::make_address_v4("127.0.0.1"), listening}, ec);
  EXPECT_TRUE(ec) << "still listening";
}

TEST_F(RemoteConsoleTest, DoesNotStartWithoutAPasswordOrAnAddress) {
  const struct Case {
    const char* address;
    const char* hash;
    const char* row;
  } cases[] = {
      {"127.0.0.1", "", nullptr},  // as shipped: off without a word
      {"0.0.0.0", "", "Remote console off: no password is set. To turn it on, run"},
      {"localhost", "x", "Remote console not started: 'localhost' is not an IPv4 address."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    rcon::RconConfig config;
    config.address = c.address;
    config.password_hash = c.hash;
    config.port = 0;
    EXPECT_FALSE(StartConsole(config));
    if (c.row) {
      EXPECT_TRUE(report_.WaitForPart(c.row));
    }
  }
  // The rows come in order: the loopback case, first, wrote none.
  int off_rows = 0;
  for (const auto& event : report_.Events()) off_rows += event.find("Remote console off") == 0;
  EXPECT_EQ(off_rows, 1);
}

#ifndef _WIN32
// Debian's rcon package (rconclt) against the server: the client an
// operator has at hand. The test needs it installed (scripts/install-deps.sh).
TEST_F(RemoteConsoleTest, DebiansClientRunsACommand) {
  const char* kClient = "/usr/bin/rconclt";
  ASSERT_TRUE(std::filesystem::exists(kClient))
      << kClient << " is missing: install Debian's package rcon (scripts/install-deps.sh test)";
  ASSERT_TRUE(StartConsole(WithPassword()));
  Client ann(relay_port_);
  ASSERT_EQ(ann.Register("Ann"), 1);
  ASSERT_TRUE(report_.WaitRows(1));
  // The password goes in a configuration file, not on the command line.
  const std::string config = dir_ + "/rcon.conf";
  std::ofstream(config) << "[quorvane]\nhost = 127.0.0.1\nport = " << port()
                        << "\npasswd = open sesame\n";
  const std::string command =
      "timeout 30 " + std::string(kClient) + " -t 10 -c " + config + " quorvane list 2>&1";
  std::FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[256];
  while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) output += chunk;
  EXPECT_EQ(pclose(pipe), 0) << output;
  EXPECT_EQ(output, Direct("list") + "\n");
  EXPECT_NE(output.find("Ann"), std::string::npos) << output;
}

// The console program starts the remote console from its settings file and
// runs its commands on the console's thread, as typed ones.
TEST(ConsoleRemote, TheConsoleProgramRunsRemoteCommands) {
  ServerProcess server(
      {.args = {"--users", "4", "--rcon-port", "0"},
       .settings_text = "[Rcon]\nPASSWORD_HASH=" + web::HashPassword("open sesame", 1000) + "\n"});
  ASSERT_TRUE(server.up());
  const std::string started = "Remote console on 127.0.0.1:";
  ASSERT_TRUE(server.WaitForOutput(started, 5s)) << server.Output();
  const std::string output = server.Output();
  const auto port =
      static_cast<std::uint16_t>(std::stoi(output.substr(output.find(started) + started.size())));
  Client ann(server.port());
  ASSERT_EQ(ann.Register("Ann"), 1);
  ASSERT_TRUE(server.WaitForOutput("Ann logged in as User 1", 3s));
  RconClient client(port);
  ASSERT_EQ(client.Auth("open sesame"), 11);
  const auto list = client.Run("list");
  ASSERT_TRUE(list);
  EXPECT_NE(list->find("Ann"), std::string::npos) << *list;
  ASSERT_TRUE(client.Run("kick 1"));
  EXPECT_TRUE(ann.WaitClosed());
  EXPECT_TRUE(server.WaitForOutput("Ann (User: 1) kicked. (kicked by the operator)", 3s));
  EXPECT_EQ(server.Terminate(5s), 0);
}
#endif  // _WIN32

}  // namespace
}  // namespace quorvane::test
