#pragma once
// The chat budget: how many text messages a player may send, apart from the
// message budget every kind shares, and what follows when it sends more.
//
// - A line is over the budget when it is the (MAX_LINES + 1)th text in
//   ChatMeter::kLineWindow, or the (kMaxSends + 1)th send of the same text in
//   ChatMeter::kRepeatWindow. A line over the budget is not relayed.
// - Each line over the budget is one step up a ladder kept per address (so
//   a reconnect does not climb down): a warning, a mute, a kick, a temporary
//   ban; a player already at the ban is banned again. After a step the
//   player's recent lines are forgotten, so the next step takes a fresh
//   overflow. kQuiet without a step puts the address back at the bottom.
// - Relaying a line within the budget allocates nothing: each slot keeps a
//   fixed ring of its recent lines' hashes and times, forgotten when the
//   slot's connection changes; the ladder is a fixed table of addresses.
//
// ChatMeter is pure (time is an argument); ChatBudget is the server's text
// gate that asks it and hands each step to an action.
//
// Thread rule: ChatMeter is not synchronised (one owner); ChatBudget is made
// and used on the I/O thread (TextGate's rule).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "app/chat_settings.hpp"
#include "server/text_gate.hpp"

namespace quorvane {

class CServer;
class RelayApp;

// The [Chat] settings of the budget.
struct ChatLimitSettings {
  // [Chat] LIMIT: the budget is on. (Also on when chat commands or private
  // mode are: the caller that knows those ORs them in before enabling.)
  bool limit = false;
  int max_lines = 8;      // [Chat] MAX_LINES: texts per ChatMeter::kLineWindow
  int mute_seconds = 60;  // [Chat] MUTE_SECONDS: the ladder's mute
};

enum class ChatStep { kPass, kWarn, kMute, kKick, kBan };
enum class ChatOver { kNone, kRate, kRepeat };

struct ChatVerdict {
  ChatStep step = ChatStep::kPass;
  ChatOver over = ChatOver::kNone;
  bool operator==(const ChatVerdict&) const = default;
};

class ChatMeter {
 public:
  using Time = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds kLineWindow{10};
  static constexpr std::chrono::seconds kRepeatWindow{30};
  static constexpr int kMaxSends = 3;  // sends of one text per kRepeatWindow
  static constexpr std::chrono::minutes kQuiet{10};
  static constexpr int kRingLines = 64;
  static constexpr int kMaxLinesLimit = kRingLines - 1;  // MAX_LINES at most
  static constexpr int kSlots = 256;                     // slots travel in one byte
  static constexpr std::size_t kAddresses = 64;          // ladders kept at once

  // max_lines: texts per kLineWindow, 1 to kMaxLinesLimit (clamped).
  explicit ChatMeter(int max_lines);

  // The verdict on text (the text bytes, up to the first zero) sent by the
  // connection in slot from address at now.
  ChatVerdict Judge(int slot, std::uint64_t connection, std::uint32_t address,
                    std::span<const std::uint8_t> text, Time now);

 private:
  struct Line {
    Time at;
    std::uint64_t hash = 0;
  };
  struct Slot {
    std::uint64_t connection = 0;
    bool used = false;
    int next = 0;   // where the next line goes
    int count = 0;  // lines held, up to kRingLines
    std::array<Line, kRingLines> lines{};
  };
  struct Ladder {
    std::uint32_t address = 0;
    bool used = false;
    int level = 0;  // steps taken: 1 warned, 2 muted, 3 kicked, 4 banned
    Time last{};
  };
  // The ladder of address: its own, else a free or the stalest entry.
  Ladder& LadderOf(std::uint32_t address);

  int max_lines_;
  std::vector<Slot> slots_;  // kSlots, made once
  std::array<Ladder, kAddresses> ladders_{};
};

// One step of the ladder, for the action that carries it out.
struct ChatStepEvent {
  int slot = 0;
  std::uint64_t connection = 0;
  std::uint32_t address = 0;
  ChatVerdict verdict;
};

class ChatBudget final : public TextGate {
 public:
  using Clock = std::function<ChatMeter::Time()>;
  using Act = std::function<void(const ChatStepEvent&)>;

  // A gate for server's players; act runs on each step (on the I/O thread,
  // inside OnText; it may allocate). server outlives the gate.
  ChatBudget(CServer& server, int max_lines, Clock clock, Act act);
  // Drops a text over the budget after handing its step to act.
  TextVerdict OnText(int sender, const std::uint8_t* message, std::size_t length) override;

 private:
  CServer& server_;
  ChatMeter meter_;
  Clock clock_;
  Act act_;
};

// The words of a step for the player: "Slow down: at most 8 lines in 10
// seconds. Next time you are muted." Pure.
std::string ChatStepText(ChatStep step, ChatOver over, int max_lines, int mute_seconds);

// The ladder's action in app: each step is one event-log row naming the
// player and a server text to it; the mute goes through the mute list (kept
// with its end), the kick and the ban (kChatBanMinutes) run after the
// current message. I/O thread.
ChatBudget::Act ChatLadderActions(RelayApp& app, ChatLimitSettings settings);
inline constexpr long long kChatBanMinutes = 30;

// Adds the budget as a text gate of app's server when settings.limit is on.
// Any thread (the work is posted to the I/O thread).
void EnableChatBudget(RelayApp& app, const ChatLimitSettings& settings);

}  // namespace quorvane
