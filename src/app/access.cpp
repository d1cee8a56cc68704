/*
 * Decides who may play: in private mode, players whose address is not on the allow list wait in a
 * lobby until they type the join code, and reserved names are opened only by their addresses or by
 * a login with the right role. When either feature is on, the constructor registers this object as
 * the server's hold gate and first text gate. Hold decides at connect time, OnText reads a held
 * player's chat, and LoggedIn, Join and Admit let players in, while DropOverdue ends lobby waits
 * that run too long. Timer waits and posted callbacks carry a weak pointer to alive_ and re-read
 * the slot's connection id, so a destroyed object or a slot reused by a later connection is left
 * alone.
 */
#include "app/access.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>

#include "app/chat_settings.hpp"
#include "app/player_messages.hpp"
#include "app/relay_app.hpp"
#include "platform/crypto.hpp"
#include "platform/profile.hpp"
#include "protocol/code_page.hpp"
#include "protocol/registration.hpp"
#include "protocol/wire.hpp"
#include "server/connection.hpp"

namespace quorvane {

// Texts handed to the BanStore that holds the allow list: a heading for the file, a heading for
// lines it cannot read, and words that name the file and its entries.
const AddressFileWords kAllowFileWords{
    "# Allowed addresses, one per line: ADDRESS[/BITS]  UNTIL (UTC, or never)  [PLAYER]  NOTE\n"
    "# Lines starting with # are comments. The server rereads this file when it changes.\n",
    "# Lines the server cannot read as allowed addresses, kept as written (correct or delete "
    "them):\n",
    "Allow file", "an allowed address", "allowed addresses"};

// The allow file sits beside the settings file, so "C:/srv/q.ini" gives "C:/srv/" joined with
// kAllowFileName; a bare settings name has an empty parent and yields kAllowFileName relative to
// the working directory.
std::string AllowFilePathFor(const std::string& settings_path) {
  return (std::filesystem::path(settings_path).parent_path() / kAllowFileName).string();
}

namespace {

// Letters and digits without 0/O, 1/I/L: a code read aloud or off a page is
// typed right.
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
// Eight characters from the 31-letter alphabet give 31^8, about 8.5e11, possible codes.
constexpr std::size_t kCodeLength = 8;
// Addresses whose wrong codes are remembered at once; past it the count starts over.
constexpr std::size_t kWrongRemembered = 4096;

// The cast to unsigned char keeps bytes at or above 0x80 from reaching toupper as negative values,
// which it does not accept.
char Upper(char c) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// Only space and tab count as blanks; CR and LF are kept by Trimmed.
bool Blank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && Blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && Blank(text.back())) text.remove_suffix(1);
  return text;
}

// The text a text message carries: from byte 2 up to its zero byte.
std::string_view MessageText(const std::uint8_t* message, std::size_t length) {
  // Two bytes or fewer hold no text; otherwise the text ends at the first zero, or at length when
  // there is none, so an unterminated message stays in bounds. Bytes {k, s, 'h', 'i', 0, ...} give
  // "hi".
  if (length <= 2) return {};
  const char* text = reinterpret_cast<const char*>(message + 2);
  const std::size_t room = length - 2;
  return {text, static_cast<std::size_t>(std::find(text, text + room, '\0') - text)};
}

// "Bob (User: 3)".
std::string Named(const CServer& server, int slot) {
  // The slot must be valid in the server's table; the name goes through NameText before the slot
  // number is added.
  return registration::NameText(server.GetTable()->GetSlot(slot)->name) +
         " (User: " + std::to_string(slot) + ")";
}

}  // namespace

// Each of the eight random bytes picks one alphabet character by remainder, so the code is always
// eight characters long.
std::string NewJoinCode() {
  std::array<std::uint8_t, kCodeLength> bytes{};
  platform::RandomBytes(bytes);
  std::string code;
  // b % 31 favours a few characters slightly: no matter for a code that is
  // shown on the page and guarded by the wrong-code ban.
  for (const std::uint8_t b : bytes) code += kCodeAlphabet[b % kCodeAlphabet.size()];
  return code;
}

