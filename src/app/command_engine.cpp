#include "app/command_engine.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "app/log_text.hpp"
#include "app/numbers.hpp"
#include "app/relay_app.hpp"
#include "app/setting_table.hpp"
#include "server/server.hpp"

namespace quorvane {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t';
}

std::string_view TrimLeft(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// The first word of text; text keeps what follows it.
std::string_view TakeWord(std::string_view& text) {
  text = TrimLeft(text);
  std::size_t end = 0;
  while (end < text.size() && !IsSpace(text[end])) ++end;
  const std::string_view word = text.substr(0, end);
  text.remove_prefix(end);
  return word;
}

// The first argument word of text, for spec; text keeps what follows. A
// player's name may be quoted to hold blanks ("Big Bob"); the quotes are
// not part of the word.
std::string_view TakeArgWord(std::string_view& text, const ArgSpec& spec) {
  text = TrimLeft(text);
  const bool names_player = spec.type == ArgType::kSlot || spec.type == ArgType::kTarget;
  if (!names_player || text.empty() || text.front() != '"') return TakeWord(text);
  const std::size_t close = text.find('"', 1);
  const std::size_t end = close == std::string_view::npos ? text.size() : close;
  const std::string_view word = text.substr(1, end - 1);
  text.remove_prefix(std::min(text.size(), end + 1));
  return word;
}

// Only digits, dots, slashes and colons, with a dot or a colon: meant as an
// address ("192.168.1.300", "1.2.3.4/33", "::1"), never a player's name.
bool LooksLikeAddress(std::string_view word) {
  const bool address_chars = std::all_of(word.begin(), word.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '/' || c == ':';
  });
  return address_chars && word.find_first_of(".:") != std::string_view::npos;
}

bool LooksNumeric(std::string_view word) {
  if (!word.empty() && (word.front() == '-' || word.front() == '+')) word.remove_prefix(1);
  return !word.empty() && std::isdigit(static_cast<unsigned char>(word.front()));
}

bool AllDigits(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
}

// What an argument must be, as answers say it: "a slot from 1 to 100000".
std::string Wanted(const ArgSpec& spec) {
  const auto from_to = [](long long min, long long max) {
    return " from " + std::to_string(min) + " to " + std::to_string(max);
  };
  switch (spec.type) {
    case ArgType::kSlot:
      return "a slot" + from_to(1, kMaxPlayers) + " or a player's name";
    case ArgType::kNumber:
      return "a number" + from_to(spec.min, spec.max);
    case ArgType::kTarget:
      return "a slot, a player's name or an IPv4 address[/BITS]";
    case ArgType::kRange:
      return "an IPv4 address or range (ADDRESS[/BITS])";
    case ArgType::kMinutes:
      return "minutes" + from_to(1, RelayApp::kMaxBanMinutes);
    case ArgType::kText:
      return "a text";
  }
  return "a value";
}

// The value of one word for spec, or nothing when it is not one. A word
// of digits is a slot; any other word that is no number or address names
// a player.
std::optional<ArgValue> ReadWord(const ArgSpec& spec, std::string_view word) {
  const auto slot = [&]() -> std::optional<ArgValue> {
    if (const auto n = ParseInteger(word, 1, kMaxPlayers)) {
      return ArgValue(PlayerRef{static_cast<int>(*n), std::nullopt, {}});
    }
    if (LooksNumeric(word) || word.empty()) return std::nullopt;
    return ArgValue(PlayerRef{0, std::nullopt, std::string(word)});
  };
  const auto range = [&]() -> std::optional<ArgValue> {
    if (const auto r = ParseAddressRange(word)) return ArgValue(*r);
    return std::nullopt;
  };
  const auto number = [&](long long min, long long max) -> std::optional<ArgValue> {
    if (const auto n = ParseInteger(word, min, max)) return ArgValue(*n);
    return std::nullopt;
  };
  switch (spec.type) {
    case ArgType::kSlot:
      return slot();
    case ArgType::kNumber:
      return number(spec.min, spec.max);
    case ArgType::kTarget:
      return AllDigits(word) || !LooksLikeAddress(word) ? slot() : range();
    case ArgType::kRange:
      return range();
    case ArgType::kMinutes:
      return number(1, RelayApp::kMaxBanMinutes);
    case ArgType::kText:
      return ArgValue(std::string(word));
  }
  return std::nullopt;
}

// An optional argument may be left out before a text only when the word
// cannot have been meant as it: "ban 3 spam" has no minutes, "ban 3 0 spam"
// has wrong ones.
bool MeantAs(const ArgSpec& spec, std::string_view word) {
  switch (spec.type) {
    case ArgType::kSlot:
    case ArgType::kNumber:
    case ArgType::kMinutes:
      return LooksNumeric(word);
    default:
      return true;
  }
}

