/*
 * Meters each player's chat text and turns each overflow into one step of a ladder kept per
 * address. ChatBudget::OnText finds the sender's connection in the server's table, cuts the text
 * at its first zero byte after the two leading bytes, and asks ChatMeter::Judge at the clock's
 * time; a pass is relayed, and any other verdict goes to the act and the line is dropped.
 * ChatLadderActions is the act that EnableChatBudget installs: it sends the player a text, logs a
 * row, and mutes, or posts the kick or the ban so they run after the current message.
 */
#include "app/chat_budget.hpp"

#include <algorithm>
#include <utility>

#include "app/mutes.hpp"
#include "app/player_messages.hpp"
#include "app/relay_app.hpp"
#include "protocol/registration.hpp"
#include "protocol/wire.hpp"
#include "server/connection.hpp"
#include "server/ipv4_text.hpp"
#include "server/server.hpp"

namespace quorvane {

namespace {

// FNV-1a: cheap, and enough to tell one line from another.
std::uint64_t HashOf(std::span<const std::uint8_t> text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const std::uint8_t byte : text) {
    hash ^= byte;
    hash *= 1099511628211ull;
  }
  return hash;
}

const char* OverWords(ChatOver over) {
  return over == ChatOver::kRepeat ? "the same line again and again" : "too many lines";
}

}  // namespace

// Clamped so the ring always holds more lines than the limit: a MAX_LINES of 100 becomes 63, and 0
// becomes 1.
ChatMeter::ChatMeter(int max_lines)
    : max_lines_(std::clamp(max_lines, 1, kMaxLinesLimit)), slots_(kSlots) {}

ChatMeter::Ladder& ChatMeter::LadderOf(std::uint32_t address) {
  Ladder* stalest = &ladders_[0];
  for (Ladder& ladder : ladders_) {
    if (ladder.used && ladder.address == address) return ladder;
  }
  // The first free entry wins; while every entry seen so far is used, stalest tracks the one with
  // the earliest last step, so a full table gives up the address that stepped longest ago.
  for (Ladder& ladder : ladders_) {
    if (!ladder.used) {
      stalest = &ladder;
      break;
    }
    if (ladder.last < stalest->last) stalest = &ladder;
  }
  *stalest = Ladder{address, true, 0, {}};
  return *stalest;
}

ChatVerdict ChatMeter::Judge(int slot, std::uint64_t connection, std::uint32_t address,
                             std::span<const std::uint8_t> text, Time now) {
  // A slot outside 0 to 255 passes unmetered.
  if (slot < 0 || slot >= kSlots) return {};
  Slot& s = slots_[static_cast<std::size_t>(slot)];
  // A different connection id in the slot means a new player there, so the previous connection's
  // lines are forgotten.
  if (!s.used || s.connection != connection) {
    s.used = true;
    s.connection = connection;
    s.count = 0;
    s.next = 0;
  }
  const std::uint64_t hash = HashOf(text);
  int recent = 0;
  int sends = 0;
  // With max_lines 8, eight held lines younger than 10 seconds make recent 8, so the ninth is over
  // (8 + 1 > 8); three earlier sends of the same hash within 30 seconds make the fourth over.
  for (int i = 0; i < s.count; ++i) {
    const Line& line = s.lines[static_cast<std::size_t>(i)];
    if (now - line.at < kLineWindow) ++recent;
    if (line.hash == hash && now - line.at < kRepeatWindow) ++sends;
  }
  ChatOver over = ChatOver::kNone;
  if (recent + 1 > max_lines_) {
    over = ChatOver::kRate;
  } else if (sends + 1 > kMaxSends) {
    over = ChatOver::kRepeat;
  }
  if (over == ChatOver::kNone) {
    // Only passing lines are recorded; once the ring is full, next points at the oldest line,
    // which is overwritten.
    s.lines[static_cast<std::size_t>(s.next)] = {now, hash};
    s.next = (s.next + 1) % kRingLines;
    s.count = std::min(s.count + 1, kRingLines);
    return {};
  }
  // A step: the next one takes a fresh overflow.
  s.count = 0;
  s.next = 0;
  Ladder& ladder = LadderOf(address);
  // Ten quiet minutes since the last step restart the ladder: level 2 with a step 11 minutes ago
  // drops to 0 and climbs to 1, a warning. The cap at 4 makes every later overflow at the top a
  // ban again.
  if (ladder.level > 0 && now - ladder.last >= kQuiet) ladder.level = 0;
  ladder.level = std::min(ladder.level + 1, 4);
  ladder.last = now;
  static constexpr ChatStep kSteps[] = {ChatStep::kWarn, ChatStep::kMute, ChatStep::kKick,
                                        ChatStep::kBan};
  return {kSteps[ladder.level - 1], over};
}

ChatBudget::ChatBudget(CServer& server, int max_lines, Clock clock, Act act)
    : server_(server), meter_(max_lines), clock_(std::move(clock)), act_(std::move(act)) {}

