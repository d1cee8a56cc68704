#pragma once
// The console's command line, read over the settings table: every flag
// that sets a value is a row there (its range, its kind, its help), so the
// parser and --help hold no list of their own. Pure; any thread.

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/setting_table.hpp"

namespace quorvane {

// What the command line asks the program to do.
enum class ConsoleAction {
  kRun,           // start the server with the flags' values
  kHelp,          // --help, -h: print UsageText()
  kVersion,       // --version
  kHashPassword,  // --hash-password: read a password, print its settings line
  kRefuse,        // a flag that cannot be read: print `error`, exit 2
};

class ConsoleOptions {
 public:
  // Reads args (without the program's name) in order; the first flag that
  // asks for an action other than kRun, or cannot be read, decides.
  static ConsoleOptions Parse(std::span<const std::string> args);

  // What to do.
  ConsoleAction action() const { return action_; }
  // kRefuse: what is wrong ("--max-lag must be a number from 1 to 3600, not
  // 'x'"), unescaped.
  const std::string& error() const { return error_; }
  // Sets the flags' values in `values`, in the order they were given (the
  // last of a repeated flag wins); call after the settings file was read.
  void ApplyTo(SettingValues& values) const;

 private:
  ConsoleAction action_ = ConsoleAction::kRun;
  std::string error_;
  std::vector<std::pair<const SettingRow*, std::string>> given_;  // checked values
};

// A flag that asks for an action instead of setting a value.
struct ActionFlag {
  std::vector<const char*> spellings;  // "--help", "-h"
  const char* help;                    // one line for --help and the man page
};
// --hash-password, --version, --help, in --help order.
std::span<const ActionFlag> ActionFlags();

// The whole --help text: usage, what the program does, every flag that is
// not hidden (from the settings table) and the action flags.
std::string UsageText();

}  // namespace quorvane
