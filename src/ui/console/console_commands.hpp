#pragma once
// The console's side of the command engine: the controls the host rows
// steer (the one place where commands reach the server window and the
// console host), and the runner of typed lines, whose answers are printed
// on the host's thread ahead of waiting reports.
//
// Thread rule: every member on the host's thread (the engine calls the
// controls there); answers from the relay's thread reach the host through
// ConsoleHost::PostUrgent.

#include <string>
#include <utility>
#include <vector>

#include "app/command_engine.hpp"
#include "app/commands.hpp"

namespace quorvane {

class ConsoleHost;
class RelayApp;
class ServerWindow;

class ConsoleCommands final : public HostControls {
 public:
  // host and window outlive this object; app outlives the work it posts.
  ConsoleCommands(RelayApp& app, ConsoleHost& host, ServerWindow& window);
  // Runs one line typed on standard input and prints its answer.
  void Run(const std::string& line);

  // HostControls
  void Start(std::function<void()> refused) override;
  void Stop(std::function<void()> refused) override;
  void SetPort(int port) override;
  void SetUsers(int users) override;
  std::string Port() override;
  std::string Users() override;
  bool Running() override;
  std::vector<std::pair<std::string, std::string>> Players() override;
  std::string ReopenLogFile() override;
  void Quit() override;

 private:
  ConsoleHost& host_;
  ServerWindow& window_;
  CommandEngine engine_;
};

}  // namespace quorvane