// True when value is of the kind spec reads (or left out, where it may be).
bool Fits(const ArgSpec& spec, const ArgValue& value) {
  if (std::holds_alternative<std::monostate>(value)) return spec.optional;
  switch (spec.type) {
    case ArgType::kSlot:
      return std::holds_alternative<PlayerRef>(value);
    case ArgType::kNumber:
    case ArgType::kMinutes: {
      // In the range a typed word must be in.
      const auto* n = std::get_if<long long>(&value);
      const bool number = spec.type == ArgType::kNumber;
      return n != nullptr && *n >= (number ? spec.min : 1) &&
             *n <= (number ? spec.max : RelayApp::kMaxBanMinutes);
    }
    case ArgType::kTarget:
      return std::holds_alternative<PlayerRef>(value) ||
             std::holds_alternative<AddressRange>(value);
    case ArgType::kRange:
      return std::holds_alternative<AddressRange>(value);
    case ArgType::kText:
      return std::holds_alternative<std::string>(value);
  }
  return false;
}

Answer Refused(std::string line) {
  return Answer{Outcome::kRefused, {std::move(line)}};
}

// The names of the roles as answers say them.
const char* RoleName(Role role) {
  switch (role) {
    case Role::kPlayer:
      return "a player";
    case Role::kModerator:
      return "a moderator";
    case Role::kAdmin:
      return "an admin";
    case Role::kOperator:
      return "the operator";
  }
  return "?";
}

// Escapes each line once, for logs, terminals and pages, then replies.
Reply Escaping(Reply reply) {
  return [reply = std::move(reply)](Answer answer) {
    for (auto& line : answer.lines) line = EscapeForLog(line);
    reply(std::move(answer));
  };
}

}  // namespace

std::string PlayerText(const PlayerRef& ref) {
  if (ref.slot > 0 || ref.name.empty()) return std::to_string(ref.slot);
  return ref.name.find(' ') == std::string::npos ? ref.name : "\"" + ref.name + "\"";
}

std::string Usage(const CommandRow& row) {
  std::string usage = row.name;
  for (const ArgSpec& spec : row.args) {
    usage += ' ';
    usage += spec.optional ? "[" + std::string(spec.name) + "]" : spec.name;
  }
  return usage;
}

std::vector<std::string> HelpLines(const std::vector<CommandRow>& rows, Role role) {
  std::vector<std::string> lines;
  for (const CommandRow& row : rows) {
    if (role < row.role) continue;
    std::string usage = Usage(row);
    for (const auto& alias : row.aliases) usage += " | " + alias;
    usage.resize(std::max<std::size_t>(usage.size() + 2, 48), ' ');
    lines.push_back(usage + row.help);
  }
  return lines;
}

std::string CommandSummary(const std::vector<CommandRow>& rows, Role role) {
  std::string summary = "commands:";
  const char* gap = " ";
  for (const CommandRow& row : rows) {
    if (role < row.role) continue;
    summary += gap + Usage(row);
    gap = " | ";
  }
  return summary;
}

std::variant<Args, std::string> ParseArgs(const CommandRow& row, std::string_view text) {
  Args args;
  const std::string usage = Usage(row);
  for (std::size_t i = 0; i < row.args.size(); ++i) {
    const ArgSpec& spec = row.args[i];
    text = TrimLeft(text);
    if (text.empty()) {
      if (!spec.optional) return row.name + " needs " + Wanted(spec) + ": " + usage + ".";
      args.emplace_back(std::monostate{});
      continue;
    }
    if (spec.type == ArgType::kText) {
      args.emplace_back(std::string(TrimRight(text)));
      text = {};
      continue;
    }
    std::string_view rest = text;
    const std::string_view word = TakeArgWord(rest, spec);
    if (auto value = ReadWord(spec, word)) {
      args.push_back(std::move(*value));
      text = rest;
      continue;
    }
    const bool text_follows = i + 1 < row.args.size() && row.args.back().type == ArgType::kText;
    if (spec.optional && text_follows && !MeantAs(spec, word)) {
      args.emplace_back(std::monostate{});  // the word starts the text
      continue;
    }
    if ((spec.type == ArgType::kTarget || spec.type == ArgType::kRange) && LooksLikeAddress(word)) {
      return "'" + std::string(word) + "' cannot be read as an IPv4 address or range (" +
             "ADDRESS[/BITS], BITS 0 to 32, host bits zero).";
    }
    return row.name + " needs " + Wanted(spec) + ", not '" + std::string(word) + "'.";
  }
  text = TrimLeft(text);
  if (!text.empty()) {
    return "'" + std::string(TrimRight(text)) + "' is more than " + row.name + " takes: " + usage +
           ".";
  }
  return args;
}

CommandEngine::CommandEngine(RelayApp& app, std::vector<CommandRow> rows)
    : app_(app), rows_(std::make_shared<const std::vector<CommandRow>>(std::move(rows))) {}

const CommandRow* CommandEngine::Find(std::string_view name) const {
  for (const CommandRow& row : *rows_) {
    if (row.name == name ||
        std::find(row.aliases.begin(), row.aliases.end(), name) != row.aliases.end()) {
      return &row;
    }
  }
  return nullptr;
}

