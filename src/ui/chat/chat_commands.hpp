#pragma once
// ChatCommands: commands players type in the game. A text message whose
// text starts with the prefix is a command line for the command engine
// (PlayerCommands' rows, read from Windows-1252): it is relayed to nobody,
// kept nowhere, and answered to the sender alone as server text. Everyone
// may ask for help, the players, join and login; "login PASSWORD" is
// checked against the admins' and the moderators' hashes on password gates
// (derivations on their worker threads, the result posted back to the I/O
// thread, wrong passwords counted per address with the status page's
// penalty times). A login holds for its connection only. Logins and wrong
// passwords are counted in the app's ModerationCounts where they are logged.
//
// Thread rule: created, used, stopped and destroyed on RelayApp's I/O
// thread (OnText, the engine's answers and the gates' results all run
// there); EnableChatCommands from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_service.hpp"
#include "app/chat_budget.hpp"
#include "app/chat_settings.hpp"
#include "app/command_engine.hpp"
#include "app/relay_app.hpp"
#include "server/text_gate.hpp"
#include "ui/web/password_gate.hpp"

namespace quorvane {
class Connection;
}

namespace quorvane::chat {

// The roles of the players who logged in: per slot, the connection that
// logged in and its role. A slot that holds another connection now holds
// no role. I/O thread only.
class LoginTable final : public PlayerRoles {
 public:
  // server outlives the table (RelayApp's server).
  explicit LoginTable(const CServer& server) : server_(server) {}
  // PlayerRoles: the role of the connection in slot now.
  Role RoleOf(int slot) const override;
  // Gives the connection in slot its role.
  void Set(int slot, const std::shared_ptr<Connection>& connection, Role role);

 private:
  struct Login {
    std::weak_ptr<Connection> connection;  // expired: nobody is logged in there
    Role role = Role::kPlayer;
  };
  const CServer& server_;
  std::array<Login, 256> logins_{};  // by slot
};

class ChatCommands final : public AppService, public TextGate {
 public:
  // Reads players' commands with settings; adds itself as a text gate of
  // app's server. app outlives this object.
  ChatCommands(RelayApp& app, const ChatSettings& settings);
  ~ChatCommands() override;
  ChatCommands(const ChatCommands&) = delete;
  ChatCommands& operator=(const ChatCommands&) = delete;

  // TextGate: a text that starts with the prefix is a command, dropped;
  // any other text is relayed without a copy or an allocation.
  TextVerdict OnText(int sender, const std::uint8_t* message, std::size_t length) override;
  // AppService: leaves the server's gates; checks still waiting are dropped.
  void Stop(std::function<void()> done) override;
  // The password gate that counts wrong passwords (for tests and figures).
  const web::PasswordGate& Penalties() const { return gates_[0]; }

 private:
  class Controls;
  struct Attempt;

  // Runs the command line (UTF-8) that the player in sender typed.
  void Run(int sender, const std::string& line);
  // "login PASSWORD" of the player in slot.
  void Login(int slot, std::string password, std::function<void(std::string)> answer);
  // Checks the attempt against gates_[step] and the gates after it.
  void Derive(std::size_t step, std::shared_ptr<Attempt> attempt);
  void LoggedIn(const Attempt& attempt, Role role);
  void Wrong(const Attempt& attempt);
  // "chat NAME (User N)", the log's name of the player in slot.
  std::string Source(int slot) const;

  RelayApp& app_;
  std::string prefix_;  // in Windows-1252, as clients send it
  CommandEngine engine_;
  std::shared_ptr<LoginTable> logins_;
  std::unique_ptr<Controls> controls_;
  // The admins' gate, then the moderators'; the first counts every wrong
  // password (one penalty per address, whichever login was meant).
  std::array<web::PasswordGate, 2> gates_;
  // Expires when the service stops: gate results that come later do nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Starts reading players' commands when settings ask for it. Returns
// nothing; any thread (the work is posted to the I/O thread).
void EnableChatCommands(RelayApp& app, const ChatSettings& settings);

// Adds the gates every text passes, in their order: the chat budget (on
// with chat commands too), the chat commands (on in private mode too), then
// the mutes kept in the file at mute_path. Any thread (posted to the I/O
// thread in that order).
void EnableTextGates(RelayApp& app, ChatSettings chat, ChatLimitSettings limit, bool private_mode,
                     std::string mute_path);

}  // namespace quorvane::chat
