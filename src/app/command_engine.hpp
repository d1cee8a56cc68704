#pragma once
// The command engine: every operator command is a row (name, arguments with
// their types and ranges, help, the least role that may run it, where it
// runs, and its action). The engine parses a typed line or takes values a
// front end has already read, checks the role and the arguments, runs the
// action where the row says and hands back one answer. Front ends (the
// console, the status page) only carry lines in and answers out.
//
// Thread rule: a CommandEngine is immutable after construction; Run from
// any thread, RunOnRelay and RunLineOnRelay on the relay's thread only.
// Actions of relay rows run on the relay's thread (RelayApp::Post, or at
// once on it); the others on the caller's thread, inside Run. A Reply is called exactly once: on
// the relay's thread for relay rows, else on the caller's thread before Run returns (host rows may
// answer later, on the host's thread; see HostControls).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/ban_list.hpp"

namespace quorvane {

class RelayApp;
class HostControls;

// Who runs a command, from the least to the most trusted. A row names the
// least role that may run it.
enum class Role { kPlayer, kModerator, kAdmin, kOperator };

enum class ArgType {
  kSlot,     // a player: a slot, 1 to kMaxPlayers, or an exact name
  kNumber,   // a whole number from ArgSpec::min to ArgSpec::max
  kTarget,   // a player (as kSlot), or an IPv4 address with an optional /BITS
  kRange,    // an IPv4 address with an optional /BITS
  kMinutes,  // whole minutes, 1 to RelayApp::kMaxBanMinutes
  kText,     // the rest of the line (last argument only)
};

struct ArgSpec {
  const char* name = "";  // as the usage shows it: "SLOT", "N", "TEXT"
  ArgType type = ArgType::kText;
  bool optional = false;
  long long min = 0;  // kNumber only
  long long max = 0;  // kNumber only
};

// A player as a front end names it: a slot, and the connection the front end
// saw there (set: a slot that now holds another connection is refused); or,
// with slot 0, the player's exact name (typed; in quotes when it has blanks).
struct PlayerRef {
  int slot = 0;
  std::optional<std::uint64_t> connection;
  std::string name = {};
};

// One argument's value: monostate for an optional argument left out; long
// long for kNumber and kMinutes; PlayerRef for kSlot and a slot kTarget;
// AddressRange for kRange and an address kTarget; string for kText.
using ArgValue = std::variant<std::monostate, long long, PlayerRef, AddressRange, std::string>;
using Args = std::vector<ArgValue>;

// What came of a command, for front ends that answer with a status.
enum class Outcome {
  kDone,     // done, or nothing to do (the text says which)
  kRefused,  // bad arguments, an unknown command, or a role too low
  kGone,     // the named player is not there
  kChanged,  // the named slot holds another connection now
};

// The answer: one line for every command; listings (help, list, bans) one
// line per entry. Lines are escaped for logs and pages (EscapeForLog).
struct Answer {
  Outcome outcome = Outcome::kDone;
  std::vector<std::string> lines;
};
using Reply = std::function<void(Answer)>;

// The roles players hold now (a login holds for its connection only).
// Thread rule: the relay's thread only.
class PlayerRoles {
 public:
  virtual ~PlayerRoles() = default;
  // The role of the player in slot now: kPlayer for anyone not logged in.
  virtual Role RoleOf(int slot) const = 0;
};

// Who is asking and through what.
struct Caller {
  Role role = Role::kOperator;
  // The host's controls (port, users, start and stop, ...); null where the
  // surface has none: then the rows that need them are refused.
  HostControls* controls = nullptr;
  std::string source;  // where the command came from, for the log ("rcon 127.0.0.1")
  int slot = 0;        // a player asking from the game: its slot; 0 for the operator
  // The players' roles, where a player may ask (relay rows read it on the
  // relay's thread); null: nobody holds one.
  std::shared_ptr<const PlayerRoles> roles = nullptr;
};

// Where a row's action runs.
enum class RunsOn {
  kRelay,   // the relay's thread, with the live server
  kCaller,  // the caller's thread; needs nothing but the rows
  kHost,    // the caller's thread, through Caller::controls
};

struct CommandRow;

// What an action sees. The references are valid during the call only.
struct CommandContext {
  RelayApp& app;
  const Caller& caller;
  const std::vector<CommandRow>& rows;
};

// An action answers through reply exactly once (RunsOn::kHost: possibly
// later, on the host's thread). Texts are plain UTF-8: the engine escapes.
using Action = std::function<void(const CommandContext&, const Args&, const Reply&)>;

struct CommandRow {
  std::string name;
  std::vector<std::string> aliases;
  std::vector<ArgSpec> args;
  std::string help;  // one sentence
  Role role = Role::kOperator;
  RunsOn runs_on = RunsOn::kRelay;
  Action action;
  // Its arguments are a secret (a password): the log shows the name only.
  bool secret = false;
};

// "kick SLOT", "ban SLOT|ADDRESS[/BITS] [MINUTES] [REASON]". Pure.
std::string Usage(const CommandRow& row);
// One line per row the role may run: usage and help. Pure.
std::vector<std::string> HelpLines(const std::vector<CommandRow>& rows, Role role);
// "commands: start | stop | ..." on one line. Pure.
std::string CommandSummary(const std::vector<CommandRow>& rows, Role role);

// The player a value names, as the log shows it: "3", "\"Big Bob\"". Pure.
std::string PlayerText(const PlayerRef& ref);

// Reads a line's arguments by the row's specs: the values, or the one line
// that says why not. Pure.
std::variant<Args, std::string> ParseArgs(const CommandRow& row, std::string_view text);

class CommandEngine {
 public:
  // The engine for app, with these rows. app outlives the engine's work.
  CommandEngine(RelayApp& app, std::vector<CommandRow> rows);

  // Every command run (typed or passed in) is one event-log row,
  // "SOURCE: LINE" ("console: kick 3"); its text is escaped where the log
  // is written out. A secret row's row is "SOURCE: NAME", never its
  // arguments. A row that moderates (ModerationActionOf its name) and
  // answers done is counted in the app's ModerationCounts, by the surface
  // its caller's source names.

  // Runs one typed line ("kick 3"); an empty line does nothing and never
  // replies. Any thread (see the thread rule above).
  void Run(const Caller& caller, std::string_view line, Reply reply) const;
  // Runs one typed line as Run does, but a relay row at once: its answer
  // comes before anything the relay does next. Relay's thread only.
  void RunLineOnRelay(const Caller& caller, std::string_view line, Reply reply) const;
  // Runs the row called name with values a front end has read itself; a
  // relay row runs at once. Relay's thread only.
  void RunOnRelay(const Caller& caller, std::string_view name, Args args, Reply reply) const;
  // The rows. Any thread.
  const std::vector<CommandRow>& rows() const { return *rows_; }

 private:
  const CommandRow* Find(std::string_view name) const;
  // Run and RunLineOnRelay: on_relay says which thread this is.
  void RunLine(const Caller& caller, std::string_view line, Reply reply, bool on_relay) const;
  // The event-log row of a command from caller. Any thread.
  void Log(const Caller& caller, std::string_view line, bool on_relay) const;
  // Checks the role and the surface, then runs the row where it says.
  void Dispatch(const Caller& caller, const CommandRow& row, Args args, Reply reply,
                bool on_relay) const;

  RelayApp& app_;
  // Shared with work posted to the relay, which may outlive the engine.
  std::shared_ptr<const std::vector<CommandRow>> rows_;
};

}  // namespace quorvane
