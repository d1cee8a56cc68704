// The console host with a terminal that never reads: its standard output is
// a pipe nobody drains. The log file, the page's event ring and the
// operator's commands must not wait for it, and what it holds stays bounded.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/relay_app.hpp"
#include "app/server_window.hpp"
#include "support.hpp"
#include "ui/console/console_host.hpp"

namespace quorvane::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::size_t CountLines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The end of the program runs what was posted before it (the server's last
// rows), in order, and takes nothing posted after it: rows reported just
// before a SIGTERM are printed, not lost.
TEST(ConsoleHostTest, QuitRunsTheWorkWaitingBeforeItAndNothingAfter) {
  std::FILE* sink = std::fopen("/dev/null", "w");
  ASSERT_NE(sink, nullptr);
  {
    ConsoleHost host(sink);
    std::vector<std::string> ran;
    host.PostToHost([&] {
      ran.push_back("row");
      host.PostToHost([&] { ran.push_back("posted after the end"); });
    });
    host.PostToHost([&] { ran.push_back("program ends"); });
    host.Quit();
    host.Run();
    EXPECT_EQ(ran, (std::vector<std::string>{"row", "program ends"}));
  }
  std::fclose(sink);
}

TEST(ConsoleHost, AnUnreadTerminalHoldsUpNeitherTheLogFileNorTheRingNorCommands) {
  constexpr int kEvents = 5000;       // far more than a pipe's 64 KiB hold
  constexpr std::size_t kRows = 100;  // event rows kept
  constexpr std::size_t kQueue = 64;  // lines waiting for the terminal
  const fs::path dir =
      fs::temp_directory_path() / ("quorvane_console_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path log = dir / "events.log";

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* terminal = ::fdopen(fds[1], "w");
  ASSERT_NE(terminal, nullptr);

  auto host = std::make_unique<ConsoleHost>(terminal, kQueue);
  ServerLimits limits = TestServer::DefaultLimits();
  limits.bind_address = "127.0.0.1";
  auto app = std::make_unique<RelayApp>(limits);
  auto window = std::make_unique<ServerWindow>(*app, *host);
  host->SetController(window.get());
  window->SetLogFilePath(log.string());
  window->SetEventRowLimit(kRows);
  window->OnInitDialog((dir / "settings.ini").string());
  std::thread host_thread([&] { host->Run(); });

  // The server reports from its I/O thread, as in a connection flood.
  app->Post([&] {
    ReportTarget* sink = app->server().GetWindow();
    for (int i = 0; i < kEvents; ++i) sink->AddEvent("row " + std::to_string(i));
  });
  WaitUntil([&] { return CountLines(ReadFile(log)) >= kEvents; }, 20s);
  EXPECT_EQ(CountLines(ReadFile(log)), static_cast<std::size_t>(kEvents));
  EXPECT_GE(app->events().LastSeq(), static_cast<std::uint64_t>(kEvents));

  // A command still runs on the host's thread, and sees bounded lists.
  std::promise<std::size_t> rows;
  host->PostUrgent([&] { rows.set_value(host->Rows(kEventsTable).size()); });
  auto answer = rows.get_future();
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready) << "the command never ran";
  EXPECT_EQ(answer.get(), kRows);

  host->Quit();
  host_thread.join();
  host->SetController(nullptr);
  window.reset();
  app.reset();
  // Now the terminal is read: what it held, the notice of the dropped
  // lines, and the newest rows.
  std::string printed;
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
      printed.append(buffer, static_cast<std::size_t>(n));
    }
  });
  host.reset();  // the printer writes what is queued and ends
  std::fclose(terminal);
  reader.join();
  ::close(fds[0]);
  fs::remove_all(dir);

  EXPECT_LT(CountLines(printed), static_cast<std::size_t>(kEvents));
  EXPECT_NE(printed.find(" lines were not printed: the terminal fell behind.\n"),
            std::string::npos);
  EXPECT_NE(printed.find("  row " + std::to_string(kEvents - 1) + "\n"), std::string::npos)
      << "the newest row is printed";
}

}  // namespace
}  // namespace quorvane::test

#endif  // _WIN32
