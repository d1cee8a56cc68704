#include "app/player_messages.hpp"

#include <utility>

#include "app/relay_app.hpp"
#include "protocol/code_page.hpp"
#include "protocol/registration.hpp"
#include "protocol/wire.hpp"
#include "server/server.hpp"

namespace quorvane {

namespace {

// The registered players of the running server (0 when stopped).
int PlayerCount(const CServer& server) {
  const auto& table = server.GetTable();
  int players = 0;
  for (int slot = 1; table && slot < table->SlotCount(); ++slot) {
    if (table->IsRegistered(slot)) ++players;
  }
  return players;
}

void ReplaceAll(std::string& text, std::string_view field, const std::string& value) {
  for (std::size_t at = text.find(field); at != std::string::npos;
       at = text.find(field, at + value.size())) {
    text.replace(at, field.size(), value);
  }
}

}  // namespace

std::vector<std::string> PieceText(std::string_view utf8) {
  // One byte per character after the conversion, so bytes count characters.
  const std::string text = Utf8ToCp1252(utf8);
  std::vector<std::string> pieces;
  std::size_t at = 0;
  while (true) {
    while (at < text.size() && text[at] == ' ') ++at;
    if (at == text.size()) break;
    std::size_t end = text.size();
    if (end - at > kPieceBytes) {
      // The last blank that leaves a piece within the limit; none: cut the word.
      const std::size_t blank = text.rfind(' ', at + kPieceBytes);
      end = blank != std::string::npos && blank > at ? blank : at + kPieceBytes;
    }
    std::size_t last = end;
    while (last > at && text[last - 1] == ' ') --last;
    pieces.push_back(text.substr(at, last - at));
    at = end;
  }
  return pieces;
}

std::size_t SendText(CServer& server, int slot, std::string_view utf8) {
  const auto pieces = PieceText(utf8);
  for (const std::string& piece : pieces) {
    const auto message = wire::MakeServerText(piece.data(), piece.size());
    const int length = static_cast<int>(message.size());
    if (slot == 0) {
      server.SendToAll(message.data(), length);
    } else {
      server.SendToUser(slot, message.data(), length);
    }
  }
  return pieces.size();
}

std::string WelcomeText(const std::string& pattern, const std::string& name, int slot, int players,
                        int max) {
  // The fields go in one after the other; a name that holds "{slot}" stays
  // as typed because {name} is filled in last.
  std::string text = pattern;
  ReplaceAll(text, "{slot}", std::to_string(slot));
  ReplaceAll(text, "{players}", std::to_string(players));
  ReplaceAll(text, "{max}", std::to_string(max));
  ReplaceAll(text, "{name}", name);
  return text;
}

PlayerMessages::PlayerMessages(RelayApp& app, MessageSettings settings)
    : app_(app), settings_(std::move(settings)), timer_(app.io().get_executor()) {
  for (std::size_t at = 0; at <= settings_.announce.size();) {
    std::size_t end = settings_.announce.find('|', at);
    if (end == std::string::npos) end = settings_.announce.size();
    const std::string line = settings_.announce.substr(at, end - at);
    if (line.find_first_not_of(' ') != std::string::npos) lines_.push_back(line);
    at = end + 1;
  }
  if (!settings_.welcome.empty()) {
    app_.server().OnRegistered([this, alive = std::weak_ptr<bool>(alive_)](int slot) {
      if (!alive.expired()) Welcome(slot);
    });
  }
  if (!lines_.empty() && settings_.announce_minutes > 0) ArmAnnouncement();
}

PlayerMessages::~PlayerMessages() {
  *alive_ = false;
}

void PlayerMessages::Stop(std::function<void()> done) {
  alive_ = std::make_shared<bool>(false);  // handlers still queued do nothing
  if (!settings_.welcome.empty()) app_.server().OnRegistered(nullptr);
  timer_.cancel();
  app_.Post(std::move(done));
}

void PlayerMessages::Welcome(int slot) {
  CServer& server = app_.server();
  const auto& table = server.GetTable();
  if (!table || !table->IsRegistered(slot)) return;
  const std::string name = registration::NameText(table->GetSlot(slot)->name);
  SendText(server, slot,
           WelcomeText(settings_.welcome, name, slot, PlayerCount(server), table->SlotCount() - 1));
}

void PlayerMessages::ArmAnnouncement() {
  timer_.expires_after(settings_.minute * settings_.announce_minutes);
  timer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](const error_code& ec) {
    const auto live = alive.lock();
    if (ec || !live || !*live) return;
    Announce();
    ArmAnnouncement();
  });
}

void PlayerMessages::Announce() {
  // Nobody to hear it: skipped, and the same line waits for the next time.
  if (PlayerCount(app_.server()) == 0) return;
  const std::string& line = lines_[next_];
  next_ = (next_ + 1) % lines_.size();
  SendText(app_.server(), 0, line);
  app_.Report("Announcement: " + line);
}

void EnablePlayerMessages(RelayApp& app, const MessageSettings& settings) {
  if (settings.welcome.empty() && (settings.announce.empty() || settings.announce_minutes == 0)) {
    return;
  }
  app.Post([&app, settings] { app.AddService(std::make_unique<PlayerMessages>(app, settings)); });
}

}  // namespace quorvane