bool SameJoinCode(std::string_view typed, std::string_view code) {
  // Every byte of the longer one is looked at whatever the others hold.
  const std::size_t n = std::max(typed.size(), code.size());
  // A length mismatch already marks a difference, and the shorter side is padded with zero bytes,
  // so "ABC" never matches "ABCD".
  unsigned diff = typed.size() == code.size() ? 0U : 1U;
  for (std::size_t i = 0; i < n; ++i) {
    const char a = i < typed.size() ? Upper(typed[i]) : '\0';
    const char b = i < code.size() ? Upper(code[i]) : '\0';
    diff |= static_cast<unsigned>(static_cast<unsigned char>(a ^ b));
  }
  // Case is ignored, so "abcd2345" matches "ABCD2345"; an empty code never matches, so an unset
  // code cannot be opened by typing nothing.
  return diff == 0 && !code.empty();
}

// The prefix must match exactly, while the word ignores case. With prefix "!" and word "join", "
// !JOIN  ab12 " gives "ab12" and "!join" gives an empty string; an empty prefix always gives
// nullopt.
std::optional<std::string> CommandArgumentOf(std::string_view text, std::string_view word,
                                             std::string_view prefix) {
  text = Trimmed(text);
  if (prefix.empty() || !text.starts_with(prefix)) return std::nullopt;
  text.remove_prefix(prefix.size());
  if (text.size() < word.size()) return std::nullopt;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (Upper(text[i]) != Upper(word[i])) return std::nullopt;
  }
  const std::string_view rest = text.substr(word.size());
  if (!rest.empty() && !Blank(rest.front())) return std::nullopt;  // "!joinery"
  return std::string(Trimmed(rest));
}

// Only the first place where kChatCommandPrefix appears is replaced with the server's prefix, so
// the lobby sentences show what players must type. A sentence without it is returned unchanged.
std::string LobbySentence(std::string_view sentence, std::string_view prefix) {
  std::string text(sentence);
  if (const std::size_t at = text.find(kChatCommandPrefix); at != std::string::npos) {
    text.replace(at, 1, prefix);
  }
  return text;
}

// The allow store is built before anything reports or saves. A private server with no configured
// code gets a new one, which is written back to the settings file. The periodic reread of the
// allow file starts last.
AccessControl::AccessControl(RelayApp& app, AccessSettings settings, const std::string& allow_path,
                             std::string settings_path, std::chrono::milliseconds check_period)
    : app_(app),
      settings_(std::move(settings)),
      settings_path_(std::move(settings_path)),
      check_period_(check_period),
      code_(settings_.join_code),
      prefix_(GamePrefix(settings_.command_prefix)),
      private_sentence_(LobbySentence(kPrivateSentence, Cp1252ToUtf8(prefix_))),
      reserved_sentence_(LobbySentence(kReservedSentence, Cp1252ToUtf8(prefix_))),
      check_timer_(app.io().get_executor()),
      lobby_timer_(app.io().get_executor()) {
  allowed_ = std::make_unique<BanStore>(
      allow_path, [&app](std::string line) { app.Report(std::move(line)); },
      [&app](std::function<void()> fn) { app.Post(std::move(fn)); }, [] {}, kAllowFileWords);
  ReservedParse reserved = ParseReservedNames(settings_.reserved);
  // A RESERVED setting that cannot be read leaves reserved_ empty and keeps only the refusal text,
  // so no name is treated as reserved.
  if (reserved.why_not.empty()) {
    reserved_ = std::move(reserved.names);
  } else {
    // The settings' own row said why; every start says it again.
    start_refusal_ =
        "Server not started: [Access] RESERVED cannot be read (" + reserved.why_not + ").";
  }
  if (!reserved_.empty()) {
    std::string names;
    for (const ReservedName& name : reserved_) names += (names.empty() ? "" : ", ") + name.name();
    app_.Report("Reserved names: " + names + ".");
  }
  if (settings_.private_mode) {
    if (code_.empty()) {
      code_ = NewJoinCode();
      SaveCode();
    }
    app_.Report("Private server: players from other addresses wait in the lobby. Join code: " +
                code_);
  }
  // With neither feature on, the server gets no gates, and every connection plays and chats as
  // usual.
  if (settings_.private_mode || !reserved_.empty()) {
    app_.server().SetHoldGate(this);
    app_.server().AddFirstTextGate(this);
  }
  ArmCheck();
}

// Pending timer waits and posts hold weak pointers to alive_; they find them expired once this
// object is gone and return without touching it.
AccessControl::~AccessControl() {
  *alive_ = false;
}

// Repeated calls only call done again. The first call unhooks both gates and cancels both timers,
// whose waits then end with an error code.
void AccessControl::Stop(std::function<void()> done) {
  if (!stopped_) {
    stopped_ = true;
    app_.server().SetHoldGate(nullptr);
    app_.SetAccessControl(nullptr);
    app_.server().RemoveTextGate(this);
    check_timer_.cancel();
    lobby_timer_.cancel();
  }
  done();
}

