#pragma once
// Access: who may play. The allow file ("quorvane-allow.txt" beside the
// settings file, in the ban file's format and kept by a BanStore of its own:
// reread on change, written safely, entries run out) lists the addresses
// that play at once. In private mode everyone else is held in the lobby:
// registered, but relayed to nobody and hearing only the server, until it
// types `!join CODE` with the join code or the operator admits it. A held
// player over the lobby time is dropped; wrong codes are counted per
// address, and the fifth one bans the address for a while.
//
// With private mode off nobody is held and no text is read; the allow file
// and its commands work all the same (the list is kept for a later private
// run).
//
// Reserved names ([Access] RESERVED, see reserved_names.hpp): a player whose
// name folds like a reserved one, from an address the name does not list,
// is held in private mode until it logs in (`!login`) with a role the name
// allows, or the operator admits it; `!join` does not open a reserved name.
// With private mode off it is told so and its connection ends (reason
// "reserved name"), before anyone hears of it. Without reserved names no
// name is read.
//
// Thread rule: I/O thread only (created there by EnableAccess; the engine's
// rows reach it through RelayApp::AccessControl on the relay's thread).

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/app_service.hpp"
#include "app/ban_store.hpp"
#include "app/reserved_names.hpp"
#include "platform/asio.hpp"
#include "server/hold_gate.hpp"
#include "server/line_limiter.hpp"
#include "server/text_gate.hpp"

namespace quorvane {

class RelayApp;

inline constexpr const char kAccessSection[] = "Access";
inline constexpr const char kAllowFileName[] = "quorvane-allow.txt";
// The allow file's words (header, log name).
extern const AddressFileWords kAllowFileWords;
// The allow file that belongs to this settings file (same folder).
std::string AllowFilePathFor(const std::string& settings_path);

// What a held player is told when it arrives and for any text but a join.
inline constexpr const char kPrivateSentence[] =
    "This server is private. Type !join CODE, or ask the operator.";
// What a player under a reserved name it may not use is told: held (private
// mode; again for any text but a login), or refused.
inline constexpr const char kReservedSentence[] =
    "This name is reserved. Type !login PASSWORD, or choose another.";
inline constexpr const char kReservedRefusal[] =
    "This name is reserved on this server. Choose another name.";
// The start of a chat command unless [Chat] PREFIX gives another; the two
// sentences above are written with it.
inline constexpr char kChatCommandPrefix = '!';
// The wrong join codes from one address that ban it, and for how long.
inline constexpr int kWrongCodesBeforeBan = 5;
inline constexpr long long kWrongCodeBanMinutes = 10;

// The [Access] section and its flags.
struct AccessSettings {
  std::string allow_file;     // empty: beside the settings file
  bool private_mode = false;  // hold everyone not allowed in the lobby
  std::string join_code;      // empty: made at the first private start and saved
  int remember_days = 30;  // an address that joined with the code is allowed this long; 0: not kept
  int lobby_seconds = 120;  // a held player is dropped after this long
  std::string reserved;     // reserved names as written (ParseReservedNames); empty: none
  // The chat commands' prefix, UTF-8 ([Chat] PREFIX; not a key of this
  // section): the lobby reads !join and !login with it and says it.
  std::string command_prefix{kChatCommandPrefix};
  // How long one of those seconds lasts (not a key: tests shorten it).
  std::chrono::milliseconds lobby_second{1000};
};

// A fresh join code: 8 characters from letters and digits that cannot be
// mistaken for one another. Any thread.
std::string NewJoinCode();
// True when typed is the code, in time that depends only on the lengths
// (letters compared without case). Pure.
bool SameJoinCode(std::string_view typed, std::string_view code);
// What a text gives after the prefix and command word ("!join AB12" gives
// "AB12" for "join"), or nothing for any other text. Pure.
std::optional<std::string> CommandArgumentOf(std::string_view text, std::string_view word,
                                             std::string_view prefix = "!");
// The code a held player's text gives after the join command, or nothing. Pure.
inline std::optional<std::string> JoinCodeOf(std::string_view text, std::string_view prefix = "!") {
  return CommandArgumentOf(text, "join", prefix);
}
// One of the lobby's sentences with its '!' written as prefix. Pure.
std::string LobbySentence(std::string_view sentence, std::string_view prefix);

class AccessControl final : public AppService, public TextGate, public HoldGate {
 public:
  // Reads the allow file at allow_path now, checks it every check_period
  // and, in private mode, holds newcomers from other addresses. A private
  // start without a code makes one and saves it under [Access] JOIN_CODE in
  // the settings file at settings_path. app outlives this object.
  AccessControl(RelayApp& app, AccessSettings settings, const std::string& allow_path,
                std::string settings_path, std::chrono::milliseconds check_period);
  ~AccessControl() override;
  AccessControl(const AccessControl&) = delete;
  AccessControl& operator=(const AccessControl&) = delete;

