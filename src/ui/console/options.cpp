/*
 * Reads the console command line into a ConsoleOptions and builds the --help text, both driven by
 * the settings table and the ActionFlags list. Parse walks the arguments once; an action flag or
 * the first unreadable argument ends it through stop, which records the action and message. Value
 * and switch flags are checked and queued with their settings row in given_. ApplyTo later replays
 * that queue onto a SettingValues in argument order. UsageText appends SettingsHelp() and then one
 * HelpEntry per action flag.
 */
#include "ui/console/options.hpp"

namespace quorvane {

ConsoleOptions ConsoleOptions::Parse(std::span<const std::string> args) {
  ConsoleOptions options;
  // stop returns a copy of options, so values queued before the stopping flag are still in the
  // result.
  auto stop = [&options](ConsoleAction action, std::string error = {}) {
    options.action_ = action;
    options.error_ = std::move(error);
    return options;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The spellings of ActionFlags().
    if (arg == "--help" || arg == "-h") return stop(ConsoleAction::kHelp);
    if (arg == "--version") return stop(ConsoleAction::kVersion);
    if (arg == "--hash-password") return stop(ConsoleAction::kHashPassword);
    const SettingRow* row = FindSettingFlag(arg);
    // A bare word that is not a flag also ends up here, since every argument must name a settings
    // row or an action flag.
    if (!row) return stop(ConsoleAction::kRefuse, "unknown option '" + arg + "'");
    if (!row->value_name) {  // a switch: sets the value that is not the default
      options.given_.emplace_back(row, SwitchValue(*row));
      continue;
    }
    // A value flag given as the last argument is refused; for example, "--max-lag" alone gives
    // "--max-lag needs a value".
    if (i + 1 >= args.size()) return stop(ConsoleAction::kRefuse, arg + " needs a value");
    // The value is consumed even if it starts with '-', so "--name --help" uses "--help" as the
    // value.
    const std::string& value = args[++i];
    SettingParse parsed = ParseSetting(*row, value);
    if (!parsed.why_not.empty()) {
      // For text settings the offending value is left out of the message; every other kind appends
      // ", not '<value>'".
      const bool quote = row->kind != SettingKind::kText;
      return stop(ConsoleAction::kRefuse,
                  arg + " " + parsed.why_not + (quote ? ", not '" + value + "'" : ""));
    }
    options.given_.emplace_back(row, std::move(parsed.value));
  }
  return options;
}

void ConsoleOptions::ApplyTo(SettingValues& values) const {
  // Each row's own setter writes its value into values, so ApplyTo needs no knowledge of the
  // settings' kinds.
  for (const auto& [row, value] : given_) row->set(values, value);
}

std::span<const ActionFlag> ActionFlags() {
  // A function-local static is built once on the first call, and the returned span refers to it
  // for the rest of the run.
  static const std::vector<ActionFlag> flags = {
      {{"--hash-password"},
       "ask for a password (without echo on a terminal; else one line of standard input) and "
       "print the PASSWORD_HASH line for [Status] or [Rcon] (its value also serves [Chat] "
       "ADMIN_PASSWORD_HASH and MODERATOR_PASSWORD_HASH)"},
      {{"--version"}, "print the version and exit"},
      {{"--help", "-h"}, "print the options and exit"},
  };
  return flags;
}

std::string UsageText() {
  std::string text =
      "usage: quorvane-server [OPTION]...\n"
      "Starts a relay server at once and prints its event log; exits with status 1\n"
      "when that start fails. Port and users come from the flags, else from the\n"
      "settings file, else the defaults below. A flag wins over the settings\n"
      "file's key named beside it; the file is not written.\n"
      "\n"
      "options:\n" +
      SettingsHelp();
  for (const ActionFlag& flag : ActionFlags()) {
    std::string head = " ";
    for (const char* spelling : flag.spellings)
      head += (head.size() > 1 ? ", " : " ") + std::string(spelling);
    text += HelpEntry(head, flag.help);
  }
  return text;
}

}  // namespace quorvane
