// quorvane-server: the relay server for hosts without a desktop. The same
// controller as the window, on a console: every event-log row is printed as
// it is added (as fast as the terminal takes it; see LinePrinter), and
// commands on standard input stand in for the controls.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/limits.hpp"
#include "app/log_text.hpp"
#include "app/numbers.hpp"
#include "app/relay_app.hpp"
#include "app/server_window.hpp"
#include "app/settings.hpp"
#include "app/status_settings.hpp"
#include "platform/console_text.hpp"
#include "platform/date_text.hpp"
#include "platform/signals.hpp"
#include "protocol/code_page.hpp"
#include "protocol/wire.hpp"
#include "server/ipv4_text.hpp"
#include "ui/console/console_host.hpp"
#include "ui/web/password.hpp"
#include "ui/web/status_page.hpp"

namespace {

using namespace quorvane;

constexpr const char* kUsage =
    "usage: quorvane-server [--port N] [--users N] [--settings FILE] [--ban-file FILE]\n"
    "                       [--bind ADDRESS] [--output-limit BYTES]\n"
    "                       [--register-timeout SECONDS] [--max-registering N]\n"
    "                       [--max-registering-per-address N]\n"
    "                       [--max-lag SECONDS] [--max-message-rate N]\n"
    "                       [--flush-interval MICROSECONDS] [--log-file FILE]\n"
    "                       [--status-address ADDRESS] [--status-port N] [--no-status]\n"
    "                       [--hash-password] [--version] [--help]\n"
    "Starts a relay server at once and prints its event log; exits with status 1\n"
    "when that start fails. Port and users come from the flags, else from the\n"
    "settings file, else 1500 and 16. The ban list is kept in --ban-file, else in\n"
    "quorvane-bans.txt beside the settings file.\n"
    "--log-file also appends the event log to FILE (instead of the settings file's\n"
    "[Log] FILE); SIGHUP or the command reopen reopens it.\n"
    "The status page listens on http://127.0.0.1:1501/ unless the settings file's\n"
    "[Status] section or the flags say otherwise. --hash-password reads a password\n"
    "from standard input and prints the PASSWORD_HASH line for that section.\n";

constexpr const char* kCommands =
    "commands: start | stop | port N | users N | list | kick SLOT | say TEXT |\n"
    "          ban SLOT|ADDRESS[/BITS] [MINUTES] [REASON] | unban ADDRESS[/BITS] | bans |\n"
    "          reopen | help | exit";

struct Options {
  std::optional<std::string> port;
  std::optional<std::string> users;
  std::optional<std::string> settings;
  std::string ban_file;  // empty: beside the settings file
  std::optional<std::string> log_file;
  // Flags that set a limit; applied over the settings file's Limits section.
  std::vector<std::function<void(ServerLimits&)>> limits;
  // Flags about the status page; applied over the file's Status section.
  std::vector<std::function<void(StatusSettings&)>> status;
};

// --hash-password: one line from standard input in, the settings line out.
[[noreturn]] void PrintPasswordHash() {
  std::string password;
  if (!std::getline(std::cin, password)) {
    std::fputs("quorvane-server: --hash-password reads the password from standard input\n", stderr);
    std::exit(2);
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) {
    std::fputs("quorvane-server: the password must not be empty\n", stderr);
    std::exit(2);
  }
  std::printf("PASSWORD_HASH=%s\n", web::HashPassword(password).c_str());
  std::exit(0);
}

[[noreturn]] void BadArgument(const std::string& text) {
  std::fprintf(stderr, "quorvane-server: %s (see --help)\n", EscapeForLog(text).c_str());
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (arg == "--version") {
      std::printf("%s\n%s\n", kProductLine, kCreditLine);
      std::exit(0);
    }
    if (arg == "--hash-password") PrintPasswordHash();
    if (arg == "--no-status") {
      options.status.push_back([](StatusSettings& s) { s.enabled = false; });
      continue;
    }
    if (i + 1 >= argc) BadArgument(arg + " needs a value");
    const std::string value = argv[++i];
    auto number = [&](long long min, long long max) {
      const auto parsed = ParseInteger(value, min, max);
      if (!parsed) {
        BadArgument(arg + " must be a number from " + std::to_string(min) + " to " +
                    std::to_string(max) + ", not '" + value + "'");
      }
      return *parsed;
    };
    auto address = [&] {
      const auto parsed = ParseIPv4(value);
      if (!parsed) BadArgument(arg + " needs an IPv4 address, not '" + value + "'");
      return AddressText(*parsed);
    };
    if (arg == "--port") {
      options.port = std::to_string(number(0, 65535));
    } else if (arg == "--users") {
      options.users = std::to_string(number(0, kMaxUserCount));
    } else if (arg == "--settings") {
      options.settings = value;
    } else if (arg == "--ban-file") {
      if (value.empty()) BadArgument("--ban-file needs a file name");
      options.ban_file = value;
    } else if (arg == "--log-file") {
      options.log_file = value;
    } else if (arg == "--bind") {
      const std::string bind = address();
      options.limits.push_back([bind](ServerLimits& l) { l.bind_address = bind; });
    } else if (arg == "--output-limit") {
      const auto bytes = static_cast<std::size_t>(number(1024, 1LL << 32));
      options.limits.push_back([bytes](ServerLimits& l) { l.output_limit = bytes; });
    } else if (arg == "--register-timeout") {
      const auto seconds = std::chrono::seconds(number(1, 3600));
      options.limits.push_back([seconds](ServerLimits& l) { l.registration_deadline = seconds; });
    } else if (arg == "--flush-interval") {
      const auto interval = std::chrono::microseconds(number(0, 100000));
      options.limits.push_back([interval](ServerLimits& l) { l.flush_interval = interval; });
    } else if (arg == "--max-lag") {
      const auto seconds = std::chrono::seconds(number(1, 3600));
      options.limits.push_back([seconds](ServerLimits& l) { l.max_lag = seconds; });
    } else if (arg == "--max-message-rate") {
      const auto rate = static_cast<double>(number(0, 1000000));
      options.limits.push_back([rate](ServerLimits& l) { l.max_message_rate = rate; });
    } else if (arg == "--max-registering") {
      const auto count = static_cast<std::size_t>(number(1, 100000));
      options.limits.push_back([count](ServerLimits& l) { l.max_registering = count; });
    } else if (arg == "--max-registering-per-address") {
      const auto count = static_cast<std::size_t>(number(1, 100000));
      options.limits.push_back([count](ServerLimits& l) { l.max_registering_per_address = count; });
    } else if (arg == "--status-address") {
      const std::string page = address();
      options.status.push_back([page](StatusSettings& s) { s.address = page; });
    } else if (arg == "--status-port") {
      const auto port = static_cast<std::uint16_t>(number(0, 65535));
      options.status.push_back([port](StatusSettings& s) { s.port = port; });
    } else {
      BadArgument("unknown option '" + arg + "'");
    }
  }
  return options;
}