void AccessControl::SaveCode() {
  // When the write fails, the code lives only in code_ and a restart without it in the settings
  // makes a new one.
  if (!WriteProfileString(kAccessSection, "JOIN_CODE", code_, settings_path_)) {
    app_.Report(
        "The join code could not be saved in the settings file: it holds until the "
        "program ends.");
  }
}

// Every check_period_ the allow store checks its file and is re-armed; the chain ends on cancel,
// destruction or Stop.
void AccessControl::ArmCheck() {
  check_timer_.expires_after(check_period_);
  check_timer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](const error_code& ec) {
    if (ec || alive.expired() || stopped_) return;
    allowed_->Check(BanClock::now());
    ArmCheck();
  });
}

// Returns true when the slot is held. With no reserved-name clash, a public server or an allowed
// address plays at once. A clash on a public server is refused outright, and any other case waits
// in the lobby.
bool AccessControl::Hold(int slot, std::uint32_t address) {
  if (stopped_) return false;
  const ReservedName* reserved = ReservedAgainst(slot, address);
  if (reserved == nullptr) {
    if (!settings_.private_mode) return false;
    if (allowed_->Current()->Match(address, BanClock::now()) != nullptr) return false;
  } else if (!settings_.private_mode) {
    Refuse(slot, address, *reserved);
    return true;  // nobody hears of it before it ends
  }
  const auto connection = app_.server().GetTable()->GetSlot(slot)->GetSocket()->id;
  // All deadlines add the same duration to a steady clock, so held_ stays ordered by deadline and
  // its front is always the earliest, as ArmLobby and DropOverdue expect.
  held_.push_back(
      {std::chrono::steady_clock::now() + settings_.lobby_seconds * settings_.lobby_second, slot,
       connection, reserved});
  ArmLobby();
  SendText(app_.server(), slot, reserved != nullptr ? reserved_sentence_ : private_sentence_);
  if (reserved != nullptr) {
    ReportReserved(slot, address, *reserved, "held in the lobby until it logs in");
  }
  return true;
}

// Returns the reserved entry only when the slot's name is reserved and the address alone cannot
// open it under the player role.
const ReservedName* AccessControl::ReservedAgainst(int slot, std::uint32_t address) const {
  if (reserved_.empty()) return nullptr;  // nothing reserved: no name is read
  const auto& name = app_.server().GetTable()->GetSlot(slot)->name;
  const ReservedName* reserved = FindReserved(
      reserved_, std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
  // A new connection holds no login yet: only its address can open the name.
  if (reserved == nullptr || reserved->Allows(address, Role::kPlayer)) return nullptr;
  return reserved;
}

// Posting the drop lets the refusal text be written first; the callback drops only if the slot
// still holds the same connection.
void AccessControl::Refuse(int slot, std::uint32_t address, const ReservedName& reserved) {
  SendText(app_.server(), slot, kReservedRefusal);
  ReportReserved(slot, address, reserved, "refused");
  const auto connection = app_.server().GetTable()->GetSlot(slot)->GetSocket()->id;
  // Ended after the write that carries the text (the end of this pass).
  app_.Post([this, slot, connection, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.expired() || HeldConnection(slot) != connection) return;
    app_.server().DropUser(slot, DropReason::kReservedName);
  });
}

void AccessControl::ReportReserved(int slot, std::uint32_t address, const ReservedName& reserved,
                                   const std::string& what) {
  // reserved_rows_ may withhold a row, and only rows it passes reach the report.
  if (auto line =
          reserved_rows_.Pass(Named(app_.server(), slot) + " from " + AddressText(address) +
                              " took the reserved name " + reserved.name() + ": " + what + ".")) {
    app_.Report(std::move(*line));
  }
}

// An entry must match both the slot and the slot's current connection id, so an entry left by an
// earlier connection on a reused slot is ignored.
const AccessControl::Held* AccessControl::HeldIn(int slot) const {
  const auto connection = HeldConnection(slot);
  if (!connection) return nullptr;
  for (const Held& held : held_) {
    if (held.slot == slot && held.connection == *connection) return &held;
  }
  return nullptr;
}

