// quorvane-server: the relay server without a window. Starts a server at
// once and prints every event-log line to standard output.

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include <asio.hpp>

#include "app/log_text.hpp"
#include "app/numbers.hpp"
#include "platform/date_text.hpp"
#include "server/server.hpp"

namespace {

using quorvane::CServer;

// Prints each event as one line: local time, two blanks, the escaped text.
class StdoutReport final : public quorvane::ReportTarget {
 public:
  void AddEvent(std::string text) override {
    const std::string line =
        quorvane::EventTimeTextNow() + "  " + quorvane::EscapeForLog(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  void AddUserRow(int, std::string) override {}
  void RemoveUserRow(int, std::string) override {}
};

void Usage(std::FILE* out) {
  std::fputs(
      "usage: quorvane-server [--port N] [--users N] [--bind ADDRESS]\n"
      "                       [--output-limit BYTES] [--register-timeout SECONDS]\n"
      "                       [--max-registering N]\n"
      "Starts a relay server (default port 1500, 16 users) and prints its event log.\n"
      "SIGINT or SIGTERM ends it: registered clients get the shutdown notice.\n",
      out);
}

}  // namespace

int main(int argc, char** argv) {
  quorvane::InitLocaleForTimeText();
  int port = 1500;
  int users = 16;
  quorvane::ServerLimits limits;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "quorvane-server: %s needs a value (see --help)\n", arg.c_str());
      return 2;
    }
    const std::string value = argv[++i];
    auto number = [&](long long min, long long max) {
      const auto parsed = quorvane::ParseInteger(value, min, max);
      if (!parsed) {
        std::fprintf(stderr, "quorvane-server: %s must be a number from %lld to %lld, not '%s'\n",
                     arg.c_str(), min, max, quorvane::EscapeForLog(value).c_str());
        std::exit(2);
      }
      return *parsed;
    };
    if (arg == "--port") {
      port = static_cast<int>(number(0, 65535));
    } else if (arg == "--users") {
      users = static_cast<int>(number(0, quorvane::kMaxUserCount));
    } else if (arg == "--bind") {
      asio::error_code ec;
      asio::ip::make_address_v4(value, ec);
      if (ec) {
        std::fprintf(stderr, "quorvane-server: --bind needs an IPv4 address, not '%s'\n",
                     quorvane::EscapeForLog(value).c_str());
        return 2;
      }
      limits.bind_address = value;
    } else if (arg == "--output-limit") {
      limits.output_limit = static_cast<std::size_t>(number(1024, 1LL << 32));
    } else if (arg == "--register-timeout") {
      limits.registration_deadline = std::chrono::seconds(number(1, 3600));
    } else if (arg == "--max-registering") {
      limits.max_registering = static_cast<std::size_t>(number(1, 100000));
    } else {
      std::fprintf(stderr, "quorvane-server: unknown option '%s' (see --help)\n",
                   quorvane::EscapeForLog(arg).c_str());
      return 2;
    }
  }

  asio::io_context io(1);
  StdoutReport report;
  CServer g_server(io, limits);
  g_server.SetWindow(&report);

  bool start_failed = false;
  asio::post(io, [&] {
    CServer started(io, port, users, &report, limits);
    g_server.CopyFrom(started);
    g_server.SetUserCount(users);
    g_server.StartAccepting();
    if (!g_server.IsRunning()) {
      start_failed = true;
      io.stop();
    }
  });

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code& ec, int) {
    if (ec) return;
    g_server.Shutdown([&] { io.stop(); });
  });

  io.run();
  return start_failed ? 1 : 0;
}
