#pragma once
// The operator's commands as rows of the command engine, and the controls a
// host offers to the rows that steer it (port, users, start and stop, the
// player list, the log file, the program's end).
//
// Thread rule: OperatorCommands is pure and any thread; a HostControls is
// called on its host's thread only (the engine runs host rows there).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
  // A player's "join CODE" (slot: the player): answer runs once with what to
  // tell it. Without a private mode there is nothing to join.
  virtual void Join(int slot, std::string code, std::function<void(std::string)> answer) {
    (void)slot;
    (void)code;
    answer("This server is not private.");
  }
  // A player's "login PASSWORD" (slot: the player): answer runs once, maybe
  // later, with what to tell it.
  virtual void Login(int slot, std::string password, std::function<void(std::string)> answer) {
    (void)slot;
    (void)password;
    answer("There is no login here.");
  }
};

// The operator's commands, in the order help lists them.
std::vector<CommandRow> OperatorCommands();

// The least role that may run the command called name from the game;
// nothing when no player may. Moderators kick, ban, mute, unmute, admit and
// say; admins also tell, lift bans and list them. Pure.
std::optional<Role> PlayerRole(std::string_view name);

// The commands of players in the game: each row of OperatorCommands that
// PlayerRole names, with that role, and the rows only players use (players,
// join, login), in the order help lists them.
std::vector<CommandRow> PlayerCommands();

}  // namespace quorvane