// Only a slot held for a reserved name is acted on. A login whose role cannot open the name leaves
// the player held with a hint.
void AccessControl::LoggedIn(int slot, Role role) {
  if (stopped_) return;
  const Held* held = HeldIn(slot);
  if (held == nullptr || held->reserved == nullptr) return;
  CServer& server = app_.server();
  if (!held->reserved->AllowsRole(role)) {
    SendText(server, slot, "Your login does not open this name. Choose another name.");
    return;
  }
  const std::string line = Named(server, slot) + " logged in and may use the reserved name " +
                           held->reserved->name() + ": admitted.";
  server.Admit(slot);
  SendText(server, slot, "Welcome in: you can play now.");
  app_.Report(line);
}

// Gives nullopt for a slot that is not held, and comparing that with a connection id is always
// unequal.
std::optional<std::uint64_t> AccessControl::HeldConnection(int slot) const {
  if (!app_.server().IsHeld(slot)) return std::nullopt;
  return app_.server().GetTable()->GetSlot(slot)->GetSocket()->id;
}

// Only one wait runs at a time, aimed at the earliest deadline. The flag is cleared before the
// error check, so a later call can arm again after a cancelled wait.
void AccessControl::ArmLobby() {
  if (lobby_armed_ || held_.empty()) return;
  lobby_armed_ = true;
  lobby_timer_.expires_at(held_.front().deadline);
  lobby_timer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](const error_code& ec) {
    if (alive.expired()) return;
    lobby_armed_ = false;
    if (ec || stopped_) return;
    DropOverdue();
    ArmLobby();
  });
}

void AccessControl::DropOverdue() {
  const auto now = std::chrono::steady_clock::now();
  while (!held_.empty() && held_.front().deadline <= now) {
    const Held held = held_.front();
    held_.pop_front();
    // Entries whose connection already left or was admitted are discarded without a message.
    if (HeldConnection(held.slot) != held.connection) continue;  // left or admitted meanwhile
    SendText(app_.server(), held.slot,
             "You waited in the lobby longer than " + std::to_string(settings_.lobby_seconds) +
                 " seconds without joining. Goodbye.");
    // Dropped after the write that carries the text (the end of this pass).
    app_.Post([this, held, alive = std::weak_ptr<bool>(alive_)] {
      if (alive.expired() || HeldConnection(held.slot) != held.connection) return;
      app_.server().DropUser(held.slot, DropReason::kLobbyTimeout);
    });
  }
}

// A slot that is not held is relayed. A held slot gets the reserved-name rules first; only then is
// the text read as a join code, or answered with the lobby sentence.
TextVerdict AccessControl::OnText(int sender, const std::uint8_t* message, std::size_t length) {
  if (stopped_ || !app_.server().IsHeld(sender)) return TextVerdict::kRelay;
  // Outside private mode a held player is a refused one waiting for its end.
  if (!settings_.private_mode) return TextVerdict::kDrop;
  const std::string_view text = MessageText(message, length);
  if (const Held* held = HeldIn(sender); held != nullptr && held->reserved != nullptr) {
    // A login goes on to the chat commands (a held player's text reaches
    // nobody else); a join code does not open a reserved name.
    if (CommandArgumentOf(text, "login", prefix_)) return TextVerdict::kRelay;
    SendText(app_.server(), sender, reserved_sentence_);
    return TextVerdict::kDrop;
  }
  const auto typed = JoinCodeOf(text, prefix_);
  if (!typed) {
    SendText(app_.server(), sender, private_sentence_);
    return TextVerdict::kDrop;
  }
  Join(sender, app_.server().GetTable()->GetSlot(sender)->GetSocket()->remote_address, *typed);
  return TextVerdict::kDrop;
}

