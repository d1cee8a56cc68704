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
#include <string>
#include <thread>
#include <vector>

#include "app/limits.hpp"
#include "app/log_text.hpp"
#include "app/mutes.hpp"
#include "app/numbers.hpp"
#include "app/port_mapping/port_mapping_service.hpp"
#include "app/relay_app.hpp"
#include "app/server_window.hpp"
#include "app/setting_table.hpp"
#include "app/settings.hpp"
#include "app/status_settings.hpp"
#include "platform/console_text.hpp"
#include "platform/date_text.hpp"
#include "platform/secret_input.hpp"
#include "platform/signals.hpp"
#include "server/ipv4_text.hpp"
#include "ui/chat/chat_commands.hpp"
#include "ui/console/console_commands.hpp"
#include "ui/console/console_host.hpp"
#include "ui/console/options.hpp"
#include "ui/rcon/remote_console.hpp"
#include "ui/web/password.hpp"
#include "ui/web/status_page.hpp"

namespace {

using namespace quorvane;

// --hash-password: the password in (asked twice without echo on a terminal,
// else one line of standard input), the settings line out.
[[noreturn]] void PrintPasswordHash() {
  platform::UseUtf8Console();
  const auto password = platform::ReadSecretLine("Password: ");
  if (!password) {
    std::fputs("quorvane-server: --hash-password reads the password from standard input\n", stderr);
    std::exit(2);
  }
  if (platform::InputIsTerminal() && platform::ReadSecretLine("Password again: ") != password) {
    std::fputs("quorvane-server: the two passwords differ\n", stderr);
    std::exit(2);
  }
  if (password->empty()) {
    std::fputs("quorvane-server: the password must not be empty\n", stderr);
    std::exit(2);
  }
  std::printf("PASSWORD_HASH=%s\n", web::HashPassword(*password).c_str());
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
  // The end's cause is a row of the event log (and of the log file), written
  // before the players are told.
  // The row that says why comes after the rows reported before it; the
  // host runs what waits and then ends.
  const auto end_program = [&host](std::string cause) {
    host.PostToHost([&host, cause = std::move(cause)] {
      if (ServerWindow* window = host.controller()) window->ReportProgramEnd(cause);
    });
    host.Quit();
  };
  platform::WatchTerminationRequests([end_program](const char* cause) { end_program(cause); },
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
  ReadSettingsSection(settings_path, kNetworkSection, notes, values);
  ReadSettingsSection(settings_path, kStatusSection, notes, values);
  ReadSettingsSection(settings_path, kRconSection, notes, values);
  ReadSettingsSection(settings_path, kMessagesSection, notes, values);
  ReadSettingsSection(settings_path, kChatSection, notes, values);
  ReadSettingsSection(settings_path, kAccessSection, notes, values);
  options.ApplyTo(values);  // the flags win
  const StatusSettings& status = values.status;
  int exit_code = 0;
  {
    RelayApp app(values.limits, values.ban_check_period);
    {
      ServerWindow window(app, host);
      host.SetController(&window);
      ConsoleCommands commands(app, host, window);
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
      // Before the start, so that the first player is already held.
      EnableAccess(app, values.access, values.chat.prefix, settings_path, values.ban_check_period);
      // Flags and defaults hold for this run only: the file keeps its values.
      if (values.port) {
        host.SetSilently(kPortField, *values.port);
      } else if (host.Field(kPortField).empty()) {
        host.SetSilently(kPortField, kDefaultPort);
      }
      if (values.users) {
        host.SetSilently(kUsersField, *values.users);
      } else if (host.Field(kUsersField).empty()) {
        host.SetSilently(kUsersField, kDefaultUsers);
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
      // Remote commands run on the host's thread, as typed ones do. The
      // host outlives the remote console and takes no work after Quit, so
      // a command arriving after that never reaches `commands`.
      rcon::EnableRemoteConsole(
          app, values.rcon, [&host, &commands](std::string source, std::string line, Reply reply) {
            host.PostUrgent(
                [&commands, source = std::move(source), line = std::move(line),
                 reply = std::move(reply)] { commands.RunRemote(source, line, reply); });
          });
      EnablePlayerMessages(app, values.messages, settings_path);
      chat::EnableTextGates(
          app, values.chat, values.chat_limit, values.access.private_mode,
          values.mute_file.empty()
              ? MuteFilePathFor(values.ban_file.empty() ? BanFilePathFor(settings_path)
                                                        : values.ban_file)
              : values.mute_file);
      portmap::EnablePortMapping(app, values.mapping);
      // A launch that starts no server ends the program with status 1, after
      // the lines that say why: a service manager restarts it, a script
      // notices. (Posted after the start, so it sees the start's outcome.)
      app.Post([&app, &host, &end_program, &exit_code] {
        if (app.server().IsRunning()) return;
        host.PostToHost([&end_program, &exit_code] {
          exit_code = 1;
          end_program("the server did not start");
        });
      });

      // Standard input is read on a thread of its own; each line is handed
      // to the host's thread ahead of the server's reports. End of input
      // leaves the server running, and is said once.
      std::thread([&host, &commands] {
        std::string line;
        while (std::getline(std::cin, line)) {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          host.PostUrgent([&commands, line] { commands.Run(line); });
        }
        host.PostUrgent([&host] {
          host.Print("Input has ended: no more commands; the server runs until it is ended.");
        });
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
