// The headless program end to end: start, relay, SIGTERM ends it cleanly.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support.hpp"

namespace quorvane::test {
namespace {

// Starts the server binary on a free loopback port; stdout goes to a file.
class Process {
 public:
  Process(const std::vector<std::string>& args, const std::string& out_path) {
    pid_ = fork();
    if (pid_ == 0) {
      std::freopen(out_path.c_str(), "w", stdout);
      std::vector<char*> argv;
      std::string bin = QUORVANE_SERVER_BINARY;
      argv.push_back(bin.data());
      for (auto& a : const_cast<std::vector<std::string>&>(args)) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
  }
  ~Process() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Exit code after SIGTERM, or -1 if it did not exit within the timeout.
  int Terminate(std::chrono::milliseconds timeout) {
    kill(pid_, SIGTERM);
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

 private:
  pid_t pid_ = -1;
};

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
  const std::string out = ::testing::TempDir() + "quorvane_runner_" + std::to_string(getpid()) + ".log";
  Process server({"--port", std::to_string(port), "--users", "4", "--bind", "127.0.0.1"}, out);
  std::unique_ptr<Client> a;
  for (int i = 0; i < 100 && !a; ++i) {
    try {
      a = std::make_unique<Client>(port);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(20ms);
    }
  }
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
  EXPECT_NE(log.find("  Server started on port " + std::to_string(port) + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  evil\\x1B[2J\\x0D\\x0Afake logged in as User 1\n"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  std::remove(out.c_str());
}

TEST(HeadlessRunner, BadArgumentsGetOneLineAndExitCode2) {
  const std::string cmd = std::string(QUORVANE_SERVER_BINARY) + " --port 70000 2>/dev/null";
  EXPECT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 2);
  const std::string cmd2 = std::string(QUORVANE_SERVER_BINARY) + " --bogus 2>/dev/null";
  EXPECT_EQ(WEXITSTATUS(std::system(cmd2.c_str())), 2);
}

}  // namespace
}  // namespace quorvane::test
#endif
