#include "app/commands.hpp"

#include <optional>
#include <variant>

#include "app/relay_app.hpp"
#include "app/setting_table.hpp"
#include "protocol/code_page.hpp"
#include "protocol/registration.hpp"
#include "protocol/wire.hpp"
#include "server/connection.hpp"
#include "server/server.hpp"

namespace quorvane {

namespace {

// A number argument with the range of the setting that flag sets, so a
// command and a flag accept the same values.
ArgSpec SettingArg(const char* flag) {
  const SettingRow* row = FindSettingFlag(flag);
  return {"N", ArgType::kNumber, false, row ? row->min : 0, row ? row->max : 0};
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

// The player ref names, or the answer that says why there is none. A ref
// with a connection is a front end's view that may be out of date.
std::variant<const UserRecord*, Answer> FindPlayer(const CServer& server, const PlayerRef& ref) {
  const std::string slot = std::to_string(ref.slot);
  const auto& table = server.GetTable();
  if (!table || ref.slot < 1 || !table->IsRegistered(ref.slot)) {
    return Say(ref.connection ? "That player has left: no user in slot " + slot + "."
                              : "No user in slot " + slot + ".",
               Outcome::kGone);
  }
  const UserRecord* record = table->GetSlot(ref.slot);
  if (ref.connection && record->GetSocket()->id != *ref.connection) {
    return Say("That player has left: slot " + slot + " now holds someone else. Nothing was done.",
               Outcome::kChanged);
  }
  return record;
}

// A row of the relay's thread whose first argument names a player: runs act
// with that player's record, or answers why there is none.
Action WithPlayer(
    std::function<Answer(const CommandContext&, const Args&, int slot, const UserRecord&)> act) {
  return
      [act = std::move(act)](const CommandContext& context, const Args& args, const Reply& reply) {
        const PlayerRef* ref = Arg<PlayerRef>(args, 0);
        if (ref == nullptr) {
          reply(Say("Name a player by slot.", Outcome::kRefused));
          return;
        }
        auto found = FindPlayer(context.app.server(), *ref);
        if (auto* why = std::get_if<Answer>(&found)) {
          reply(std::move(*why));
          return;
        }
        reply(act(context, args, ref->slot, *std::get<const UserRecord*>(found)));
      };
}

// ban's minutes and reason (arguments 1 and 2), then the ban of target.
Answer BanWith(const CommandContext& context, const Args& args, const std::string& target) {
  std::optional<long long> minutes;
  if (const long long* m = Arg<long long>(args, 1)) minutes = *m;
  const std::string* reason = Arg<std::string>(args, 2);
  return Say(context.app.Ban(target, minutes, reason ? *reason : std::string()));
}

// A host row that sets a field from its one number and says so.
Action SetField(const char* what, void (HostControls::*set)(int)) {
  return [what, set](const CommandContext& context, const Args& args, const Reply& reply) {
    const long long value = *Arg<long long>(args, 0);
    (context.caller.controls->*set)(static_cast<int>(value));
    reply(Say(std::string(what) + " set to " + std::to_string(value) +
              "; it takes effect at the next start."));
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
                  "Sets the port for the next start.",
                  op,
                  RunsOn::kHost,
                  SetField("Port", &HostControls::SetPort)});
  rows.push_back({"users",
                  {},
                  {SettingArg("--users")},
                  "Sets the number of player slots for the next start.",
                  op,
                  RunsOn::kHost,
                  SetField("Users", &HostControls::SetUsers)});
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
                  {{"SLOT", kSlot}},
                  "Drops the player in SLOT.",
                  op,
                  RunsOn::kRelay,
                  WithPlayer([](const CommandContext& context, const Args&, int slot,
                                const UserRecord& player) {
                    const std::string name = registration::NameText(player.name);
                    context.app.server().DropUser(slot);
                    return Say("Kicked " + name + " (User: " + std::to_string(slot) + ").");
                  })});
  rows.push_back({"say",
                  {},
                  {{"TEXT", kText}},
                  "Sends TEXT to every player.",
                  op,
                  RunsOn::kRelay,
                  [](const CommandContext& context, const Args& args, const Reply& reply) {
                    // A text message from slot 0, built like the connect
                    // notice; typed in UTF-8, sent in the clients' code page.
                    const std::string& typed = *Arg<std::string>(args, 0);
                    if (!context.app.server().GetTable()) {
                      reply(Say("The server is not running: nobody to tell."));
                      return;
                    }
                    const std::string text = Utf8ToCp1252(typed);
                    const auto message = wire::MakeServerText(text.data(), text.size());
                    context.app.server().SendToAll(message.data(),
                                                   static_cast<int>(message.size()));
                    reply(Say("Said to every player: " + typed));
                  }});
  rows.push_back(
      {"ban",
       {},
       {{"SLOT|ADDRESS[/BITS]", kTarget}, {"MINUTES", kMinutes, true}, {"REASON", kText, true}},
       "Bans a player's address or a range, for MINUTES or until lifted, and drops "
       "the players there.",
       op,
       RunsOn::kRelay,
       [](const CommandContext& context, const Args& args, const Reply& reply) {
         if (const AddressRange* range = Arg<AddressRange>(args, 0)) {
           reply(BanWith(context, args, range->Text()));
           return;
         }
         WithPlayer([](const CommandContext& c, const Args& a, int slot, const UserRecord&) {
           return BanWith(c, a, std::to_string(slot));
         })(context, args, reply);
       }});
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
                    reply(Answer{Outcome::kDone, HelpLines(context.rows, context.caller.role)});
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

}  // namespace quorvane
