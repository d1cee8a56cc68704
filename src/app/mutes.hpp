#pragma once
// Mutes: players whose text messages are not relayed (every other kind of
// message flows as before), kept in "quorvane-mutes.txt" beside the ban list,
// in the ban file's line format and by the same store (safe writes, reread
// on change, expiry):
//
//   203.0.113.7      2026-12-13T18:30:00Z  [Carol] spamming the chat
//   198.51.100.0/24  never                 flooding
//
// A mute holds for a player whose address lies in its range or, when the
// line names a player (a mute made by slot or name), whose name is exactly
// that name: so it holds across reconnects from the same address and under
// the same name from another one. A mute by address names nobody.
//
// A muted player is told once per connection and mute, by a server text to
// it alone, with the time left: at the mute when it is playing, else at its
// first text.
//
// Costs: OnText looks the player up once per connection and change of the
// list; after that a relayed text costs one comparison and no allocation.
//
// Thread rule: made, used and destroyed on RelayApp's I/O thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ban_store.hpp"
#include "platform/asio.hpp"
#include "server/text_gate.hpp"

namespace quorvane {

class RelayApp;

inline constexpr const char kMuteFileName[] = "quorvane-mutes.txt";
extern const AddressFileWords kMuteFileWords;

// The mute file beside the ban file at ban_path. Pure.
std::string MuteFilePathFor(const std::string& ban_path);

// The mute in list that holds for a player at address called name (UTF-8)
// at now, or null; an address match before a name match. Pure.
const Ban* FindMute(const BanList& list, std::uint32_t address, std::string_view name,
                    BanClock::time_point now);

// "You are muted for 12 more minutes: REASON." (seconds under a minute;
// "until the operator lifts it" without an end). Pure.
std::string MutedText(const Ban& mute, BanClock::time_point now);

class Mutes final : public TextGate {
 public:
  using Clock = std::function<BanClock::time_point()>;

  // Keeps the mutes of the file at path (read now, then checked every
  // check_period); clock tells the time mutes end by. app outlives this.
  Mutes(RelayApp& app, std::string path, std::chrono::milliseconds check_period,
        Clock clock = BanClock::now);
  ~Mutes() override;
  Mutes(const Mutes&) = delete;
  Mutes& operator=(const Mutes&) = delete;

  // Drops the text of a muted player (telling it once).
  TextVerdict OnText(int sender, const std::uint8_t* message, std::size_t length) override;

  // `mute`: mutes range for minutes (none: until lifted) with reason, made
  // for the player in slot (0: by address: names nobody). Tells the players
  // it holds for now. The one line for the operator, also logged.
  std::string Mute(const AddressRange& range, int slot, std::optional<long long> minutes,
                   const std::string& reason);
  // The ladder's mute of the player in slot for a span; logs nothing (the
  // ladder's row says it) and marks the player told.
  void MuteFor(int slot, std::chrono::seconds span, const std::string& reason);
  // `unmute`: lifts the mute for exactly range (a copy: a range read from
  // the list outlives the list it came from). The line for the operator.
  std::string Unmute(AddressRange range);
  // `unmute NAME`: lifts the mutes that name the player called name. The
  // line for the operator; "" when none names it.
  std::string UnmuteName(const std::string& name);
  // `mutes`: one line per mute with its time left, player and reason.
  std::vector<std::string> Lines() const;
  // The store: the list in force and whether it is saved.
  const BanStore& store() const { return *store_; }

 private:
  // What OnText knows of a slot's connection.
  struct SlotState {
    std::uint64_t connection = 0;
    std::uint64_t version = 0;  // of the list it was looked up in (0: never)
    bool muted = false;
    AddressRange range;            // the mute found
    std::optional<BanTime> until;  // its end
    bool told = false;             // the player was told of this mute
  };
  // Looks the player in slot up again when its connection or the list
  // changed; the state.
  SlotState& Refresh(int slot);
  // Tells the players a mute holds for now, marking them told.
  void TellPlaying();
  void ArmCheck();

  RelayApp& app_;
  Clock clock_;
  std::chrono::milliseconds check_period_;
  std::unique_ptr<BanStore> store_;
  std::uint64_t version_ = 1;  // grows with every change of the list
  std::array<SlotState, 256> slots_{};
  Timer timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quorvane