void AccessControl::Join(int slot, std::uint32_t address, const std::string& typed) {
  CServer& server = app_.server();
  const std::string who = Named(server, slot) + " from " + AddressText(address);
  if (!SameJoinCode(typed, code_)) {
    // When kWrongRemembered addresses are already counted and a new one arrives, all counts start
    // over, so memory stays bounded.
    if (wrong_.size() >= kWrongRemembered && !wrong_.contains(address)) wrong_.clear();
    const int count = ++wrong_[address];
    app_.moderation().Count(ModerationAction::kJoinCodeWrong, ModerationSurface::kChat);
    // The typed text is not written anywhere: only that it was wrong.
    app_.Report(who + " gave a wrong join code (" + std::to_string(count) + " of " +
                std::to_string(kWrongCodesBeforeBan) + ").");
    SendText(server, slot, "Wrong code.");
    // At kWrongCodesBeforeBan wrong codes the count is erased and a /32 ban for
    // kWrongCodeBanMinutes is posted. When the slot no longer holds the same connection, 0 is
    // passed instead of the slot.
    if (count < kWrongCodesBeforeBan) return;
    wrong_.erase(address);
    const std::uint64_t connection = server.GetTable()->GetSlot(slot)->GetSocket()->id;
    // Banned outside the relay of the text that asked (the ban drops the sender).
    app_.Post([this, slot, address, connection, alive = std::weak_ptr<bool>(alive_)] {
      if (alive.expired()) return;
      const bool same = HeldConnection(slot) == connection;
      app_.moderation().Count(ModerationAction::kBan, ModerationSurface::kServer);
      app_.Ban({address, 32}, same ? slot : 0, kWrongCodeBanMinutes,
               std::to_string(kWrongCodesBeforeBan) + " wrong join codes");
    });
    return;
  }
  wrong_.erase(address);
  const std::string name = registration::NameText(server.GetTable()->GetSlot(slot)->name);
  server.Admit(slot);
  SendText(server, slot, "Welcome in: you can play now.");
  std::string remembered;
  // With remember_days set, the address goes on the allow list for that many days, with the name
  // as its note; 1 gives " day." and 7 gives " days.".
  if (settings_.remember_days > 0) {
    Ban entry{{address, 32},
              BanTimeOf(BanClock::now()) + std::chrono::days(settings_.remember_days),
              Cp1252ToUtf8(name)};
    allowed_->Add(std::move(entry));
    remembered = " Its address is allowed for " + std::to_string(settings_.remember_days) +
                 (settings_.remember_days == 1 ? " day." : " days.");
  }
  app_.Report(who + " joined with the join code." + remembered);
  app_.moderation().Count(ModerationAction::kJoinCode, ModerationSurface::kChat);
}

std::string AccessControl::Admit(int slot, const std::string& source) {
  CServer& server = app_.server();
  const std::string named = Named(server, slot);
  // server.Admit fails for a slot that is not waiting in the lobby, and then nothing is sent or
  // reported.
  if (!server.Admit(slot)) return named + " is not waiting in the lobby.";
  SendText(server, slot, "The operator let you in: you can play now.");
  const std::string line = "Admitted " + named + ".";
  app_.Report(line + " (" + source + ")");
  return line;
}

std::string AccessControl::Allow(const AddressRange& range, std::optional<long long> minutes,
                                 const std::string& note) {
  // Without minutes the entry has no end time and is allowed until removed.
  Ban entry{range, std::nullopt, note};
  if (minutes) entry.until = BanTimeOf(BanClock::now()) + std::chrono::minutes(*minutes);
  allowed_->Add(std::move(entry));
  const std::string line = "Allowed " + range.Text() + " " + DurationText(minutes) +
                           (note.empty() ? std::string() : ": " + note) + ".";
  app_.Report(line);
  return line;
}

std::string AccessControl::Disallow(const AddressRange& range) {
  if (!allowed_->Remove(range)) return range.Text() + " is not on the allow list.";
  const std::string line = range.Text() + " is no longer allowed.";
  app_.Report(line);
  return line;
}

std::vector<std::string> AccessControl::AllowedLines() const {
  return EntryLines(*allowed_->Current(), BanClock::now());
}

std::string AccessControl::CodeLine() const {
  // A code can exist on a public server when the settings hold one; the line then says the server
  // is not private.
  if (code_.empty()) return "No join code: the server is not private.";
  return "Join code: " + code_ + (settings_.private_mode ? "" : " (the server is not private)");
}

std::string AccessControl::NewCode() {
  code_ = NewJoinCode();
  SaveCode();
  const std::string line = "New join code: " + code_;
  app_.Report(line);
  return line;
}

// The settings are copied with the prefix set, and construction is posted to the app's executor.
// The allow path is the configured file or the default beside the settings. app keeps a raw
// pointer, while AddService takes ownership.
void EnableAccess(RelayApp& app, const AccessSettings& settings, const std::string& command_prefix,
                  const std::string& settings_path, std::chrono::milliseconds check_period) {
  AccessSettings with_prefix = settings;
  with_prefix.command_prefix = command_prefix;
  app.Post([&app, settings = std::move(with_prefix), settings_path, check_period] {
    const std::string path =
        settings.allow_file.empty() ? AllowFilePathFor(settings_path) : settings.allow_file;
    auto access = std::make_unique<AccessControl>(app, settings, path, settings_path, check_period);
    app.SetAccessControl(access.get());
    app.AddService(std::move(access));
  });
}

}  // namespace quorvane
