// The headless program end to end: start, relay, SIGTERM ends it cleanly.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "protocol/wire.hpp"
#include "support.hpp"

namespace quorvane::test {
namespace {

// Starts the server binary on a free loopback port; stdout goes to a file.
class Process {
 public:
  Process(const std::vector<std::string>& args, const std::string& out_path) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[0], 0);
      close(fds[0]);
      close(fds[1]);
      std::freopen(out_path.c_str(), "w", stdout);
      std::vector<char*> argv;
      std::string bin = QUORVANE_SERVER_BINARY;
      argv.push_back(bin.data());
      for (auto& a : const_cast<std::vector<std::string>&>(args)) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
    close(fds[0]);
    stdin_ = fds[1];
  }
  // Writes one command line to the program's standard input.
  void Send(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Closes standard input (end of input).
  void CloseInput() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  // Exit code, or -1 if the program did not exit within the timeout.
  int Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  ~Process() {
    CloseInput();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Exit code after SIGTERM, or -1 if it did not exit within the timeout.
  int Terminate(std::chrono::milliseconds timeout) {
    kill(pid_, SIGTERM);
    return Wait(timeout);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// Connects to a program that is still starting.
std::unique_ptr<Client> ConnectWhenUp(std::uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    try {
      return std::make_unique<Client>(port);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(20ms);
    }
  }
  return nullptr;
}

std::uint16_t FreePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

std::string ReadFile(const std::string& path) {
  std::string text;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

TEST(HeadlessRunner, RelaysEscapesNamesAndEndsOnSigterm) {
  const std::uint16_t port = FreePort();
  const std::string out =
      ::testing::TempDir() + "quorvane_runner_" + std::to_string(getpid()) + ".log";
  const std::string settings =
      ::testing::TempDir() + "quorvane_runner_" + std::to_string(getpid()) + ".ini";
  Process server({"--port", std::to_string(port), "--users", "4", "--bind", "127.0.0.1",
                  "--settings", settings},
                 out);
  auto a = ConnectWhenUp(port);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->Register("evil\x1b[2J\r\nfake"), 1);
  Client b(port);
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
  const std::string log = ReadFile(out);
  EXPECT_NE(log.find("  Server started on port " + std::to_string(port) + "\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("  evil\\x1B[2J\\x0D\\x0Afake logged in as User 1\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  std::remove(out.c_str());
  std::remove(settings.c_str());
}

TEST(Console, CommandsEndToEnd) {
  const std::uint16_t port = FreePort();
  const std::string base = ::testing::TempDir() + "quorvane_console_" + std::to_string(getpid());
  const std::string out = base + ".log";
  const std::string settings = base + ".ini";
  {
    std::FILE* f = std::fopen(settings.c_str(), "w");
    std::fprintf(f, "[Settings]\nPORT=%u\nMAXUSERS=3\n", port);
    std::fclose(f);
  }
  Process server({"--settings", settings, "--bind", "127.0.0.1"}, out);
  auto a = ConnectWhenUp(port);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->Register("Ann"), 1);
  Client b(port);
  ASSERT_EQ(b.Register("Bob"), 2);
  ASSERT_EQ(a->Read(66).size(), 66u);

  server.Send("say Restart soon");
  const auto said = wire::MakeServerText("Restart soon", 12);
  EXPECT_EQ(a->Read(66), Bytes(said.begin(), said.end()));
  EXPECT_EQ(b.Read(66), Bytes(said.begin(), said.end()));
  server.Send("list");
  server.Send("kick 2");
  EXPECT_EQ(a->Read(2), (Bytes{2, 9}));
  EXPECT_TRUE(b.WaitClosed());
  server.Send("kick 2");
  server.Send("users 5");
  server.Send("port 1x");
  server.Send("frobnicate");
  server.Send("stop");
  server.CloseInput();  // end of input: the program keeps running
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server.Wait(0ms), -1);
  EXPECT_EQ(server.Terminate(5s), 0);
  Bytes rest;
  EXPECT_TRUE(a->WaitClosed(2s, &rest));
  EXPECT_EQ(rest, (Bytes{'/', 'q', 'u', 'i'}));  // registered before Stop: still notified

  const std::string log = ReadFile(out);
  for (const char* expected :
       {"  Ann logged in as User 1\n", "1  Ann\n2  Bob\n", "  Bob (User: 2) kicked.\n",
        "No user in slot 2.\n", "port needs digits", "Unknown command 'frobnicate'",
        "  Server closed.\n"}) {
    EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
  }
  EXPECT_NE(ReadFile(settings).find("MAXUSERS=5"), std::string::npos);
  std::remove(out.c_str());
  std::remove(settings.c_str());
}

TEST(Console, FlagsHoldForTheRunWithoutWritingTheFile) {
  const std::uint16_t port = FreePort();
  const std::string base = ::testing::TempDir() + "quorvane_flags_" + std::to_string(getpid());
  const std::string settings = base + ".ini";
  {
    std::FILE* f = std::fopen(settings.c_str(), "w");
    std::fprintf(f, "[Settings]\nPORT=1\nMAXUSERS=9\n");
    std::fclose(f);
  }
  Process server({"--settings", settings, "--bind", "127.0.0.1", "--port", std::to_string(port),
                  "--users", "2"},
                 base + ".log");
  auto a = ConnectWhenUp(port);
  ASSERT_TRUE(a);
  Bytes capacity;
  ASSERT_EQ(a->Register("A", &capacity), 1);
  EXPECT_EQ(capacity, (Bytes{'2', 0, 0, 0, 0}));
  EXPECT_EQ(server.Terminate(5s), 0);
  EXPECT_EQ(ReadFile(settings), "[Settings]\nPORT=1\nMAXUSERS=9\n");
  std::remove(settings.c_str());
  std::remove((base + ".log").c_str());
}

TEST(HeadlessRunner, BadArgumentsGetOneLineAndExitCode2) {
  const std::string version = std::string(QUORVANE_SERVER_BINARY) + " --version";
  EXPECT_EQ(WEXITSTATUS(std::system(version.c_str())), 0);
  const std::string cmd = std::string(QUORVANE_SERVER_BINARY) + " --port 70000 2>/dev/null";
  EXPECT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 2);
  const std::string cmd2 = std::string(QUORVANE_SERVER_BINARY) + " --bogus 2>/dev/null";
  EXPECT_EQ(WEXITSTATUS(std::system(cmd2.c_str())), 2);
}

}  // namespace
}  // namespace quorvane::test
#endif