TextVerdict ChatBudget::OnText(int sender, const std::uint8_t* message, std::size_t length) {
  const auto& table = server_.GetTable();
  // Without a table, for an unregistered sender, or for a message shorter than its two leading
  // bytes, the line is relayed unmetered.
  if (!table || !table->IsRegistered(sender) || length < 2) return TextVerdict::kRelay;
  const Connection& conn = *table->GetSlot(sender)->GetSocket();
  const std::uint8_t* text = message + 2;
  // The text's length runs to its first zero byte, or to the message's end when there is none.
  const std::size_t end =
      static_cast<std::size_t>(std::find(text, message + length, std::uint8_t{0}) - text);
  const ChatVerdict verdict =
      meter_.Judge(sender, conn.id, conn.remote_address, {text, end}, clock_());
  if (verdict.step == ChatStep::kPass) return TextVerdict::kRelay;
  // With no act the line is still dropped.
  if (act_) act_({sender, conn.id, conn.remote_address, verdict});
  return TextVerdict::kDrop;
}

std::string ChatStepText(ChatStep step, ChatOver over, int max_lines, int mute_seconds) {
  const std::string why = OverWords(over);
  switch (step) {
    case ChatStep::kWarn:
      // A repeat warning reads "Slow down: the same line at most 3 times in 30 seconds. Next time
      // you are muted."
      return (over == ChatOver::kRepeat
                  ? "Slow down: the same line at most " + std::to_string(ChatMeter::kMaxSends) +
                        " times in " + std::to_string(ChatMeter::kRepeatWindow.count()) +
                        " seconds."
                  : "Slow down: at most " + std::to_string(max_lines) + " lines in " +
                        std::to_string(ChatMeter::kLineWindow.count()) + " seconds.") +
             " Next time you are muted.";
    case ChatStep::kMute:
      return "You are muted for " + std::to_string(mute_seconds) + " seconds: " + why +
             ". Next time you are kicked.";
    case ChatStep::kKick:
      return "You are kicked: " + why + ". Next time you are banned.";
    case ChatStep::kBan:
      return "You are banned for " + std::to_string(kChatBanMinutes) + " minutes: " + why + ".";
    case ChatStep::kPass:
      break;
  }
  // kPass has no words: an empty string.
  return {};
}

ChatBudget::Act ChatLadderActions(RelayApp& app, ChatLimitSettings settings) {
  // app is captured by reference, so it must outlive the gate; settings are copied.
  return [&app, settings](const ChatStepEvent& event) {
    CServer& server = app.server();
    const auto& table = server.GetTable();
    const std::string who = registration::NameText(table->GetSlot(event.slot)->name) +
                            " (User: " + std::to_string(event.slot) + ", " +
                            AddressText(event.address) + ")";
    const ChatStep step = event.verdict.step;
    const std::string why = OverWords(event.verdict.over);
    SendText(server, event.slot,
             ChatStepText(step, event.verdict.over, settings.max_lines, settings.mute_seconds));
    // The kick and the ban end the sender's connection: after this message,
    // and only if the slot still holds it then.
    const auto still_there = [&app, event] {
      const auto& now_table = app.server().GetTable();
      return now_table && now_table->IsRegistered(event.slot) &&
             now_table->GetSlot(event.slot)->GetSocket()->id == event.connection;
    };
    switch (step) {
      case ChatStep::kWarn:
        app.Report("Chat limit: " + who + " warned: " + why + ".");
        break;
      case ChatStep::kMute:
        app.Report("Chat limit: " + who + " muted for " + std::to_string(settings.mute_seconds) +
                   " seconds: " + why + ".");
        // Without a mute list, the mute step only reports and tells the player; nothing is
        // counted.
        if (Mutes* mutes = app.mutes()) {
          app.moderation().Count(ModerationAction::kMute, ModerationSurface::kServer);
          mutes->MuteFor(event.slot, std::chrono::seconds(settings.mute_seconds),
                         "chat limit: " + why);
        }
        break;
      case ChatStep::kKick:
        app.Report("Chat limit: " + who + " kicked: " + why + ".");
        // The report is written at once, even when the kick is later skipped.
        app.Post([&app, event, still_there] {
          if (!still_there()) return;
          app.moderation().Count(ModerationAction::kKick, ModerationSurface::kServer);
          app.server().DropUser(event.slot, DropReason::kChatFlood);
        });
        break;
      case ChatStep::kBan:
        // The ban's own row is the step's row.
        app.Post([&app, event, still_there, why] {
          if (still_there()) {
            app.moderation().Count(ModerationAction::kBan, ModerationSurface::kServer);
            app.Ban({event.address, 32}, event.slot, kChatBanMinutes, "chat limit: " + why);
          }
        });
        break;
      case ChatStep::kPass:
        break;
    }
  };
}

void EnableChatBudget(RelayApp& app, const ChatLimitSettings& settings) {
  if (!settings.limit) return;
  // The gate is added on the I/O thread; settings are copied into the posted work.
  app.Post([&app, settings] {
    app.AddTextGate(std::make_unique<ChatBudget>(
        app.server(), settings.max_lines, [] { return std::chrono::steady_clock::now(); },
        ChatLadderActions(app, settings)));
  });
}

}  // namespace quorvane
