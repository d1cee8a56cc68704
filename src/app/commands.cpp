#include "app/commands.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <variant>

#include "app/access.hpp"
#include "app/mutes.hpp"
#include "app/player_messages.hpp"
#include "app/relay_app.hpp"
#include "app/setting_table.hpp"
#include "protocol/registration.hpp"
#include "server/connection.hpp"
#include "server/server.hpp"

namespace quorvane {

namespace {

// A number argument with the range of the setting that flag sets, so a
// command and a flag accept the same values.
// Left out, the command shows the value.
ArgSpec SettingArg(const char* flag) {
  const SettingRow* row = FindSettingFlag(flag);
  return {"N", ArgType::kNumber, true, row ? row->min : 0, row ? row->max : 0};
}

Answer Say(std::string line, Outcome outcome = Outcome::kDone) {
  return Answer{outcome, {std::move(line)}};
}

// Argument i as T, or null when it is absent or of another type (values a
// front end passed in are checked as strictly as parsed ones).
template <class T>
const T* Arg(const Args& args, std::size_t i) {
  return i < args.size() ? std::get_if<T>(&args[i]) : nullptr;
}

// "Ann (User: 1)".
std::string Named(const UserRecord& record, int slot) {
  return registration::NameText(record.name) + " (User: " + std::to_string(slot) + ")";
}

// The slot of the one registered player called exactly name, or the answer
// that says why there is none (nobody, or several: the candidates).
std::variant<int, Answer> FindName(const UserTable& table, const std::string& name) {
  std::vector<int> slots;
  for (int slot = 1; slot < table.SlotCount(); ++slot) {
    if (table.IsRegistered(slot) && registration::NameText(table.GetSlot(slot)->name) == name) {
      slots.push_back(slot);
    }
  }
  if (slots.size() == 1) return slots.front();
  if (slots.empty()) return Say("No player is called '" + name + "'.", Outcome::kGone);
  std::string candidates;
  for (const int slot : slots) {
    candidates += (candidates.empty() ? "" : ", ") + Named(*table.GetSlot(slot), slot);
  }
  return Say("Several players are called '" + name + "': " + candidates + ". Name one by slot.",
             Outcome::kRefused);
}

// The player ref names (its slot and record), or the answer that says why
// there is none. A ref with a connection is a front end's view that may be
// out of date.
std::variant<std::pair<int, const UserRecord*>, Answer> FindPlayer(const CServer& server,
                                                                   const PlayerRef& ref) {
  const auto& table = server.GetTable();
  int slot = ref.slot;
  if (slot == 0 && !ref.name.empty()) {
    if (!table) return Say("No player is called '" + ref.name + "'.", Outcome::kGone);
    auto found = FindName(*table, ref.name);
    if (auto* why = std::get_if<Answer>(&found)) return std::move(*why);
    slot = std::get<int>(found);
  }
  const std::string slot_text = std::to_string(slot);
  if (!table || slot < 1 || !table->IsRegistered(slot)) {
    return Say(ref.connection ? "That player has left: no user in slot " + slot_text + "."
                              : "No user in slot " + slot_text + ".",
               Outcome::kGone);
  }
  const UserRecord* record = table->GetSlot(slot);
  if (ref.connection && record->GetSocket()->id != *ref.connection) {
    return Say(
        "That player has left: slot " + slot_text + " now holds someone else. Nothing was done.",
        Outcome::kChanged);
  }
  return std::pair{slot, record};
}

// A row of the relay's thread whose first argument names a player: runs act
// with that player's record, or answers why there is none.
Action WithPlayer(
    std::function<Answer(const CommandContext&, const Args&, int slot, const UserRecord&)> act) {
  return
      [act = std::move(act)](const CommandContext& context, const Args& args, const Reply& reply) {
        const PlayerRef* ref = Arg<PlayerRef>(args, 0);
        if (ref == nullptr) {
          reply(Say("Name a player by slot or name.", Outcome::kRefused));
          return;
        }
        auto found = FindPlayer(context.app.server(), *ref);
        if (auto* why = std::get_if<Answer>(&found)) {
          reply(std::move(*why));
          return;
        }
        const auto [slot, record] = std::get<std::pair<int, const UserRecord*>>(found);
        reply(act(context, args, slot, *record));
      };
}

// A moderator's ban ends within a day: a longer one, or one without an end,
// is an admin's or the operator's to make.
constexpr long long kModeratorMaxBanMinutes = 24 * 60;

// ban's minutes and reason (arguments 1 and 2), then the ban of range,
// made for the player in slot (0: none); a moderator's is cut to a day.
Answer BanWith(const CommandContext& context, const Args& args, const AddressRange& range,
               int slot) {
  std::optional<long long> minutes;
  if (const long long* m = Arg<long long>(args, 1)) minutes = *m;
  const std::string* reason = Arg<std::string>(args, 2);
  std::string capped;
  if (context.caller.role == Role::kModerator && (!minutes || *minutes > kModeratorMaxBanMinutes)) {
    minutes = kModeratorMaxBanMinutes;
    capped = " (a moderator bans for a day at most)";
  }
  Answer answer = Say(context.app.Ban(range, slot, minutes, reason ? *reason : std::string()));
  if (!capped.empty() && !answer.lines.empty()) answer.lines.back() += capped;
  return answer;
}

// Why a kicked player left, in the departure row: who kicked it.
DropReason KickReason(Role role) {
  switch (role) {
    case Role::kModerator:
      return DropReason::kKickedByModerator;
    case Role::kAdmin:
      return DropReason::kKickedByAdmin;
    case Role::kPlayer:
    case Role::kOperator:
      break;
  }
  return DropReason::kKicked;
}

// mute's minutes and reason (arguments 1 and 2), then the mute of range,
// made for the player in slot (0: none).
Answer MuteWith(const CommandContext& context, const Args& args, const AddressRange& range,
                int slot) {
  std::optional<long long> minutes;
  if (const long long* m = Arg<long long>(args, 1)) minutes = *m;
  const std::string* reason = Arg<std::string>(args, 2);
  return Say(context.app.mutes()->Mute(range, slot, minutes, reason ? *reason : std::string()));
}

// A row whose first argument is a range or a player: runs with the range
// (slot 0), or with the player's address and slot.
// A player who asks from the game may not act on one who holds a higher
// role (a moderator on an admin); the answer that says so, or nothing.
std::optional<Answer> Outranked(const CommandContext& context, int slot, const std::string& named) {
  const Caller& caller = context.caller;
  if (caller.role == Role::kOperator || !caller.roles) return std::nullopt;
  if (caller.roles->RoleOf(slot) <= caller.role) return std::nullopt;
  return Say(named + " outranks you: nothing was done.", Outcome::kRefused);
}

// A row over an address range or a player (by slot or name, at its address):
// calls with on the range, with the player's slot or 0. A player who asks
// from the game names a player it does not rank below; moderators name no
// address, which may hold players of any role. verb names the act in the
// refusal ("ban").
Action OnRangeOrPlayer(const char* verb, Answer (*with)(const CommandContext&, const Args&,
                                                        const AddressRange&, int slot)) {
  return [verb, with](const CommandContext& context, const Args& args, const Reply& reply) {
    if (const AddressRange* range = Arg<AddressRange>(args, 0)) {
      if (context.caller.role < Role::kAdmin) {
        reply(Say(std::string("Moderators ") + verb + " a player by slot or name, not an address.",
                  Outcome::kRefused));
        return;
      }
      reply(with(context, args, *range, 0));
      return;
    }
    WithPlayer([with](const CommandContext& c, const Args& a, int slot, const UserRecord& player) {
      if (auto refused = Outranked(c, slot, Named(player, slot))) return *refused;
      return with(c, a, {player.GetSocket()->remote_address, 32}, slot);
    })(context, args, reply);
  };
}

// A row that needs the mute list: refused while there is none.
Action NeedsMutes(Action act) {
  return
      [act = std::move(act)](const CommandContext& context, const Args& args, const Reply& reply) {
        if (context.app.mutes() == nullptr) {
          reply(Say("Mutes are not available.", Outcome::kRefused));
          return;
        }
        act(context, args, reply);
      };
}

// A host row for a field the next start uses: with a number it sets the
// field and says when it applies; alone it shows the field.
Action SetField(const char* what, void (HostControls::*set)(int),
                std::string (HostControls::*get)()) {
  return [what, set, get](const CommandContext& context, const Args& args, const Reply& reply) {
    HostControls& controls = *context.caller.controls;
    const long long* value = Arg<long long>(args, 0);
    if (value == nullptr) {
      reply(Say(std::string(what) + ": " + (controls.*get)()));
      return;
    }
    (controls.*set)(static_cast<int>(*value));
    reply(Say(std::string(what) + ": " + std::to_string(*value) +
              (controls.Running() ? " (applies at the next start)"
                                  : " (set; the server uses it when it starts)")));
  };
}

// Sends typed text to slot (0: every player); says how many messages it took.
Answer SayText(const CommandContext& context, int slot, const std::string& to,
               const std::string& typed) {
  // The engine's row of the command is the log's record of it.
  const std::size_t messages = SendText(context.app.server(), slot, typed);
  return Say("Said to " + to +
             (messages > 1 ? " in " + std::to_string(messages) + " messages" : "") + ": " + typed);
}

// The settings row of a [Messages] key (its range for a number).
const SettingRow& MessagesRow(const char* key) {
  for (const SettingRow& row : SettingTable()) {
    if (row.section != nullptr && std::string_view(row.section) == kMessagesSection &&
        std::string_view(row.key) == key) {
      return row;
    }
  }
  throw std::logic_error(std::string("no settings row for [Messages] ") + key);
}

// The welcome and announcements in force, or null after answering that
// this program has none.
PlayerMessages* LiveMessages(const CommandContext& context, const Reply& reply) {
  PlayerMessages* messages = context.app.Messages();
  if (messages == nullptr) {
    reply(Say("Messages to players are not available here.", Outcome::kRefused));
  }
  return messages;
}

// What follows a value that was set: nothing when it is saved, else why not.
std::string SavedNote(const PlayerMessages& messages, bool saved) {
  if (saved) return "";
  return messages.settings_path().empty()
             ? " (for this run: no settings file to save it in)"
             : " (for this run: " + messages.settings_path() + " could not be written)";
}

// The announcements as the answers show them: lines and period.
std::string AnnounceText(const MessageSettings& settings) {
  const auto lines = AnnounceLines(settings.announce);
  if (lines.empty()) return "none";
  std::string text;
  for (const auto& line : lines) text += (text.empty() ? "" : " | ") + line;
  return text + (settings.announce_minutes > 0
                     ? " (every " + std::to_string(settings.announce_minutes) + " minutes)"
                     : " (not sent: announce-minutes is 0)");
}

// A row that shows or sets one of the player messages on the relay's
// thread: with no value it shows it, "off" (or an empty text from a front
// end) clears it; text too long for the settings file or with control
// characters is refused. set changes the value in force and saves it.
Action MessageText(const char* command, const char* what, std::size_t limit,
                   std::string (*show)(const MessageSettings&),
                   bool (PlayerMessages::*set)(std::string)) {
  return [=](const CommandContext& context, const Args& args, const Reply& reply) {
    PlayerMessages* messages = LiveMessages(context, reply);
    if (messages == nullptr) return;
    const std::string* given = Arg<std::string>(args, 0);
    if (given == nullptr) {
      reply(Say(std::string(what) + ": " + show(messages->settings())));
      return;
    }
    const std::size_t first = given->find_first_not_of(' ');
    std::string text = first == std::string::npos
                           ? std::string()
                           : given->substr(first, given->find_last_not_of(' ') - first + 1);
    if (text == "off") text.clear();
    if (text.size() > limit) {
      reply(Say(std::string(command) + " takes at most " + std::to_string(limit) + " bytes, not " +
                    std::to_string(text.size()) + ".",
                Outcome::kRefused));
      return;
    }
    if (std::any_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
      reply(Say(std::string(command) + " takes no control characters.", Outcome::kRefused));
      return;
    }
    const bool saved = (messages->*set)(text);
    reply(Say(std::string(what) + (text.empty() ? " off" : " set: " + show(messages->settings())) +
              SavedNote(*messages, saved)));
  };
}

// A host row the player who asks answers through: calls ask with the
// player's slot and the first argument, and replies with what it answers.
Action AskHost(void (HostControls::*ask)(int, std::string, std::function<void(std::string)>)) {
  return [ask](const CommandContext& context, const Args& args, const Reply& reply) {
    const std::string* text = Arg<std::string>(args, 0);
    (context.caller.controls->*ask)(context.caller.slot, text ? *text : std::string(),
                                    [reply](std::string line) { reply(Say(std::move(line))); });
  };
}

// A host row that starts or stops the server: a success is the event
// log's own row ("Server started on port N", "Server closed."); only a
// refusal answers.
Action Press(void (HostControls::*press)(std::function<void()>), const char* refusal) {
  return [press, refusal](const CommandContext& context, const Args&, const Reply& reply) {
    (context.caller.controls->*press)([reply, refusal] { reply(Say(refusal)); });
  };
}

// A relay row that needs access control: runs act with it, or answers that
// there is none.
Action WithAccess(std::function<Answer(AccessControl&, const CommandContext&, const Args&)> act) {
  return
      [act = std::move(act)](const CommandContext& context, const Args& args, const Reply& reply) {
        AccessControl* access = context.app.Access();
        if (access == nullptr) {
          reply(Say("The allow list and the lobby are not available.", Outcome::kRefused));
          return;
        }
        reply(act(*access, context, args));
      };
}

}  // namespace

std::vector<CommandRow> OperatorCommands() {
  using enum ArgType;
  const Role op = Role::kOperator;
  std::vector<CommandRow> rows;
  rows.push_back({"start",
                  {},
                  {},
                  "Starts the server with the port and users set.",
                  op,
                  RunsOn::kHost,
                  Press(&HostControls::Start, "The server is already running.")});
  rows.push_back({"stop",
                  {},
                  {},
                  "Stops the server.",
                  op,
                  RunsOn::kHost,
                  Press(&HostControls::Stop, "The server is not running.")});
  rows.push_back({"port",
                  {},
                  {SettingArg("--port")},
                  "Shows the port, or sets it for the next start.",
                  op,
                  RunsOn::kHost,
                  SetField("Port", &HostControls::SetPort, &HostControls::Port)});
  rows.push_back({"users",
                  {},
                  {SettingArg("--users")},
                  "Shows the number of player slots, or sets it for the next start.",
                  op,
                  RunsOn::kHost,
                  SetField("Users", &HostControls::SetUsers, &HostControls::Users)});
  rows.push_back({"list",
                  {},
                  {},
                  "Lists the players: slot and name.",
                  op,
                  RunsOn::kHost,
                  [](const CommandContext& context, const Args&, const Reply& reply) {
                    Answer answer;
                    for (const auto& [slot, name] : context.caller.controls->Players()) {
                      answer.lines.push_back(slot + "  " + name);
                    }
                    if (answer.lines.empty()) answer.lines.push_back("No users.");
                    reply(std::move(answer));
                  }});
  rows.push_back({"kick",
                  {},
                  {{"SLOT|NAME", kSlot}},
                  "Drops the player in SLOT or called NAME.",
                  op,
                  RunsOn::kRelay,
                  WithPlayer([](const CommandContext& context, const Args&, int slot,
                                const UserRecord& player) {
                    const std::string named = Named(player, slot);
                    if (auto refused = Outranked(context, slot, named)) return *refused;
                    context.app.server().DropUser(slot, KickReason(context.caller.role));
                    return Say("Kicked " + named + ".");
                  })});
  rows.push_back({"say",
                  {},
                  {{"TEXT", kText}},
                  "Sends TEXT to every player.",
                  op,
                  RunsOn::kRelay,
                  [](const CommandContext& context, const Args& args, const Reply& reply) {
                    if (!context.app.server().GetTable()) {
                      reply(Say("The server is not running: nobody to tell."));
                      return;
                    }
                    reply(SayText(context, 0, "every player", *Arg<std::string>(args, 0)));
                  }});
  rows.push_back({"tell",
                  {},
                  {{"SLOT|NAME", kSlot}, {"TEXT", kText}},
                  "Sends TEXT to one player.",
                  op,
                  RunsOn::kRelay,
                  WithPlayer([](const CommandContext& context, const Args& args, int slot,
                                const UserRecord& player) {
                    return SayText(context, slot, Named(player, slot), *Arg<std::string>(args, 1));
                  })});
  rows.push_back({"ban",
                  {},
                  {{"SLOT|NAME|ADDRESS[/BITS]", kTarget},
                   {"MINUTES", kMinutes, true},
                   {"REASON", kText, true}},
                  "Bans a player's address or a range, for MINUTES or until lifted, and drops "
                  "the players there.",
                  op,
                  RunsOn::kRelay,
                  OnRangeOrPlayer("ban", BanWith)});
  rows.push_back({"unban",
                  {},
                  {{"ADDRESS[/BITS]", kRange}},
                  "Lifts the ban on an address or range.",
                  op,
                  RunsOn::kRelay,
                  [](const CommandContext& context, const Args& args, const Reply& reply) {
                    reply(Say(context.app.Unban(Arg<AddressRange>(args, 0)->Text())));
                  }});
  rows.push_back({"bans",
                  {},
                  {},
                  "Lists the bans with their time left and reason.",
                  op,
                  RunsOn::kRelay,
                  [](const CommandContext& context, const Args&, const Reply& reply) {
                    Answer answer{Outcome::kDone, context.app.BanLines()};
                    if (answer.lines.empty()) answer.lines.push_back("No bans.");
                    reply(std::move(answer));
                  }});
  rows.push_back({"welcome",
                  {},
                  {{"TEXT|off", kText, true}},
                  "Shows the welcome each new player gets, or sets it ({name}, {slot}, "
                  "{players}, {max} are filled in).",
                  op,
                  RunsOn::kRelay,
                  MessageText(
                      "welcome", "Welcome", kWelcomeLimit,
                      [](const MessageSettings& m) {
                        return m.welcome.empty() ? std::string("none") : m.welcome;
                      },
                      &PlayerMessages::SetWelcome)});
  rows.push_back({"announce",
                  {},
                  {{"LINE|LINE...|off", kText, true}},
                  "Shows the announcements sent in turn, or sets them.",
                  op,
                  RunsOn::kRelay,
                  MessageText("announce", "Announcements", kAnnounceLimit, &AnnounceText,
                              &PlayerMessages::SetAnnounce)});
  {
    const SettingRow& minutes = MessagesRow("ANNOUNCE_MINUTES");
    rows.push_back({"announce-minutes",
                    {},
                    {{"N", kNumber, true, minutes.min, minutes.max}},
                    "Shows the minutes between two announcements, or sets them (0: none).",
                    op,
                    RunsOn::kRelay,
                    [](const CommandContext& context, const Args& args, const Reply& reply) {
                      PlayerMessages* messages = LiveMessages(context, reply);
                      if (messages == nullptr) return;
                      const long long* value = Arg<long long>(args, 0);
                      if (value == nullptr) {
                        reply(Say("Announcement minutes: " +
                                  std::to_string(messages->settings().announce_minutes)));
                        return;
                      }
                      const bool saved = messages->SetAnnounceMinutes(static_cast<int>(*value));
                      reply(Say("Announcement minutes set: " + std::to_string(*value) +
                                (*value == 0 ? " (no announcements)" : "") +
                                SavedNote(*messages, saved)));
                    }});
  }
  rows.push_back(
      {"mute",
       {},
       {{"SLOT|NAME|ADDRESS[/BITS]", kTarget},
        {"MINUTES", kMinutes, true},
        {"REASON", kText, true}},
       "Keeps a player's text messages (or those from an address or range) from the others, "
       "for MINUTES or until lifted.",
       Role::kModerator,
       RunsOn::kRelay,
       NeedsMutes(OnRangeOrPlayer("mute", MuteWith))});
  rows.push_back(
      {"unmute",
       {},
       {{"SLOT|NAME|ADDRESS[/BITS]", kTarget}},
       "Lifts the mute on a player, an address or a range.",
       Role::kModerator,
       RunsOn::kRelay,
       NeedsMutes([](const CommandContext& context, const Args& args, const Reply& reply) {
         Mutes& mutes = *context.app.mutes();
         if (const AddressRange* range = Arg<AddressRange>(args, 0)) {
           reply(Say(mutes.Unmute(*range)));
           return;
         }
         // A name: the mutes made for it, whether or not it plays now.
         if (const PlayerRef* ref = Arg<PlayerRef>(args, 0); ref && ref->slot == 0) {
           if (std::string line = mutes.UnmuteName(ref->name); !line.empty()) {
             reply(Say(std::move(line)));
             return;
           }
         }
         WithPlayer([&mutes](const CommandContext&, const Args&, int slot,
                             const UserRecord& player) {
           const std::string name = registration::NameText(player.name);
           const Ban* mute = FindMute(*mutes.store().Current(), player.GetSocket()->remote_address,
                                      name, BanClock::now());
           if (mute == nullptr) return Say(Named(player, slot) + " is not muted.");
           return Say(mutes.Unmute(mute->range));
         })(context, args, reply);
       })});
  rows.push_back({"mutes",
                  {},
                  {},
                  "Lists the mutes with their time left and reason.",
                  Role::kModerator,
                  RunsOn::kRelay,
                  NeedsMutes([](const CommandContext& context, const Args&, const Reply& reply) {
                    Answer answer{Outcome::kDone, context.app.mutes()->Lines()};
                    if (answer.lines.empty()) answer.lines.push_back("No mutes.");
                    reply(std::move(answer));
                  })});
  rows.push_back({"allow",
                  {},
                  {{"ADDRESS[/BITS]", kRange}, {"MINUTES", kMinutes, true}, {"NOTE", kText, true}},
                  "Lets an address or range play on a private server, for MINUTES or until "
                  "lifted.",
                  op,
                  RunsOn::kRelay,
                  WithAccess([](AccessControl& access, const CommandContext&, const Args& args) {
                    std::optional<long long> minutes;
                    if (const long long* m = Arg<long long>(args, 1)) minutes = *m;
                    const std::string* note = Arg<std::string>(args, 2);
                    return Say(access.Allow(*Arg<AddressRange>(args, 0), minutes,
                                            note ? *note : std::string()));
                  })});
  rows.push_back({"disallow",
                  {},
                  {{"ADDRESS[/BITS]", kRange}},
                  "Takes an address or range off the allow list.",
                  op,
                  RunsOn::kRelay,
                  WithAccess([](AccessControl& access, const CommandContext&, const Args& args) {
                    return Say(access.Disallow(*Arg<AddressRange>(args, 0)));
                  })});
  rows.push_back({"allowed",
                  {},
                  {},
                  "Lists the allow list with the time left and notes.",
                  op,
                  RunsOn::kRelay,
                  WithAccess([](AccessControl& access, const CommandContext&, const Args&) {
                    Answer answer{Outcome::kDone, access.AllowedLines()};
                    if (answer.lines.empty()) answer.lines.push_back("No allowed addresses.");
                    return answer;
                  })});
  rows.push_back(
      {"admit",
       {},
       {{"SLOT|NAME", kSlot}},
       "Lets a player waiting in the lobby in.",
       op,
       RunsOn::kRelay,
       WithPlayer([](const CommandContext& context, const Args&, int slot, const UserRecord&) {
         AccessControl* access = context.app.Access();
         if (access == nullptr) return Say("Nobody waits in a lobby here.", Outcome::kRefused);
         // A player who is not held was let in by nobody: refused, not counted.
         const bool held = context.app.server().IsHeld(slot);
         return Say(access->Admit(slot, context.caller.source),
                    held ? Outcome::kDone : Outcome::kRefused);
       })});
  rows.push_back({"joincode",
                  {},
                  {{"new", kText, true}},
                  "Shows the join code; with `new`, makes and saves a fresh one.",
                  op,
                  RunsOn::kRelay,
                  WithAccess([](AccessControl& access, const CommandContext&, const Args& args) {
                    const std::string* word = Arg<std::string>(args, 0);
                    if (word == nullptr) return Say(access.CodeLine());
                    if (*word != "new") {
                      return Say("joincode takes nothing or `new`.", Outcome::kRefused);
                    }
                    return Say(access.NewCode());
                  })});
  rows.push_back({"reopen",
                  {},
                  {},
                  "Closes and reopens the log file (after log rotation).",
                  op,
                  RunsOn::kHost,
                  [](const CommandContext& context, const Args&, const Reply& reply) {
                    reply(Say(context.caller.controls->ReopenLogFile()));
                  }});
  rows.push_back({"help",
                  {},
                  {},
                  "Lists the commands.",
                  Role::kPlayer,
                  RunsOn::kCaller,
                  [](const CommandContext& context, const Args&, const Reply& reply) {
                    const Role role = context.caller.role;
                    // A player's chat window is narrow: the usages on one line.
                    reply(context.caller.slot == 0
                              ? Answer{Outcome::kDone, HelpLines(context.rows, role)}
                              : Say(CommandSummary(context.rows, role)));
                  }});
  rows.push_back({"exit",
                  {"quit"},
                  {},
                  "Ends the program; the players are told first.",
                  op,
                  RunsOn::kHost,
                  [](const CommandContext& context, const Args&, const Reply& reply) {
                    reply(Say("Ending the program."));
                    context.caller.controls->Quit();
                  }});
  return rows;
}

namespace {

// The least role that may run each command from the game, in the order
// help lists them. A row another part of the program adds under one of
// these names is reachable from the game with it.
constexpr std::pair<std::string_view, Role> kPlayerRoles[] = {
    {"help", Role::kPlayer},    {"players", Role::kPlayer},   {"join", Role::kPlayer},
    {"login", Role::kPlayer},   {"kick", Role::kModerator},   {"ban", Role::kModerator},
    {"mute", Role::kModerator}, {"unmute", Role::kModerator}, {"admit", Role::kModerator},
    {"say", Role::kModerator},  {"tell", Role::kAdmin},       {"bans", Role::kAdmin},
    {"unban", Role::kAdmin},
};

// The rows only players use.
std::vector<CommandRow> PlayerOnlyRows() {
  std::vector<CommandRow> rows;
  rows.push_back({"players",
                  {},
                  {},
                  "Lists the players: slot and name.",
                  Role::kPlayer,
                  RunsOn::kRelay,
                  [](const CommandContext& context, const Args&, const Reply& reply) {
                    const auto& table = context.app.server().GetTable();
                    std::string list;
                    int count = 0;
                    for (int slot = 1; table && slot < table->SlotCount(); ++slot) {
                      if (!table->IsRegistered(slot)) continue;
                      list += (count++ == 0 ? "" : ", ") + std::to_string(slot) + " " +
                              registration::NameText(table->GetSlot(slot)->name);
                    }
                    reply(Say("Players (" + std::to_string(count) + "): " + list));
                  }});
  rows.push_back({"join",
                  {},
                  {{"CODE", ArgType::kText}},
                  "Joins a private server with its code.",
                  Role::kPlayer,
                  RunsOn::kHost,
                  AskHost(&HostControls::Join)});
  rows.push_back({"login",
                  {},
                  {{"PASSWORD", ArgType::kText}},
                  "Logs in as a moderator or an admin until you leave.",
                  Role::kPlayer,
                  RunsOn::kHost,
                  AskHost(&HostControls::Login),
                  true});
  return rows;
}

}  // namespace

std::optional<Role> PlayerRole(std::string_view name) {
  for (const auto& [row_name, role] : kPlayerRoles) {
    if (row_name == name) return role;
  }
  return std::nullopt;
}

std::vector<CommandRow> PlayerCommands() {
  std::vector<CommandRow> all = OperatorCommands();
  for (CommandRow& row : PlayerOnlyRows()) all.push_back(std::move(row));
  std::vector<CommandRow> rows;
  for (const auto& [name, role] : kPlayerRoles) {
    for (CommandRow& row : all) {
      if (row.name != name) continue;
      row.role = role;
      rows.push_back(std::move(row));
      break;
    }
  }
  return rows;
}

}  // namespace quorvane
