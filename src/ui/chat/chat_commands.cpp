#include "ui/chat/chat_commands.hpp"

#include <algorithm>
#include <utility>

#include "app/access.hpp"
#include "app/commands.hpp"
#include "app/player_messages.hpp"
#include "protocol/code_page.hpp"
#include "protocol/registration.hpp"
#include "server/connection.hpp"
#include "server/ipv4_text.hpp"
#include "server/server.hpp"

namespace quorvane::chat {

namespace {

// The connection in slot now, or null.
std::shared_ptr<Connection> ConnectionIn(const CServer& server, int slot) {
  const auto& table = server.GetTable();
  if (!table || slot < 1 || slot >= table->SlotCount() || !table->IsRegistered(slot)) return {};
  return table->GetSlot(slot)->GetSocket();
}

// The gates' settings: the status page's penalty times unless settings
// shorten them.
web::GateSettings GateFor(const ChatSettings& settings, std::string hash) {
  web::GateSettings gate;
  gate.password_hash = std::move(hash);
  if (settings.auth_delay) gate.auth_delay = *settings.auth_delay;
  if (settings.auth_delay_cap) gate.auth_delay_cap = *settings.auth_delay_cap;
  return gate;
}

const char* RoleWords(Role role) {
  return role == Role::kAdmin ? "an admin" : "a moderator";
}

}  // namespace

Role LoginTable::RoleOf(int slot) const {
  if (slot < 1 || static_cast<std::size_t>(slot) >= logins_.size()) return Role::kPlayer;
  const Login& login = logins_[static_cast<std::size_t>(slot)];
  const auto held = login.connection.lock();
  // A connection that has ended is gone: its successor in the slot is
  // another object, even where the ids of a later run repeat.
  if (!held || held != ConnectionIn(server_, slot)) return Role::kPlayer;
  return login.role;
}

void LoginTable::Set(int slot, const std::shared_ptr<Connection>& connection, Role role) {
  if (slot < 1 || static_cast<std::size_t>(slot) >= logins_.size()) return;
  logins_[static_cast<std::size_t>(slot)] = Login{connection, role};
}

// The host's controls that players' rows use, on the I/O thread: join and
// login. The operator's controls are not reachable from the game.
class ChatCommands::Controls final : public HostControls {
 public:
  explicit Controls(ChatCommands& owner) : owner_(owner) {}
  void Start(std::function<void()> refused) override { refused(); }
  void Stop(std::function<void()> refused) override { refused(); }
  void SetPort(int) override {}
  void SetUsers(int) override {}
  std::string Port() override { return {}; }
  std::string Users() override { return {}; }
  bool Running() override { return owner_.app_.server().IsRunning(); }
  std::vector<std::pair<std::string, std::string>> Players() override { return {}; }
  std::string ReopenLogFile() override { return {}; }
  void Quit() override {}
  void Join(int slot, std::string code, std::function<void(std::string)> answer) override {
    // A player waiting in the lobby never gets here: the lobby reads its
    // texts first. Whoever asks here plays already.
    const AccessControl* access = owner_.app_.Access();
    if (access != nullptr && access->private_mode()) {
      answer("You are in already: the join code is for players waiting in the lobby.");
    } else {
      HostControls::Join(slot, std::move(code), std::move(answer));
    }
  }
  void Login(int slot, std::string password, std::function<void(std::string)> answer) override {
    owner_.Login(slot, std::move(password), std::move(answer));
  }

