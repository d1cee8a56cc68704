/*
 * Keeps the mute list in a BanStore over the mute file and gates each player's text by it. The
 * constructor reads the file and arms a timer that rechecks it every check_period. Each change of
 * the list raises version_, and Refresh compares that against a slot's cached state, so a player
 * is looked up again only after a new connection or a list change. OnText drops muted text and
 * tells the player once. Mute and MuteFor add entries and then tell the players now playing;
 * Unmute and UnmuteName remove entries by range.
 */
#include "app/mutes.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "app/player_messages.hpp"
#include "app/relay_app.hpp"
#include "protocol/registration.hpp"
#include "server/connection.hpp"
#include "server/server.hpp"

namespace quorvane {

namespace {

constexpr std::string_view kMuteHeader =
    "# Muted players, one per line: ADDRESS[/BITS]  UNTIL (UTC, or never)  [PLAYER]  REASON\n"
    "# A mute with a [PLAYER] also holds for that name from any address.\n"
    "# Lines starting with # are comments. The server rereads this file when it changes.\n";
constexpr std::string_view kMuteUnreadHeader =
    "# Lines the server cannot read as mutes, kept as written (correct or delete them):\n";

// "for 30 minutes" / "until lifted".
std::string ForText(const std::optional<long long>& minutes) {
  if (!minutes) return "until lifted";
  return "for " + std::to_string(*minutes) + (*minutes == 1 ? " minute" : " minutes");
}

}  // namespace

const AddressFileWords kMuteFileWords{kMuteHeader, kMuteUnreadHeader, "Mute file", "a mute", "mutes"};

// The parent directory of ban_path joined with the mute file name; a bare "bans.txt" has an empty
// parent, so the result is just the file name.
std::string MuteFilePathFor(const std::string& ban_path) {
  return (std::filesystem::path(ban_path).parent_path() / kMuteFileName).string();
}

const Ban* FindMute(const BanList& list, std::uint32_t address, std::string_view name,
                    BanClock::time_point now) {
  // An address match is tried first, so a range mute wins over a name mute for the same player.
  if (const Ban* mute = list.Match(address, now)) return mute;
  // An empty name would match every mute made by address, since those name nobody.
  if (name.empty()) return nullptr;
  const BanTime at = BanTimeOf(now);
  for (const Ban& mute : list.bans()) {
    // A mute with no end always holds; one whose end is at or before now is skipped.
    if (mute.name == name && (!mute.until || *mute.until > at)) return &mute;
  }
  return nullptr;
}

std::string MutedText(const Ban& mute, BanClock::time_point now) {
  std::string text = "You are muted ";
  if (!mute.until) {
    text += "until the operator lifts it";
  } else {
    const auto left = *mute.until - BanTimeOf(now);
    // Under a minute the count is shown, and never below 1, so a mute ending this instant still
    // reads "1 more second".
    if (left < std::chrono::minutes(1)) {
      const long long seconds = std::max<long long>(left.count(), 1);
      text += "for " + std::to_string(seconds) + (seconds == 1 ? " more second" : " more seconds");
    } else {
      // Rounded up: 90 seconds left reads "2 more minutes".
      const long long minutes = std::chrono::ceil<std::chrono::minutes>(left).count();
      text += "for " + std::to_string(minutes) + (minutes == 1 ? " more minute" : " more minutes");
    }
  }
  return text + (mute.reason.empty() ? "." : ": " + mute.reason + ".");
}

Mutes::Mutes(RelayApp& app, std::string path, std::chrono::milliseconds check_period, Clock clock)
    : app_(app),
      clock_(std::move(clock)),
      check_period_(check_period),
      timer_(app.io().get_executor()) {
  // The callbacks report lines to the app, post work onto the I/O thread, and raise version_ on
  // each list change, which makes every slot's cached lookup stale.
  store_ = std::make_unique<BanStore>(
      std::move(path), [this](std::string line) { app_.Report(std::move(line)); },
      [this](std::function<void()> fn) { app_.Post(std::move(fn)); }, [this] { ++version_; },
      kMuteFileWords);
  store_->Check(clock_());
  ArmCheck();
}

Mutes::~Mutes() {
  *alive_ = false;
}

void Mutes::ArmCheck() {
  timer_.expires_after(check_period_);
  // A handler that runs after this object is gone finds alive expired, or an error code, and
  // returns without touching members; otherwise it rechecks the file and rearms.
  timer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](const error_code& ec) {
    if (ec || alive.expired()) return;
    store_->Check(clock_());
    ArmCheck();
  });
}

Mutes::SlotState& Mutes::Refresh(int slot) {
  SlotState& state = slots_[static_cast<std::size_t>(slot)];
  const UserRecord& record = *app_.server().GetTable()->GetSlot(slot);
  const Connection& conn = *record.GetSocket();
  // The cached state is reused only when both the connection id and the list version still match.
  if (state.connection == conn.id && state.version == version_) return state;
  const bool same_connection = state.connection == conn.id;
  state.connection = conn.id;
  state.version = version_;
  const Ban* mute = FindMute(*store_->Current(), conn.remote_address,
                             registration::NameText(record.name), clock_());
  // Told resets only when the mute found differs. A list change that leaves this player's mute
  // intact does not tell the player again, but a new connection, or a new range or end, does.
  const bool same_mute = same_connection && state.muted && mute != nullptr &&
                         state.range == mute->range && state.until == mute->until;
  state.muted = mute != nullptr;
  if (mute != nullptr) {
    state.range = mute->range;
    state.until = mute->until;
  }
  if (!same_mute) state.told = false;
  return state;
}

