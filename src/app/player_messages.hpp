#pragma once
// What the server says to players itself: text typed by the operator (say,
// tell), the welcome each player gets right after registering, and the
// announcements repeated while people play. Operator text is UTF-8; the
// clients read Windows-1252 in text messages of kPieceBytes characters, so
// text is converted (unmappable characters become '?') and split at word
// boundaries into as many messages as it needs.
//
// Thread rule: the free functions are pure (PieceText) or I/O thread only
// (SendText); PlayerMessages is created, used, stopped and destroyed on
// RelayApp's I/O thread.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_service.hpp"
#include "platform/asio.hpp"

namespace quorvane {

class CServer;
class RelayApp;

inline constexpr const char kMessagesSection[] = "Messages";

// The [Messages] section of the settings file.
struct MessageSettings {
  // Sent to each player right after registering; {name}, {slot}, {players}
  // and {max} are filled in. Empty: no welcome.
  std::string welcome;
  // Announcements, lines separated by '|', sent in turn. Empty: none.
  std::string announce;
  // Minutes between two announcements; 0: none.
  int announce_minutes = 0;
  // How long one of those minutes lasts (not a key: tests shorten it).
  std::chrono::milliseconds minute{60000};
};

// The Windows-1252 bytes one server text message carries: its 64 text bytes
// less the zero byte that ends the text.
inline constexpr std::size_t kPieceBytes = 63;

// utf8 in Windows-1252, cut into pieces of at most kPieceBytes bytes at the
// blanks between words (a word longer than a piece is cut inside); blanks
// at the cuts are left out. Empty or blank text gives no piece. Pure.
std::vector<std::string> PieceText(std::string_view utf8);

// Sends utf8 as server text messages (slot byte 0) to the player in slot,
// or to every player when slot is 0. Returns the number of messages.
// I/O thread only.
std::size_t SendText(CServer& server, int slot, std::string_view utf8);

// The welcome template with its fields filled in. Pure.
std::string WelcomeText(const std::string& pattern, const std::string& name, int slot, int players,
                        int max);

// The welcome and the announcements, as a service of the app: it hears of
// each registration from the server and keeps the announcement timer.
class PlayerMessages final : public AppService {
 public:
  // Starts listening for registrations and, with announcements set, the
  // timer. app outlives this object. I/O thread.
  PlayerMessages(RelayApp& app, MessageSettings settings);
  ~PlayerMessages() override;
  PlayerMessages(const PlayerMessages&) = delete;
  PlayerMessages& operator=(const PlayerMessages&) = delete;

  // Stops the timer and the welcome. I/O thread.
  void Stop(std::function<void()> done) override;

 private:
  void Welcome(int slot);
  void ArmAnnouncement();
  void Announce();

  RelayApp& app_;
  MessageSettings settings_;
  std::vector<std::string> lines_;  // the announcements, in turn
  std::size_t next_ = 0;            // the announcement sent next
  Timer timer_;
  // Expires with this object: a timer handler that runs later does nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Starts the welcome and the announcements when settings ask for either.
// Any thread (the work is posted to the I/O thread).
void EnablePlayerMessages(RelayApp& app, const MessageSettings& settings);

}  // namespace quorvane
