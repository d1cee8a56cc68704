#include "ui/console/console_commands.hpp"

#include <thread>

#include "app/server_window.hpp"
#include "ui/console/console_host.hpp"

namespace quorvane {

ConsoleCommands::ConsoleCommands(RelayApp& app, ConsoleHost& host, ServerWindow& window)
    : host_(host), window_(window), engine_(app, OperatorCommands()) {}

void ConsoleCommands::Run(const std::string& line) {
  // An answer given on the host's thread is printed at once; one from the
  // relay's thread goes ahead of the reports waiting for the host.
  engine_.Run(Caller{Role::kOperator, this, "console"}, line,
              [&host = host_, here = std::this_thread::get_id()](Answer answer) {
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

void ConsoleCommands::Start(std::function<void()> refused) {
  window_.StartServer(std::move(refused));
}

void ConsoleCommands::Stop(std::function<void()> refused) {
  window_.StopServer(std::move(refused));
}

// Setting a field raises its change notification: the controller writes
// the value to the settings file, and the next start reads the field.
void ConsoleCommands::SetPort(int port) {
  host_.SetField(kPortField, std::to_string(port));
}

void ConsoleCommands::SetUsers(int users) {
  host_.SetField(kUsersField, std::to_string(users));
}

std::string ConsoleCommands::Port() {
  return host_.Field(kPortField);
}

std::string ConsoleCommands::Users() {
  return host_.Field(kUsersField);
}

// The Start/Stop caption says "Stop" while the server runs.
bool ConsoleCommands::Running() {
  return host_.Field(kStartStopField) == kCaptionStop;
}

std::vector<std::pair<std::string, std::string>> ConsoleCommands::Players() {
  std::vector<std::pair<std::string, std::string>> players;
  for (const auto& row : host_.Rows(kPlayersTable)) {
    players.emplace_back(row.size() > 1 ? row[1] : std::string("?"),
                         row.empty() ? std::string() : row[0]);
  }
  return players;
}

std::string ConsoleCommands::ReopenLogFile() {
  return window_.ReopenLogFile();
}

void ConsoleCommands::Quit() {
  host_.Quit();
}

}  // namespace quorvane
