#pragma once
// What the server says to players itself: text typed by the operator (say,
// tell), the welcome each player gets right after registering, and the
// announcements repeated while people play. Operator text is UTF-8; the
// clients read Windows-1252 in text messages of kPieceBytes characters, so
// text is converted (unmappable characters become '?') and split at word
// boundaries into as many messages as it needs.
//
// Thread rule: the free functions are pure (PieceText, WelcomeText,
// AnnounceLines, PreviewMessages) or I/O thread only (SendText);
// PlayerMessages is created, used, stopped and destroyed on RelayApp's I/O
// thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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

// The announcement lines of an ANNOUNCE value: split at '|', the blanks
// around each line and blank lines left out. Pure.
std::vector<std::string> AnnounceLines(const std::string& announce);

// The most bytes of a welcome and of the announcements (all lines with
// their '|'): both stay below what the settings file reads back.
inline constexpr std::size_t kWelcomeLimit = 400;
inline constexpr std::size_t kAnnounceLimit = 500;

// One message as a player would get it, for showing: its text in UTF-8
// (one character per Windows-1252 byte) and the positions, in characters,
// of the '?' that stand for characters Windows-1252 lacks.
struct PreviewPiece {
  std::string text;
  std::vector<std::size_t> unmappable;
};
// The messages one text becomes (PieceText), with their '?' marked. Pure.
std::vector<PreviewPiece> PreviewText(std::string_view utf8);

// The player the welcome preview is filled in for.
struct ExamplePlayer {
  std::string name = "Player";
  int slot = 1;
  int players = 1;
  int max = 16;
};
// What players would receive from settings: the welcome for the example
// player, and each announcement line, as messages. Pure.
struct MessagePreview {
  std::vector<PreviewPiece> welcome;
  std::vector<std::vector<PreviewPiece>> announcements;
};
MessagePreview PreviewMessages(const MessageSettings& settings, const ExamplePlayer& example);

// The welcome and the announcements, as a service of the app: it hears of
// each registration from the server and keeps the announcement timer.
class PlayerMessages final : public AppService {
 public:
  // Starts listening for registrations and, with announcements set, the
  // timer; tells app it is the one in force (RelayApp::Messages).
  // settings_path: where a changed value is saved ("": nowhere). app
  // outlives this object. I/O thread.
  PlayerMessages(RelayApp& app, MessageSettings settings, std::string settings_path = {});
  ~PlayerMessages() override;
  PlayerMessages(const PlayerMessages&) = delete;
  PlayerMessages& operator=(const PlayerMessages&) = delete;

  // Stops the timer and the welcome. I/O thread.
  void Stop(std::function<void()> done) override;

  // The values in force. I/O thread.
  const MessageSettings& settings() const { return settings_; }
  // Change one value: the next welcome or announcement uses it (a new
  // period or new lines start the turn and the wait afresh), and it is
  // saved to the settings file. False when it could not be saved (it holds
  // for this run all the same). I/O thread.
  bool SetWelcome(std::string welcome);
  bool SetAnnounce(std::string announce);
  bool SetAnnounceMinutes(int minutes);
  // Where values are saved ("": nowhere). I/O thread.
  const std::string& settings_path() const { return settings_path_; }

 private:
  void Welcome(int slot);
  void ArmAnnouncement();
  void Announce();
  bool Save(const char* key, const std::string& value) const;

  RelayApp& app_;
  MessageSettings settings_;
  std::string settings_path_;
  std::vector<std::string> lines_;  // the announcements, in turn
  std::size_t next_ = 0;            // the announcement sent next
  Timer timer_;
  // Raised at each new arming: a wait that ended before a change was
  // cancelled does nothing.
  std::uint64_t arming_ = 0;
  // Expires with this object: a timer handler that runs later does nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Starts the welcome and the announcements on the I/O thread, with
// settings as the values in force; the commands that change them save to
// settings_path. Any thread (the work is posted to the I/O thread).
void EnablePlayerMessages(RelayApp& app, const MessageSettings& settings,
                          const std::string& settings_path = {});

}  // namespace quorvane
