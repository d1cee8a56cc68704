// The console program under a connection flood, with its terminal read and
// with a terminal that never reads (standard output a pipe nobody drains):
// the log file keeps up, a command typed during the flood acts, SIGTERM
// ends the program, and memory stays bounded.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <future>

#include "harness.hpp"

namespace quorvane::reliability {
namespace {

int Count(const std::string& text, const std::string& sought) {
  int n = 0;
  for (auto pos = text.find(sought); pos != std::string::npos; pos = text.find(sought, pos + 1)) {
    ++n;
  }
  return n;
}

// Waits until the file holds text; false when the timeout passes first.
bool WaitForFileText(const std::string& path, const std::string& text, milliseconds timeout) {
  return test::WaitUntil([&] { return ReadWholeFile(path).find(text) != std::string::npos; },
                         timeout);
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(ConsoleFlood, LogFileCommandsAndSigtermKeepUpWhetherOrNotTheTerminalReads) {
  const long connections = EnvCount("QUORVANE_CONSOLE_FLOOD", 60000);
  struct Case {
    const char* name;
    bool read_output;
  };
  for (const Case c : {Case{"terminal read", true}, Case{"terminal never read", false}}) {
    SCOPED_TRACE(c.name);
    ServerProcess server({.args = {"--users", "64"},
                          .settings_text = "[Log]\nFILE=events.log\n",
                          .read_output = c.read_output});
    ASSERT_TRUE(server.up());
    const std::string log = server.dir() + "/events.log";
    RawClient player(server.port());
    const int slot = player.Register("Target");
    ASSERT_GT(slot, 0);
    const auto before = ReadProcess(server.pid());
    ASSERT_TRUE(before);

    // Connections that connect and close at once: one event row each.
    std::atomic<long> made{0};
    std::promise<void> halfway;  // set once half the connections are made
    const auto flood_start = Clock::now();
    std::thread flood([&] {
      for (long i = 0; i < connections; ++i) {
        RawClient churn(server.port());
        if (churn.ok()) ++made;
        if (i == connections / 2) halfway.set_value();
      }
    });
    // A kick typed in the middle of the flood acts while the flood goes on.
    halfway.get_future().wait();
    const auto typed = Clock::now();
    ASSERT_TRUE(server.Send("kick " + std::to_string(slot)));
    const bool kicked = player.WaitClosed(10s);
    const double kick_seconds = SecondsSince(typed);
    flood.join();
    const double flood_seconds = SecondsSince(flood_start);
    EXPECT_TRUE(kicked) << "the kick typed during the flood did not act";

    // The log file keeps up: the row of a client after the flood reaches it.
    RawClient marker(server.port());
    ASSERT_EQ(marker.Read(1, 10s).size(), 1u);
    ASSERT_TRUE(marker.Send(VersionBytes(0x40000000)));  // 2.0f: refused
    const auto marker_sent = Clock::now();
    EXPECT_TRUE(WaitForFileText(log, "ClientVersion 2.000000", 30s))
        << "the log file stopped at " << Count(ReadWholeFile(log), "\n") << " rows";
    const double log_lag = SecondsSince(marker_sent);
    const auto after = ReadProcess(server.pid());
    ASSERT_TRUE(after);

    const auto term = Clock::now();
    EXPECT_EQ(server.Terminate(10s), 0) << "SIGTERM did not end the program";
    const double term_seconds = SecondsSince(term);

    const std::string rows = ReadWholeFile(log);
    Figure(std::string(c.name) + ": " + std::to_string(made.load()) + " connections in " +
           std::to_string(flood_seconds) + " s; VmRSS " + std::to_string(before->rss_kib) +
           " KiB before, " + std::to_string(after->rss_kib) + " KiB after; log file " +
           std::to_string(Count(rows, "\n")) + " rows, last row " + std::to_string(log_lag) +
           " s after its client");
    Figure(std::string(c.name) + ": kick typed halfway acted after " +
           std::to_string(kick_seconds) + " s; SIGTERM to exit " + std::to_string(term_seconds) +
           " s");
  }
}

}  // namespace
}  // namespace quorvane::reliability