TextVerdict Mutes::OnText(int sender, const std::uint8_t*, std::size_t) {
  const auto& table = app_.server().GetTable();
  // No table (server stopped), a slot outside 1..255 of slots_, or an unregistered sender: the
  // text is relayed.
  if (!table || sender < 1 || sender >= static_cast<int>(slots_.size()) ||
      !table->IsRegistered(sender)) {
    return TextVerdict::kRelay;
  }
  SlotState& state = Refresh(sender);
  if (!state.muted) return TextVerdict::kRelay;
  const auto now = clock_();
  // A cached end already passed relays the text without waiting for the next file check to drop
  // the mute.
  if (state.until && *state.until <= BanTimeOf(now)) return TextVerdict::kRelay;
  if (!state.told) {
    state.told = true;
    const UserRecord& record = *table->GetSlot(sender);
    // The mute is looked up again for its reason and end, since the state keeps only its range and
    // end.
    if (const Ban* mute = FindMute(*store_->Current(), record.GetSocket()->remote_address,
                                   registration::NameText(record.name), now)) {
      SendText(app_.server(), sender, MutedText(*mute, now));
    }
  }
  return TextVerdict::kDrop;
}

void Mutes::TellPlaying() {
  const auto& table = app_.server().GetTable();
  if (!table) return;
  const auto now = clock_();
  // Bounded by both the table and the 256 cached slots.
  const int slots = std::min(table->SlotCount(), static_cast<int>(slots_.size()));
  for (int slot = 1; slot < slots; ++slot) {
    if (!table->IsRegistered(slot)) continue;
    SlotState& state = Refresh(slot);
    if (!state.muted || state.told) continue;
    state.told = true;
    const UserRecord& record = *table->GetSlot(slot);
    if (const Ban* mute = FindMute(*store_->Current(), record.GetSocket()->remote_address,
                                   registration::NameText(record.name), now)) {
      SendText(app_.server(), slot, MutedText(*mute, now));
    }
  }
}

std::string Mutes::Mute(const AddressRange& range, int slot, std::optional<long long> minutes,
                        const std::string& reason) {
  const auto& table = app_.server().GetTable();
  Ban mute{range, std::nullopt, reason};
  std::string who = range.Text();
  // Slot 0 or an unregistered slot gives a mute by address that names nobody.
  if (slot > 0 && table && table->IsRegistered(slot)) {
    mute.name = registration::NameText(table->GetSlot(slot)->name);
    who = mute.name + " (User: " + std::to_string(slot) + ", " + range.Text() + ")";
  }
  // No minutes leaves until empty: the mute never ends.
  if (minutes) mute.until = BanTimeOf(clock_()) + std::chrono::minutes(*minutes);
  store_->Add(std::move(mute));
  const std::string line = "Muted " + who + " " + ForText(minutes) +
                           (reason.empty() ? std::string() : ": " + reason) + ".";
  app_.Report(line);
  TellPlaying();
  return line;
}

void Mutes::MuteFor(int slot, std::chrono::seconds span, const std::string& reason) {
  const auto& table = app_.server().GetTable();
  if (!table || !table->IsRegistered(slot)) return;
  const UserRecord& record = *table->GetSlot(slot);
  // A single address (/32) plus the name, so the mute holds here and under this name from any
  // other address.
  Ban mute{{record.GetSocket()->remote_address, 32},
           BanTimeOf(clock_()) + span,
           reason,
           registration::NameText(record.name)};
  store_->Add(std::move(mute));
  // The ladder's own text tells the player; the others it holds for are
  // told as for any mute.
  Refresh(slot).told = true;
  TellPlaying();
}

std::string Mutes::Unmute(AddressRange range) {
  // Remove needs the exact range; with no match nothing is logged.
  if (!store_->Remove(range)) return "No mute for " + range.Text() + ".";
  const std::string line = "Mute on " + range.Text() + " lifted.";
  app_.Report(line);
  return line;
}

std::string Mutes::UnmuteName(const std::string& name) {
  // Ranges are gathered before any Remove, so the loop never walks a list that Remove alters.
  std::vector<AddressRange> ranges;
  for (const Ban& mute : store_->Current()->bans()) {
    if (mute.name == name) ranges.push_back(mute.range);
  }
  if (ranges.empty()) return {};
  std::string lifted;
  for (const AddressRange& range : ranges) {
    store_->Remove(range);
    lifted += (lifted.empty() ? "" : ", ") + range.Text();
  }
  const std::string line = "Mute on " + name + " (" + lifted + ") lifted.";
  app_.Report(line);
  return line;
}

std::vector<std::string> Mutes::Lines() const {
  std::vector<std::string> lines;
  const BanTime now = BanTimeOf(clock_());
  for (const Ban& mute : store_->Current()->bans()) {
    std::string left = "until lifted";
    if (mute.until) {
      if (*mute.until <= now) continue;  // ended; forgotten at the next check
      // Rounded up: 30 seconds left shows "1 min left".
      const auto minutes = std::chrono::ceil<std::chrono::minutes>(*mute.until - now).count();
      left = std::to_string(minutes) + " min left";
    }
    lines.push_back(mute.range.Text() + "  " + left +
                    (mute.name.empty() ? std::string() : "  player " + mute.name) +
                    (mute.reason.empty() ? std::string() : "  " + mute.reason));
  }
  return lines;
}

}  // namespace quorvane