 private:
  ChatCommands& owner_;
};

// One login: who asked, from where, and the password while it is checked.
struct ChatCommands::Attempt {
  int slot = 0;
  std::weak_ptr<Connection> connection;
  std::uint32_t address = 0;
  std::string password;
  std::function<void(std::string)> answer;
};

ChatCommands::ChatCommands(RelayApp& app, const ChatSettings& settings)
    : app_(app),
      prefix_(GamePrefix(settings.prefix)),
      engine_(app, PlayerCommands()),
      logins_(std::make_shared<LoginTable>(app.server())),
      controls_(std::make_unique<Controls>(*this)),
      gates_{web::PasswordGate(GateFor(settings, settings.admin_password_hash)),
             web::PasswordGate(GateFor(settings, settings.moderator_password_hash))} {
  app_.server().AddTextGate(this);
}

ChatCommands::~ChatCommands() {
  *alive_ = false;
  app_.server().RemoveTextGate(this);
}

TextVerdict ChatCommands::OnText(int sender, const std::uint8_t* message, std::size_t length) {
  if (length <= 2) return TextVerdict::kRelay;
  // The text ends at its zero byte, or with the message.
  const std::uint8_t* end = std::find(message + 2, message + length, std::uint8_t{0});
  const std::string_view said(reinterpret_cast<const char*>(message + 2),
                              static_cast<std::size_t>(end - (message + 2)));
  if (!said.starts_with(prefix_)) return TextVerdict::kRelay;
  Run(sender, Cp1252ToUtf8(said.substr(prefix_.size())));
  return TextVerdict::kDrop;
}

void ChatCommands::Stop(std::function<void()> done) {
  *alive_ = false;
  app_.server().RemoveTextGate(this);
  app_.Post(std::move(done));
}

std::string ChatCommands::Source(int slot) const {
  const auto& table = app_.server().GetTable();
  const std::string name = table && table->IsRegistered(slot)
                               ? registration::NameText(table->GetSlot(slot)->name)
                               : std::string();
  return "chat " + name + " (User " + std::to_string(slot) + ")";
}

void ChatCommands::Run(int sender, const std::string& line) {
  const std::shared_ptr<Connection> connection = ConnectionIn(app_.server(), sender);
  if (!connection) return;
  const Caller caller{logins_->RoleOf(sender), controls_.get(), Source(sender), sender, logins_};
  // The answer goes to the sender alone, while it is still there; it comes
  // on the I/O thread, at once (a login's when its check has run).
  Reply reply = [&app = app_, sender, weak = std::weak_ptr<Connection>(connection)](Answer answer) {
    const auto held = weak.lock();
    if (!held || held != ConnectionIn(app.server(), sender)) return;
    for (const std::string& text : answer.lines) SendText(app.server(), sender, text);
  };
  // The prefix alone asks for help.
  const bool blank = line.find_first_not_of(" \t") == std::string::npos;
  engine_.RunLineOnRelay(caller, blank ? std::string("help") : line, std::move(reply));
}

void ChatCommands::Login(int slot, std::string password, std::function<void(std::string)> answer) {
  if (!gates_[0].PasswordSet() && !gates_[1].PasswordSet()) {
    answer("This server has no logins.");
    return;
  }
  const std::shared_ptr<Connection> connection = ConnectionIn(app_.server(), slot);
  if (!connection) return;
  const std::uint32_t address = connection->remote_address;
  // As on the status page: an address in its penalty time, or with a check
  // running, gets no check, not even of the remembered password.
  web::PasswordGate& counter = gates_[0];
  if (const auto penalty = counter.PenaltyOf(address); penalty.wait.count() > 0) {
    const auto seconds = (penalty.wait.count() + 999) / 1000;
    answer("Too many wrong passwords: try again in " + std::to_string(seconds) + " s.");
    return;
  }
  if (gates_[0].Checking(address) || gates_[1].Checking(address)) {
    answer("A password from your address is being checked: wait for its answer.");
    return;
  }
  auto attempt = std::make_shared<Attempt>(
      Attempt{slot, connection, address, std::move(password), std::move(answer)});
  for (const Role role : {Role::kAdmin, Role::kModerator}) {
    web::PasswordGate& gate = gates_[role == Role::kAdmin ? 0 : 1];
    if (gate.PasswordSet() && gate.Remembers(attempt->password)) {
      LoggedIn(*attempt, role);
      return;
    }
  }
  Derive(0, std::move(attempt));
}

void ChatCommands::Derive(std::size_t step, std::shared_ptr<Attempt> attempt) {
  while (step < gates_.size() && !gates_[step].PasswordSet()) ++step;
  if (step == gates_.size()) {
    Wrong(*attempt);
    return;
  }
  const bool queued =
      gates_[step].Submit(attempt->password, attempt->address, app_.io().get_executor(),
                          [this, alive = std::weak_ptr<bool>(alive_), step, attempt](bool match) {
                            const auto live = alive.lock();
                            if (!live || !*live) return;
                            if (!match) {
                              Derive(step + 1, attempt);
                              return;
                            }
                            gates_[step].Remember(attempt->password);
                            LoggedIn(*attempt, step == 0 ? Role::kAdmin : Role::kModerator);
                          });
  if (!queued) attempt->answer("The server is busy checking passwords: try again soon.");
}

void ChatCommands::LoggedIn(const Attempt& attempt, Role role) {
  gates_[0].Forgive(attempt.address);
  const auto connection = attempt.connection.lock();
  if (!connection || connection != ConnectionIn(app_.server(), attempt.slot)) return;
  logins_->Set(attempt.slot, connection, role);
  app_.Report(Source(attempt.slot) + ": logged in as " + RoleWords(role) + ".");
  app_.moderation().Count(ModerationAction::kLogin, ModerationSurface::kChat);
  attempt.answer(std::string("Logged in as ") + RoleWords(role) + " until you leave.");
  // A player waiting under a reserved name this role opens is let in.
  if (AccessControl* access = app_.Access()) access->LoggedIn(attempt.slot, role);
}

void ChatCommands::Wrong(const Attempt& attempt) {
  const int count = gates_[0].CountFailure(attempt.address);
  // Each wrong password starts a penalty time: these rows cannot flood.
  app_.Report(Source(attempt.slot) + " from " + AddressText(attempt.address) +
              ": wrong password (" + std::to_string(count) + " in a row).");
  app_.moderation().Count(ModerationAction::kLoginWrong, ModerationSurface::kChat);
  attempt.answer("Wrong password.");
}

void EnableChatCommands(RelayApp& app, const ChatSettings& settings) {
  if (!settings.commands) return;
  app.Post([&app, settings] { app.AddService(std::make_unique<ChatCommands>(app, settings)); });
}

void EnableTextGates(RelayApp& app, ChatSettings chat, ChatLimitSettings limit, bool private_mode,
                     std::string mute_path) {
  chat.commands = chat.commands || private_mode;
  limit.limit = limit.limit || chat.commands;
  EnableChatBudget(app, limit);
  EnableChatCommands(app, chat);
  app.Post([&app, path = std::move(mute_path)] { app.EnableMutes(path); });
}

}  // namespace quorvane::chat