void CommandEngine::Log(const Caller& caller, std::string_view line, bool on_relay) const {
  std::string row = (caller.source.empty() ? std::string("unknown") : caller.source) + ": ";
  row += line;
  if (on_relay) {
    app_.Report(std::move(row));
  } else {
    app_.Post([&app = app_, row = std::move(row)]() mutable { app.Report(std::move(row)); });
  }
}

void CommandEngine::Run(const Caller& caller, std::string_view line, Reply reply) const {
  RunLine(caller, line, std::move(reply), false);
}

void CommandEngine::RunLineOnRelay(const Caller& caller, std::string_view line, Reply reply) const {
  RunLine(caller, line, std::move(reply), true);
}

void CommandEngine::RunLine(const Caller& caller, std::string_view line, Reply reply,
                            bool on_relay) const {
  std::string_view rest = line;
  const std::string_view name = TakeWord(rest);
  if (name.empty()) return;
  const CommandRow* row = Find(name);
  // A secret row's argument, and whatever follows a word that is no command
  // (a mistyped "login PASSWORD"), never reach the log.
  Log(caller, row == nullptr || row->secret ? name : TrimRight(TrimLeft(line)), on_relay);
  reply = Escaping(std::move(reply));
  if (row == nullptr || caller.role < row->role) {
    reply(Refused("Unknown command '" + std::string(name) + "'. " +
                  CommandSummary(*rows_, caller.role)));
    return;
  }
  auto parsed = ParseArgs(*row, rest);
  if (auto* why = std::get_if<std::string>(&parsed)) {
    reply(Refused(std::move(*why)));
    return;
  }
  Dispatch(caller, *row, std::move(std::get<Args>(parsed)), std::move(reply), on_relay);
}

void CommandEngine::RunOnRelay(const Caller& caller, std::string_view name, Args args,
                               Reply reply) const {
  // The line as it would have been typed.
  std::string line(name);
  for (const ArgValue& value : args) {
    if (const auto* n = std::get_if<long long>(&value)) line += " " + std::to_string(*n);
    if (const auto* ref = std::get_if<PlayerRef>(&value)) line += " " + PlayerText(*ref);
    if (const auto* range = std::get_if<AddressRange>(&value)) line += " " + range->Text();
    if (const auto* text = std::get_if<std::string>(&value)) line += " " + *text;
  }
  const CommandRow* row = Find(name);
  Log(caller, row != nullptr && row->secret ? std::string(name) : line, true);
  reply = Escaping(std::move(reply));
  if (row == nullptr) {
    reply(Refused("Unknown command '" + std::string(name) + "'."));
    return;
  }
  // Values from a front end fit the row as parsed ones do; what is left
  // out at the end is left out.
  args.resize(std::max(args.size(), row->args.size()));
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i >= row->args.size() || !Fits(row->args[i], args[i])) {
      reply(Refused(row->name + " cannot take argument " + std::to_string(i + 1) + ": " +
                    Usage(*row) + "."));
      return;
    }
  }
  Dispatch(caller, *row, std::move(args), std::move(reply), true);
}

void CommandEngine::Dispatch(const Caller& caller, const CommandRow& row, Args args, Reply reply,
                             bool on_relay) const {
  if (caller.role < row.role) {
    reply(Refused(row.name + " is for " + RoleName(row.role) + " only."));
    return;
  }
  if (const auto action = ModerationActionOf(row.name); action && row.runs_on == RunsOn::kRelay) {
    // Counted where the engine's row of it is written, once it is done
    // (relay rows answer on the relay's thread, where the counts live).
    reply = [reply = std::move(reply), &app = app_, action = *action,
             surface = ModerationSurfaceOf(caller.source)](Answer answer) {
      if (answer.outcome == Outcome::kDone) app.moderation().Count(action, surface);
      reply(std::move(answer));
    };
  }
  switch (row.runs_on) {
    case RunsOn::kHost:
      if (caller.controls == nullptr) {
        reply(Refused(row.name + " is not available here."));
        return;
      }
      [[fallthrough]];
    case RunsOn::kCaller:
      row.action(CommandContext{app_, caller, *rows_}, args, reply);
      return;
    case RunsOn::kRelay:
      break;
  }
  if (on_relay) {
    row.action(CommandContext{app_, caller, *rows_}, args, reply);
    return;
  }
  // The row lives as long as the shared rows; the caller is copied without
  // its controls, which relay rows never use.
  app_.Post([&app = app_, rows = rows_, &row, role = caller.role, source = caller.source,
             slot = caller.slot, roles = caller.roles, args = std::move(args),
             reply = std::move(reply)] {
    const Caller relay_caller{role, nullptr, source, slot, roles};
    row.action(CommandContext{app, relay_caller, *rows}, args, reply);
  });
}

}  // namespace quorvane
