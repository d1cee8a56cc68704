#pragma once
// The console's side of the command engine: the controls the host rows
// steer (the one place where commands reach the server window and the
// console host), and the runner of typed lines, whose answers are printed
// on the host's thread ahead of waiting reports, and of lines from the
// remote console, whose answers go back to it.
//
// Thread rule: every member on the host's thread (the engine calls the
// controls there); answers from the relay's thread reach the host through
// ConsoleHost::PostUrgent.

#include <string>
#include <utility>
#include <vector>

#include "app/command_engine.hpp"
#include "app/window_controls.hpp"

namespace quorvane {

class ConsoleHost;
class RelayApp;
class ServerWindow;

class ConsoleCommands final : public WindowControls {
 public:
  // host and window outlive this object; app outlives the work it posts.
  ConsoleCommands(RelayApp& app, ConsoleHost& host, ServerWindow& window);
  // Runs one line typed on standard input and prints its answer.
  void Run(const std::string& line);
  // Runs a line from another surface (the remote console), logged as
  // coming from `source`; reply gets the answer, on the host's or the
  // relay's thread, and nothing is printed here.
  void RunRemote(const std::string& source, const std::string& line, Reply reply);

  // HostControls, beside WindowControls'
  std::vector<std::pair<std::string, std::string>> Players() override;
  void Quit() override;

 private:
  ConsoleHost& host_;
  CommandEngine engine_;
};

}  // namespace quorvane