  // Leaves the server (no more holds or texts read) and ends the timers.
  void Stop(std::function<void()> done) override;
  // Reads a held player's texts: the join command, or the private sentence.
  // Every text of a held player is dropped; others pass untouched.
  TextVerdict OnText(int sender, const std::uint8_t* message, std::size_t length) override;
  // Private mode: holds a player whose address is not allowed, or whose
  // name is reserved for others, and tells it so; outside private mode
  // refuses a reserved name (held until its drop, which is posted).
  bool Hold(int slot, std::uint32_t address) override;
  // The player in slot logged in as role: admitted when it waits under a
  // reserved name that role opens.
  void LoggedIn(int slot, Role role);
  // Why the server must not start ("": it may): reserved names that cannot
  // be read.
  const std::string& StartRefusal() const { return start_refusal_; }

  // The engine's rows; each returns the one line to answer.
  // `allow`: allows range for minutes (none: until lifted) with note.
  std::string Allow(const AddressRange& range, std::optional<long long> minutes,
                    const std::string& note);
  // `disallow`: removes the entry for exactly range.
  std::string Disallow(const AddressRange& range);
  // `allowed`: one line per entry with its time left and note.
  std::vector<std::string> AllowedLines() const;
  // `admit`: lets the held player in slot in; source names who asked.
  std::string Admit(int slot, const std::string& source);
  // `joincode`: the code in force; `joincode new`: a fresh one, saved.
  std::string CodeLine() const;
  std::string NewCode();
  // The join code in force ("" outside private mode without a code).
  const std::string& code() const { return code_; }
  bool private_mode() const { return settings_.private_mode; }

 private:
  // One held player and when its lobby time runs out.
  struct Held {
    std::chrono::steady_clock::time_point deadline;
    int slot = 0;
    std::uint64_t connection = 0;
    const ReservedName* reserved = nullptr;  // held for this name (in reserved_), else null
  };
  // Saves the code in the settings file; says in the log when it cannot.
  void SaveCode();
  // The held player's join attempt with typed.
  void Join(int slot, std::uint32_t address, const std::string& typed);
  // The connection id of the held player in slot, or nothing.
  std::optional<std::uint64_t> HeldConnection(int slot) const;
  // The lobby's entry for the player held in slot now, or null.
  const Held* HeldIn(int slot) const;
  // The reserved name the player in slot may not use from address, or null.
  const ReservedName* ReservedAgainst(int slot, std::uint32_t address) const;
  // Outside private mode: tells the player, and ends it after that text.
  void Refuse(int slot, std::uint32_t address, const ReservedName& reserved);
  // One row about a reserved name, rate-limited (a reconnecting client
  // could repeat it without end).
  void ReportReserved(int slot, std::uint32_t address, const ReservedName& reserved,
                      const std::string& what);
  void ArmCheck();
  void ArmLobby();
  void DropOverdue();

  RelayApp& app_;
  AccessSettings settings_;
  std::string settings_path_;
  std::chrono::milliseconds check_period_;
  std::string code_;
  std::string prefix_;             // the command prefix as the game writes it (Windows-1252)
  std::string private_sentence_;   // kPrivateSentence with that prefix
  std::string reserved_sentence_;  // kReservedSentence with that prefix
  std::unique_ptr<BanStore> allowed_;
  std::vector<ReservedName> reserved_;  // read once; Held points into it
  std::string start_refusal_;
  LineLimiter reserved_rows_;
  std::deque<Held> held_;  // in the order they arrived, so by deadline
  // Wrong codes per address since its last ban or join (bounded in size).
  std::unordered_map<std::uint32_t, int> wrong_;
  Timer check_timer_;
  Timer lobby_timer_;
  bool lobby_armed_ = false;
  bool stopped_ = false;
  // Expires with this object: work posted earlier does nothing after it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Starts access control when settings ask for private mode, or when the
// allow file exists. Any thread (the work is posted to the I/O thread).
// command_prefix is the chat commands' prefix ([Chat] PREFIX).
void EnableAccess(RelayApp& app, const AccessSettings& settings, const std::string& command_prefix,
                  const std::string& settings_path, std::chrono::milliseconds check_period);

}  // namespace quorvane
