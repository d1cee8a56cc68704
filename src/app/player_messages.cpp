#include "app/player_messages.hpp"

#include <utility>

#include "app/relay_app.hpp"
#include "platform/profile.hpp"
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

std::vector<std::string> AnnounceLines(const std::string& announce) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at <= announce.size();) {
    std::size_t end = announce.find('|', at);
    if (end == std::string::npos) end = announce.size();
    const std::string line = announce.substr(at, end - at);
    // Blanks around a line are not sent (PieceText drops them) nor shown.
    const std::size_t first = line.find_first_not_of(' ');
    if (first != std::string::npos) {
      lines.push_back(line.substr(first, line.find_last_not_of(' ') - first + 1));
    }
    at = end + 1;
  }
  return lines;
}

std::vector<PreviewPiece> PreviewText(std::string_view utf8) {
  // Which converted characters stand for one Windows-1252 lacks: each
  // character converted alone gives '?' without being one.
  std::vector<bool> lost;
  for (std::string_view rest = utf8; !rest.empty();) {
    const Utf8Char c = NextUtf8(rest);
    const std::size_t length = c.length == 0 ? 1 : c.length;
    lost.push_back(Utf8ToCp1252(rest.substr(0, length)) == "?" && rest.front() != '?');
    rest.remove_prefix(length);
  }
  // The pieces are the converted text in order, less the blanks at the
  // cuts: each is found after the one before.
  const std::string converted = Utf8ToCp1252(utf8);
  std::vector<PreviewPiece> preview;
  std::size_t from = 0;
  for (const std::string& piece : PieceText(utf8)) {
    const std::size_t at = converted.find(piece, from);
    if (at == std::string::npos) break;  // cannot be: each piece is in the text
    PreviewPiece shown{Cp1252ToUtf8(piece), {}};
    for (std::size_t i = 0; i < piece.size() && at + i < lost.size(); ++i) {
      if (lost[at + i]) shown.unmappable.push_back(i);
    }
    preview.push_back(std::move(shown));
    from = at + piece.size();
  }
  return preview;
}

MessagePreview PreviewMessages(const MessageSettings& settings, const ExamplePlayer& example) {
  MessagePreview preview;
  preview.welcome = PreviewText(
      WelcomeText(settings.welcome, example.name, example.slot, example.players, example.max));
  for (const std::string& line : AnnounceLines(settings.announce)) {
    preview.announcements.push_back(PreviewText(line));
  }
  return preview;
}

PlayerMessages::PlayerMessages(RelayApp& app, MessageSettings settings, std::string settings_path)
    : app_(app),
      settings_(std::move(settings)),
      settings_path_(std::move(settings_path)),
      lines_(AnnounceLines(settings_.announce)),
      timer_(app.io().get_executor()) {
  // Heard even without a welcome: one may be set while the server runs.
  app_.server().OnRegistered([this, alive = std::weak_ptr<bool>(alive_)](int slot) {
    if (!alive.expired()) Welcome(slot);
  });
  app_.SetMessages(this);
  ArmAnnouncement();
}

PlayerMessages::~PlayerMessages() {
  *alive_ = false;
  if (app_.Messages() == this) app_.SetMessages(nullptr);
}

void PlayerMessages::Stop(std::function<void()> done) {
  alive_ = std::make_shared<bool>(false);  // handlers still queued do nothing
  app_.server().OnRegistered(nullptr);
  if (app_.Messages() == this) app_.SetMessages(nullptr);
  ++arming_;
  timer_.cancel();
  app_.Post(std::move(done));
}

bool PlayerMessages::SetWelcome(std::string welcome) {
  settings_.welcome = std::move(welcome);
  return Save("WELCOME", settings_.welcome);
}

bool PlayerMessages::SetAnnounce(std::string announce) {
  settings_.announce = std::move(announce);
  lines_ = AnnounceLines(settings_.announce);
  next_ = 0;
  ArmAnnouncement();
  return Save("ANNOUNCE", settings_.announce);
}

bool PlayerMessages::SetAnnounceMinutes(int minutes) {
  settings_.announce_minutes = minutes;
  ArmAnnouncement();
  return Save("ANNOUNCE_MINUTES", std::to_string(minutes));
}

bool PlayerMessages::Save(const char* key, const std::string& value) const {
  return !settings_path_.empty() &&
         WriteProfileString(kMessagesSection, key, value, settings_path_);
}

void PlayerMessages::Welcome(int slot) {
  CServer& server = app_.server();
  const auto& table = server.GetTable();
  if (settings_.welcome.empty() || !table || !table->IsRegistered(slot)) return;
  const std::string name = registration::NameText(table->GetSlot(slot)->name);
  SendText(server, slot,
           WelcomeText(settings_.welcome, name, slot, PlayerCount(server), table->SlotCount() - 1));
}

void PlayerMessages::ArmAnnouncement() {
  const std::uint64_t arming = ++arming_;
  timer_.cancel();
  if (lines_.empty() || settings_.announce_minutes <= 0) return;
  timer_.expires_after(settings_.minute * settings_.announce_minutes);
  timer_.async_wait([this, arming, alive = std::weak_ptr<bool>(alive_)](const error_code& ec) {
    const auto live = alive.lock();
    if (ec || !live || !*live || arming != arming_) return;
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

void EnablePlayerMessages(RelayApp& app, const MessageSettings& settings,
                          const std::string& settings_path) {
  // Always there, even with nothing to say: the commands may set a welcome
  // or announcements while the program runs.
  app.Post([&app, settings, settings_path] {
    app.AddService(std::make_unique<PlayerMessages>(app, settings, settings_path));
  });
}

}  // namespace quorvane
