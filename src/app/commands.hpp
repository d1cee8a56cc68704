#pragma once
// The operator's commands as rows of the command engine, and the controls a
// host offers to the rows that steer it (port, users, start and stop, the
// player list, the log file, the program's end).
//
// Thread rule: OperatorCommands is pure and any thread; a HostControls is
// called on its host's thread only (the engine runs host rows there).

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/command_engine.hpp"

namespace quorvane {

// The host's side of the controls. Every member on the host's thread.
class HostControls {
 public:
  virtual ~HostControls() = default;
  // Starts the server unless it runs; refused runs later, on the host's
  // thread, when it already ran. (The event log says how the start went.)
  virtual void Start(std::function<void()> refused) = 0;
  // Stops the server if it runs; refused runs later, on the host's thread,
  // when it was not running. (The event log says "Server closed.")
  virtual void Stop(std::function<void()> refused) = 0;
  // The Port and Users fields: kept in the settings file, used at the next start.
  virtual void SetPort(int port) = 0;
  virtual void SetUsers(int users) = 0;
  // The Port and Users fields as they stand: what the next start uses.
  virtual std::string Port() = 0;
  virtual std::string Users() = 0;
  // True while the server runs.
  virtual bool Running() = 0;
  // The players as the host lists them: slot text and name.
  virtual std::vector<std::pair<std::string, std::string>> Players() = 0;
  // Closes and reopens the log file; what to tell the operator.
  virtual std::string ReopenLogFile() = 0;
  // Ends the program.
  virtual void Quit() = 0;
};

// The operator's commands, in the order help lists them.
std::vector<CommandRow> OperatorCommands();

}  // namespace quorvane