// One command line from standard input, on the host's thread.
void HandleCommand(const std::string& line, ConsoleHost& host, ServerWindow& window,
                   RelayApp& app) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  std::string rest;
  std::getline(in >> std::ws, rest);
  if (command.empty()) return;
  if (command == "help") {
    host.Print(kCommands);
  } else if (command == "exit" || command == "quit") {
    host.Quit();
  } else if (command == "reopen") {
    host.Print(EscapeForLog(window.ReopenLogFile()));
  } else if (command == "start") {
    window.StartServer([&host] { host.Print("The server is already running."); });
  } else if (command == "stop") {
    window.StopServer([&host] { host.Print("The server is not running."); });
  } else if (command == "port") {
    if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos) {
      host.Print("port needs digits, for example: port 1500");
      return;
    }
    host.SetField(kPortField, rest);
  } else if (command == "users") {
    host.SetField(kUsersField, rest);
  } else if (command == "list") {
    const auto& rows = host.Rows(kPlayersTable);
    if (rows.empty()) host.Print("No users.");
    for (const auto& row : rows) {
      host.Print((row.size() > 1 ? row[1] : std::string("?")) + "  " + EscapeForLog(row[0]));
    }
  } else if (command == "kick") {
    const auto slot = ParseInteger(rest, 0, kMaxUserCount);
    if (!slot) {
      host.Print("kick needs a slot number, for example: kick 3");
      return;
    }
    app.Post([&app, &host, slot = static_cast<int>(*slot)] {
      if (app.server().DropUser(slot) == 1) {
        host.PostToHost(
            [&host, slot] { host.Print("No user in slot " + std::to_string(slot) + "."); });
      }
    });
  } else if (command == "ban") {
    // ban TARGET [MINUTES] [REASON]
    std::istringstream words(rest);
    std::string target;
    words >> target;
    if (target.empty()) {
      host.Print("ban needs a slot or an address, for example: ban 3 30 spamming");
      return;
    }
    std::string tail;
    std::getline(words >> std::ws, tail);
    std::optional<long long> minutes;
    const std::size_t gap = tail.find(' ');
    if (const auto m = ParseInteger(tail.substr(0, gap), 1, RelayApp::kMaxBanMinutes)) {
      minutes = *m;
      tail = gap == std::string::npos ? std::string() : tail.substr(gap + 1);
    }
    app.Post([&app, &host, target, minutes, reason = tail] {
      const std::string said = app.Ban(target, minutes, reason);
      host.PostToHost([&host, said] { host.Print(EscapeForLog(said)); });
    });
  } else if (command == "unban") {
    app.Post([&app, &host, address = rest] {
      const std::string said = app.Unban(address);
      host.PostToHost([&host, said] { host.Print(EscapeForLog(said)); });
    });
  } else if (command == "bans") {
    app.Post([&app, &host] {
      auto lines = app.BanLines();
      host.PostToHost([&host, lines = std::move(lines)] {
        if (lines.empty()) host.Print("No bans.");
        for (const auto& ban : lines) host.Print(EscapeForLog(ban));
      });
    });
  } else if (command == "say") {
    if (rest.empty()) {
      host.Print("say needs a text, for example: say Restart in 5 minutes");
      return;
    }
    // A text message from slot 0, built like the connect notice; typed in
    // UTF-8, sent in the clients' code page.
    const std::string text = Utf8ToCp1252(rest);
    const auto message = wire::MakeServerText(text.data(), text.size());
    app.Post([&app, message] {
      app.server().SendToAll(message.data(), static_cast<int>(message.size()));
    });
  } else {
    host.Print("Unknown command '" + EscapeForLog(command) + "'. " + kCommands);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  InitLocaleForTimeText();
  platform::UseUtf8Console();

  // The stdin reader and the signal watcher may outlive main's scope; the
  // host they post to therefore lives until the process ends. After Quit
  // it takes no more work.
  static ConsoleHost* const console = new ConsoleHost(stdout);
  ConsoleHost& host = *console;
  // SIGHUP reopens the log file (logrotate's postrotate), like `reopen`.
  platform::WatchTerminationRequests([&host] { host.Quit(); },
                                     [&host] {
                                       host.PostUrgent([&host] {
                                         if (ServerWindow* window = host.controller())
                                           host.Print(EscapeForLog(window->ReopenLogFile()));
                                       });
                                     });
  const std::string settings_path = options.settings ? *options.settings : DefaultSettingsPath();
  std::vector<std::string> notes;  // values in the file that cannot be read
  ServerLimits limits = ReadLimits(settings_path, notes);
  for (const auto& apply : options.limits) apply(limits);
  StatusSettings status = ReadStatusSettings(settings_path, notes);
  for (const auto& apply : options.status) apply(status);
  int exit_code = 0;
  {
    RelayApp app(limits);
    {
      ServerWindow window(app, host);
      host.SetController(&window);
      // A settings file that cannot be written (a read-only /etc under a
      // service manager) only means that changes hold for this run: said once.
      window.SetSettingsWriteFailed([&host](const std::string& path) {
        host.Print("The settings file " + EscapeForLog(path) +
                   " cannot be written: changes to the port and users hold until the "
                   "program ends.");
      });
      if (options.log_file) window.SetLogFilePath(*options.log_file);
      window.OnInitDialog(settings_path, options.ban_file);
      for (const auto& note : notes) window.AddEvent(note, std::time(nullptr));
      // Flags and defaults hold for this run only: the file keeps its values.
      if (options.port) {
        host.SetSilently(kPortField, *options.port);
      } else if (host.Field(kPortField).empty()) {
        host.SetSilently(kPortField, "1500");
      }
      if (options.users) {
        host.SetSilently(kUsersField, *options.users);
      } else if (host.Field(kUsersField).empty()) {
        host.SetSilently(kUsersField, "16");
      }
      // A status page address that cannot be read refuses the launch, as a
      // bind address does (the server's own line says so).
      const bool page_refused = status.enabled && !ParseIPv4(status.address);
      if (page_refused) {
        window.AddEvent("Server not started: the status page's address cannot be read.",
                        std::time(nullptr));
      } else {
        window.OnStartStop();
      }
      web::EnableStatusPage(app, status);
      // A launch that starts no server ends the program with status 1, after
      // the lines that say why: a service manager restarts it, a script
      // notices. (Posted after the start, so it sees the start's outcome.)
      app.Post([&app, &host, &exit_code] {
        if (app.server().IsRunning()) return;
        host.PostToHost([&host, &exit_code] {
          exit_code = 1;
          host.Quit();
        });
      });

      // Standard input is read on a thread of its own; each line is handed
      // to the host's thread ahead of the server's reports. End of input
      // leaves the server running.
      std::thread([&host, &window, &app] {
        std::string line;
        while (std::getline(std::cin, line)) {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          host.PostUrgent([&host, &window, &app, line] { HandleCommand(line, host, window, app); });
        }
      }).detach();

      host.Run();
      host.SetController(nullptr);
    }
    app.Shutdown();
  }
  // What is still queued is printed if the terminal takes it soon. A
  // terminal nobody reads holds the printer inside a write on standard
  // output: then the program ends without the C library's flush, which
  // would wait for that write too.
  if (!host.FinishPrinting(std::chrono::seconds(1))) std::_Exit(exit_code);
  return exit_code;
}
