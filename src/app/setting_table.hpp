#pragma once
// The settings table: every setting of the programs is one row here, naming
// its settings-file section and key, its console flag, its kind and range,
// its unit, its help text, when it takes effect and whether --help shows it.
// The default is whatever the field it binds to holds in a default-made
// SettingValues, so the structs' initialisers are the one place a default
// is written. The settings-file readers (ReadLimits, ReadStatusSettings),
// the console's flag parser and its --help read this table; a test compares
// the docs that list keys, flags and defaults with it.
//
// Thread rule: the table is immutable (any thread); the functions that take
// a SettingValues& change only that object (one thread at a time per object).

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/access.hpp"
#include "app/chat_settings.hpp"
#include "app/port_mapping/mapping_settings.hpp"
#include "app/rcon_settings.hpp"

#include "app/chat_budget.hpp"
#include "app/player_messages.hpp"
#include "app/rcon_settings.hpp"
#include "app/relay_app.hpp"
#include "app/status_settings.hpp"
#include "server/server_limits.hpp"

namespace quorvane {

// The port and the user count the console uses when neither a flag nor the
// settings file gives one.
inline constexpr const char kDefaultPort[] = "1500";
inline constexpr const char kDefaultUsers[] = "16";
// The most players at once: slots travel in one byte, and 255 is the full
// marker. The users setting and the users command take 1 to this.
inline constexpr int kMaxPlayers = 254;

// Everything a row can set: the values one run of a program uses.
struct SettingValues {
  ServerLimits limits;
  StatusSettings status;
  RconSettings rcon;
  MessageSettings messages;
  ChatSettings chat;
  ChatLimitSettings chat_limit;
  AccessSettings access;
  portmap::MappingSettings mapping;
  // How often the ban file is checked for changes made on disk.
  std::chrono::milliseconds ban_check_period = RelayApp::kDefaultBanCheckPeriod;
  // The console's own choices; nothing: not given (the settings file's
  // [Settings] values, else kDefaultPort and kDefaultUsers).
  std::optional<std::string> port;
  std::optional<std::string> users;
  std::optional<std::string> settings_file;  // nothing: DefaultSettingsPath()
  std::string ban_file;                      // empty: beside the settings file
  std::string mute_file;                     // empty: beside the ban file
  std::optional<std::string> log_file;       // nothing: the file's [Log] FILE
};

enum class SettingKind {
  kNumber,    // a decimal integer in [min, max]
  kAddress,   // an IPv4 address (ParseIPv4), kept as "a.b.c.d"
  kRanges,    // IPv4 addresses or networks separated by commas (ParseAddressRanges); may be empty
  kText,      // any text (a file name: not empty)
  kPrefix,    // a command prefix: not empty, not starting with '/' (PrefixRefusal)
  kReserved,  // reserved names and who may use them (ParseReservedNames); may be empty
};

enum class SettingApplies {
  kServerStart,   // at the next start of the server (the Start button)
  kProgramStart,  // when the program starts
};

struct SettingRow {
  const char* section;  // settings-file section; nullptr: a flag only
  const char* key;      // its key there
  const char* flag;     // console flag ("--max-lag"); nullptr: the file only
  // The flag's value in --help ("SECONDS"); nullptr: the flag takes no
  // value and sets SwitchValue (the number that is not the default).
  const char* value_name;
  SettingKind kind;
  long long min;  // kNumber: the range; kText: 1 when it must not be empty
  long long max;
  const char* unit;  // of a number ("seconds"); "" when it has none
  const char* help;  // one line for --help and the docs
  SettingApplies applies;
  bool hidden;  // left out of --help and the docs: a timing tests shorten
  // The value in force, as the file or flag would write it.
  std::string (*get)(const SettingValues&);
  // Sets the value from text already checked against the row (a number in
  // range, an address as "a.b.c.d").
  void (*set)(SettingValues&, const std::string&);
};

// Every row, in --help order. Any thread.
std::span<const SettingRow> SettingTable();
// The row with that flag, or null. Any thread.
const SettingRow* FindSettingFlag(const std::string& flag);
// The row's default, as the file or flag would write it. Any thread.
std::string SettingDefault(const SettingRow& row);
// What a flag without a value sets: the row's least value, or its greatest
// when the least is the default ("--no-status" sets 0, "--map-port" 1).
// Any thread.
std::string SwitchValue(const SettingRow& row);

// The value of a row read from text: "" and a value when it can be read
// (an address as "a.b.c.d"), else the reason it cannot ("is not a number
// from 1 to 3600", "is not an IPv4 address", "is empty"). Pure.
struct SettingParse {
  std::string value;
  std::string why_not;  // "": read
};
SettingParse ParseSetting(const SettingRow& row, const std::string& text);

// Applies the keys of the settings file's `section` to `values`, through
// SectionReader: a missing or empty key keeps the value without a word; a
// value that cannot be read is one line in `notes`. An address that cannot
// be read is kept as written so that the start refuses. For [Limits] and
// [Status]; the window reads [Settings] and [Log] itself and keeps their
// values as typed. One thread.
void ReadSettingsSection(const std::string& settings_path, const char* section,
                         std::vector<std::string>& notes, SettingValues& values);

// The console's --help for the rows that are not hidden: one line per flag
// with its value, help, unit, default and settings-file key. Any thread.
std::string SettingsHelp();
// A row's help with its unit, default and settings-file key: "players at
// once (default 16; [Settings] MAXUSERS)". Any thread.
std::string SettingHelpText(const SettingRow& row);
// One --help entry: head ("  --users N") and then words wrapped in the help
// column. Any thread.
std::string HelpEntry(std::string head, const std::string& words);

}  // namespace quorvane
