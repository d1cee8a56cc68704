/*
 * Connects the console to the command engine with the operator's role. Typed lines and remote
 * lines run through one engine. Typed answers are printed by the host, remote answers go to the
 * caller's reply, and the players list and quit go through the host.
 */
#include "ui/console/console_commands.hpp"

#include <thread>

#include "app/server_window.hpp"
#include "ui/console/console_host.hpp"

namespace quorvane {

ConsoleCommands::ConsoleCommands(RelayApp& app, ConsoleHost& host, ServerWindow& window)
    : WindowControls(window, host), host_(host), engine_(app, OperatorCommands()) {}

void ConsoleCommands::Run(const std::string& line) {
  // An answer given on the host's thread is printed at once; one from the
  // relay's thread goes ahead of the reports waiting for the host.
  engine_.Run(Caller{Role::kOperator, this, "console"}, line,
              [&host = host_, here = std::this_thread::get_id()](Answer answer) {
                // The lines are moved into print, so a copy posted to another thread owns its
                // text.
                const auto print = [&host, lines = std::move(answer.lines)] {
                  for (const auto& text : lines) host.Print(text);
                };
                if (std::this_thread::get_id() == here) {
                  print();
                } else {
                  host.PostUrgent(print);
                }
              });
}

void ConsoleCommands::RunRemote(const std::string& source, const std::string& line, Reply reply) {
  engine_.Run(Caller{Role::kOperator, this, source}, line, std::move(reply));
}

std::vector<std::pair<std::string, std::string>> ConsoleCommands::Players() {
  std::vector<std::pair<std::string, std::string>> players;
  for (const auto& row : host_.Rows(kPlayersTable)) {
    // Each row gives its second column first (or "?" when it has none) and its first column
    // second; an empty row gives "?" and an empty string.
    players.emplace_back(row.size() > 1 ? row[1] : std::string("?"),
                         row.empty() ? std::string() : row[0]);
  }
  return players;
}

void ConsoleCommands::Quit() {
  window().ReportProgramEnd("exit command");
  host_.Quit();
}

}  // namespace quorvane
