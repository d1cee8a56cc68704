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
#include "app/setting_table.hpp"
#include "app/settings.hpp"
#include "app/status_settings.hpp"
#include "platform/console_text.hpp"
#include "platform/date_text.hpp"
#include "platform/signals.hpp"
#include "protocol/code_page.hpp"
#include "protocol/wire.hpp"
#include "server/ipv4_text.hpp"
#include "ui/console/console_host.hpp"
#include "ui/console/options.hpp"
#include "ui/web/password.hpp"
#include "ui/web/status_page.hpp"

namespace {

using namespace quorvane;

constexpr const char* kCommands =
    "commands: start | stop | port N | users N | list | kick SLOT | say TEXT |\n"
    "          ban SLOT|ADDRESS[/BITS] [MINUTES] [REASON] | unban ADDRESS[/BITS] | bans |\n"
    "          reopen | help | exit";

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

// The command line: exits for --help, --version, --hash-password and a
// flag that cannot be read; otherwise the flags to apply.
ConsoleOptions ParseOptions(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ConsoleOptions options = ConsoleOptions::Parse(args);
  switch (options.action()) {
    case ConsoleAction::kRun:
      break;
    case ConsoleAction::kHelp:
      std::fputs(UsageText().c_str(), stdout);
      std::exit(0);
    case ConsoleAction::kVersion:
      std::printf("%s\n%s\n", kProductLine, kCreditLine);
      std::exit(0);
    case ConsoleAction::kHashPassword:
      PrintPasswordHash();
    case ConsoleAction::kRefuse:
      BadArgument(options.error());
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
    host.SetControlText(kIdPort, rest);
  } else if (command == "users") {
    host.SetControlText(kIdUsers, rest);
  } else if (command == "list") {
    const auto& rows = host.Rows(kIdUserList);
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
  const ConsoleOptions options = ParseOptions(argc, argv);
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
  SettingValues given;  // the flags alone: where the settings file is
  options.ApplyTo(given);
  const std::string settings_path = given.settings_file.value_or(DefaultSettingsPath());
  std::vector<std::string> notes;  // values in the file that cannot be read
  SettingValues values;
  ReadSettingsSection(settings_path, kLimitsSection, notes, values);
  ReadSettingsSection(settings_path, kStatusSection, notes, values);
  options.ApplyTo(values);  // the flags win
  const StatusSettings& status = values.status;
  int exit_code = 0;
  {
    RelayApp app(values.limits, values.ban_check_period);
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
      if (values.log_file) window.SetLogFilePath(*values.log_file);
      window.OnInitDialog(settings_path, values.ban_file);
      for (const auto& note : notes) window.AddEvent(note, std::time(nullptr));
      // Flags and defaults hold for this run only: the file keeps its values.
      if (values.port) {
        host.SetSilently(kIdPort, *values.port);
      } else if (host.GetControlText(kIdPort).empty()) {
        host.SetSilently(kIdPort, kDefaultPort);
      }
      if (values.users) {
        host.SetSilently(kIdUsers, *values.users);
      } else if (host.GetControlText(kIdUsers).empty()) {
        host.SetSilently(kIdUsers, kDefaultUsers);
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
