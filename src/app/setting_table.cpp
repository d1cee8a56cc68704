/*
 * Keeps one table of every setting the program knows, and answers all setting questions by walking
 * it. Each row joins a settings-file section and key, a command-line flag, a kind, a range, a
 * unit, help text, when the setting takes effect and whether help hides it. Each row also has a
 * getter and a setter over SettingValues. FindSettingFlag looks a flag up and ParseSetting checks
 * and normalises flag text by the row's kind. ReadSettingsSection reads one file section into
 * SettingValues. SettingHelpText, HelpEntry and SettingsHelp render the usage text in table order.
 * No row stores a default: the default is what its getter reads from a fresh SettingValues.
 */
#include "app/setting_table.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "app/limits.hpp"
#include "app/log_file.hpp"
#include "app/numbers.hpp"
#include "app/reserved_names.hpp"
#include "app/section_reader.hpp"
#include "app/settings.hpp"
#include "server/ban_list.hpp"
#include "server/ipv4_text.hpp"
#include "server/server.hpp"

namespace quorvane {
namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Kind = SettingKind;
using Applies = SettingApplies;

// Prints the tick count in the duration's own unit, so a getter casts first when the stored unit
// differs. For example, a max_lag held as 90000 ms is cast to seconds and prints "90".
template <class Duration>
std::string Count(Duration d) {
  return std::to_string(d.count());
}

// Ranges as the flag and the file write them: "a.b.c.d/n,a.b.c.d".
std::string RangesText(const std::vector<AddressRange>& ranges) {
  // The first range gets no leading comma, so two ranges print as "A/8,B" and an empty list prints
  // as "".
  std::string text;
  for (const AddressRange& r : ranges) text += (text.empty() ? "" : ",") + r.Text();
  return text;
}

// Number setters pass their text through here. std::stoll throws std::invalid_argument or
// std::out_of_range on text it cannot read, so the setters depend on receiving integer text.
// ParseSetting and ReadSettingsSection both supply it, through std::to_string.
long long Number(const std::string& text) {
  return std::stoll(text);
}

// Long enough for a password hash with its parameters and salt, and for a
// list of reserved names.
constexpr std::size_t kReadChars = 2048;

// One hour in milliseconds (3600 × 1000 = 3 600 000), the upper bound of most test-only timing
// rows.
constexpr long long kMaxMillis = 3600 * 1000;

// Each row gives, in order: section, key, flag, value name, kind, min, max, unit, help, when it
// applies, hidden, get and set. A null section makes a row flag-only, and a null flag makes it
// file-only. A null value name makes the flag a switch that takes no value. For kText, a min above
// 0 means the text must not be empty. Setters of 0/1 rows treat only the exact text "1" as true.
const std::array kRows = {
    SettingRow{kSettingsSection, kPortKey, "--port", "N", Kind::kNumber, 0, 65535, "",
               "TCP port the server listens on; 0: the system chooses one", Applies::kServerStart,
               false, [](const SettingValues& v) { return v.port.value_or(kDefaultPort); },
               [](SettingValues& v, const std::string& t) { v.port = t; }},
    SettingRow{kSettingsSection, kUsersKey, "--users", "N", Kind::kNumber, 1, kMaxPlayers, "",
               "players at once", Applies::kServerStart, false,
               [](const SettingValues& v) { return v.users.value_or(kDefaultUsers); },
               [](SettingValues& v, const std::string& t) { v.users = t; }},
    SettingRow{nullptr, nullptr, "--settings", "FILE", Kind::kText, 0, 0, "",
               "the settings file; without it Tarvel-Server.ini beside the program",
               Applies::kProgramStart, false,
               [](const SettingValues& v) { return v.settings_file.value_or(""); },
               [](SettingValues& v, const std::string& t) { v.settings_file = t; }},
    SettingRow{nullptr, nullptr, "--ban-file", "FILE", Kind::kText, 1, 0, "",
               "the ban list; without it quorvane-bans.txt beside the settings file",
               Applies::kProgramStart, false, [](const SettingValues& v) { return v.ban_file; },
               [](SettingValues& v, const std::string& t) { v.ban_file = t; }},
    SettingRow{nullptr, nullptr, "--mute-file", "FILE", Kind::kText, 1, 0, "",
               "the mute list; without it quorvane-mutes.txt beside the ban list",
               Applies::kProgramStart, false, [](const SettingValues& v) { return v.mute_file; },
               [](SettingValues& v, const std::string& t) { v.mute_file = t; }},
    SettingRow{kLogSection, kLogFileKey, "--log-file", "FILE", Kind::kText, 0, 0, "",
               "also append the event log to FILE; SIGHUP or the command reopen reopens it",
               Applies::kProgramStart, false,
               [](const SettingValues& v) { return v.log_file.value_or(""); },
               [](SettingValues& v, const std::string& t) { v.log_file = t; }},
    SettingRow{kLimitsSection, "BIND", "--bind", "ADDRESS", Kind::kAddress, 0, 0, "",
               "local IPv4 address to listen on", Applies::kServerStart, false,
               [](const SettingValues& v) { return v.limits.bind_address; },
               [](SettingValues& v, const std::string& t) { v.limits.bind_address = t; }},
    SettingRow{
        kNetworkSection, "PROXY_FROM", "--proxy-from", "CIDR[,CIDR...]", Kind::kRanges, 0, 0, "",
        "tunnels or load balancers whose connections must begin with a PROXY header (v1 or "
        "v2) naming the player's real address; a header from any other address is refused",
        Applies::kServerStart, false, [](const SettingValues& v) { return v.limits.proxy_from; },
        [](SettingValues& v, const std::string& t) { v.limits.proxy_from = t; }},
    SettingRow{kLimitsSection, "OUTPUT_LIMIT", "--output-limit", "BYTES", Kind::kNumber, 1024,
               1LL << 32, "bytes",
               "unsent bytes one player may have waiting (memory); past it the player is dropped",
               Applies::kServerStart, false,
               [](const SettingValues& v) { return std::to_string(v.limits.output_limit); },
               [](SettingValues& v, const std::string& t) {
                 // The row's range reaches 1 << 32 bytes, so the converted value goes into a
                 // size_t.
                 v.limits.output_limit = static_cast<std::size_t>(Number(t));
               }},
    SettingRow{
        kLimitsSection, "MAX_LAG", "--max-lag", "SECONDS", Kind::kNumber, 1, 3600, "seconds",
        "how long a player's oldest unsent byte may wait; past it the player is dropped",
        Applies::kServerStart, false,
        [](const SettingValues& v) { return Count(duration_cast<seconds>(v.limits.max_lag)); },
        [](SettingValues& v, const std::string& t) { v.limits.max_lag = seconds(Number(t)); }},
    SettingRow{kLimitsSection, "MAX_MESSAGE_RATE", "--max-message-rate", "N", Kind::kNumber, 0,
               1000000, "messages a second",
               "what a player may send, bursts of twice that; beyond it the player is read more "
               "slowly; 0: no limit",
               Applies::kServerStart, false,
               [](const SettingValues& v) {
                 // The rate is held as a double but written as a whole number. The getter
                 // truncates it, so the file and the help never show a fraction.
                 return std::to_string(static_cast<long long>(v.limits.max_message_rate));
               },
               [](SettingValues& v, const std::string& t) {
                 // The integer text becomes a double. A fractional rate can only come from code
                 // that sets the field directly, not from the file or the flag.
                 v.limits.max_message_rate = static_cast<double>(Number(t));
               }},
    SettingRow{kLimitsSection, "REGISTER_TIMEOUT", "--register-timeout", "SECONDS", Kind::kNumber,
               1, 3600, "seconds", "for the whole registration exchange", Applies::kServerStart,
               false,
               [](const SettingValues& v) {
                 // The deadline is shown in whole seconds, and any sub-second part is cut off by
                 // duration_cast.
                 return Count(duration_cast<seconds>(v.limits.registration_deadline));
               },
               [](SettingValues& v, const std::string& t) {
                 v.limits.registration_deadline = seconds(Number(t));
               }},
    SettingRow{kLimitsSection, "MAX_REGISTERING", "--max-registering", "N", Kind::kNumber, 1,
               100000, "", "registration exchanges at once; beyond it newcomers wait",
               Applies::kServerStart, false,
               [](const SettingValues& v) { return std::to_string(v.limits.max_registering); },
               [](SettingValues& v, const std::string& t) {
                 // The value is already range-checked to 1..100000 by the row's bounds before it
                 // reaches this cast.
                 v.limits.max_registering = static_cast<std::size_t>(Number(t));
               }},
    SettingRow{
        kLimitsSection, "MAX_REGISTERING_PER_ADDRESS", "--max-registering-per-address", "N",
        Kind::kNumber, 1, 100000, "",
        "registration exchanges at once from one address; more are closed at once",
        Applies::kServerStart, false,
        [](const SettingValues& v) { return std::to_string(v.limits.max_registering_per_address); },
        [](SettingValues& v, const std::string& t) {
          v.limits.max_registering_per_address = static_cast<std::size_t>(Number(t));
        }},
    SettingRow{kLimitsSection, "FLUSH_INTERVAL", "--flush-interval", "MICROSECONDS", Kind::kNumber,
               0, 100000, "microseconds", "the upper bound of write pacing; 0: never paced",
               Applies::kServerStart, false,
               [](const SettingValues& v) { return Count(v.limits.flush_interval); },
               [](SettingValues& v, const std::string& t) {
                 // The stored unit is microseconds, the same unit the row shows, so the getter
                 // needs no cast.
                 v.limits.flush_interval = microseconds(Number(t));
               }},
    SettingRow{kStatusSection, "ENABLED", "--no-status", nullptr, Kind::kNumber, 0, 1, "",
               "0: no status page", Applies::kProgramStart, false,
               [](const SettingValues& v) { return std::string(v.status.enabled ? "1" : "0"); },
               [](SettingValues& v, const std::string& t) { v.status.enabled = t == "1"; }},
    SettingRow{kStatusSection, "ADDRESS", "--status-address", "ADDRESS", Kind::kAddress, 0, 0, "",
               "local IPv4 address the status page listens on", Applies::kProgramStart, false,
               [](const SettingValues& v) { return v.status.address; },
               [](SettingValues& v, const std::string& t) { v.status.address = t; }},
    SettingRow{kStatusSection, "PORT", "--status-port", "N", Kind::kNumber, 0, 65535, "",
               "the status page's TCP port; 0: the system chooses one", Applies::kProgramStart,
               false, [](const SettingValues& v) { return std::to_string(v.status.port); },
               [](SettingValues& v, const std::string& t) {
                 // The row's range 0..65535 fits std::uint16_t, so the cast keeps every value that
                 // passed the range check.
                 v.status.port = static_cast<std::uint16_t>(Number(t));
               }},
    SettingRow{kStatusSection, "PASSWORD_HASH", nullptr, nullptr, Kind::kText, 0, 0, "",
               "from --hash-password; when set, every request needs HTTP Basic authentication",
               Applies::kProgramStart, false,
               [](const SettingValues& v) { return v.status.password_hash; },
               [](SettingValues& v, const std::string& t) { v.status.password_hash = t; }},
    SettingRow{kStatusSection, "CHAT", nullptr, nullptr, Kind::kNumber, 0, 1, "",
               "0: the server does not keep what players say for the page's chat panel",
               Applies::kProgramStart, false,
               [](const SettingValues& v) { return std::string(v.status.chat ? "1" : "0"); },
               [](SettingValues& v, const std::string& t) { v.status.chat = t == "1"; }},
    SettingRow{kRconSection, "ADDRESS", "--rcon-address", "ADDRESS", Kind::kAddress, 0, 0, "",
               "local IPv4 address the remote console listens on", Applies::kProgramStart, false,
               [](const SettingValues& v) { return v.rcon.address; },
               [](SettingValues& v, const std::string& t) { v.rcon.address = t; }},
    SettingRow{kRconSection, "PORT", "--rcon-port", "N", Kind::kNumber, 0, 65535, "",
               "the remote console's TCP port; 0: the system chooses one", Applies::kProgramStart,
               false, [](const SettingValues& v) { return std::to_string(v.rcon.port); },
               [](SettingValues& v, const std::string& t) {
                 // The same range and cast as the status page's port row.
                 v.rcon.port = static_cast<std::uint16_t>(Number(t));
               }},
    SettingRow{kRconSection, "PASSWORD_HASH", nullptr, nullptr, Kind::kText, 0, 0, "",
               "from --hash-password; the remote console runs only when it is set",
               Applies::kProgramStart, false,
               [](const SettingValues& v) { return v.rcon.password_hash; },
               [](SettingValues& v, const std::string& t) { v.rcon.password_hash = t; }},
    SettingRow{kMessagesSection, "WELCOME", nullptr, nullptr, Kind::kText, 0, 0, "",
               "sent to each player after registering; {name}, {slot}, {players} and {max} are "
               "filled in",
               Applies::kProgramStart, false,
               [](const SettingValues& v) { return v.messages.welcome; },
               [](SettingValues& v, const std::string& t) { v.messages.welcome = t; }},
    SettingRow{kMessagesSection, "ANNOUNCE", nullptr, nullptr, Kind::kText, 0, 0, "",
               "announcements, separated by |, sent in turn while anyone plays",
               Applies::kProgramStart, false,
               [](const SettingValues& v) { return v.messages.announce; },
               [](SettingValues& v, const std::string& t) { v.messages.announce = t; }},
    SettingRow{kMessagesSection, "ANNOUNCE_MINUTES", nullptr, nullptr, Kind::kNumber, 0, 10080,
               "minutes", "the time between two announcements; 0: none", Applies::kProgramStart,
               false,
               [](const SettingValues& v) { return std::to_string(v.messages.announce_minutes); },
               [](SettingValues& v, const std::string& t) {
                 // At most 10080 minutes, which fits an int.
                 v.messages.announce_minutes = static_cast<int>(Number(t));
               }},
    SettingRow{kChatSection, "COMMANDS", nullptr, nullptr, Kind::kNumber, 0, 1, "",
               "1: a player's text that starts with the prefix is a command to the server, "
               "answered to that player alone and relayed to nobody",
               Applies::kProgramStart, false,
               [](const SettingValues& v) { return std::string(v.chat.commands ? "1" : "0"); },
               [](SettingValues& v, const std::string& t) { v.chat.commands = t == "1"; }},
    SettingRow{nullptr, nullptr, "--chat-commands", nullptr, Kind::kNumber, 1, 1, "",
               "read players' chat commands, as [Chat] COMMANDS=1 does", Applies::kProgramStart,
               false,
               [](const SettingValues& v) { return std::string(v.chat.commands ? "1" : ""); },
               [](SettingValues& v, const std::string& t) { v.chat.commands = t == "1"; }},
    SettingRow{kChatSection, "PREFIX", nullptr, nullptr, Kind::kPrefix, 1, 0, "",
               "what a chat command starts with; never /", Applies::kProgramStart, false,
               [](const SettingValues& v) { return v.chat.prefix; },
               [](SettingValues& v, const std::string& t) { v.chat.prefix = t; }},
    SettingRow{kChatSection, "ADMIN_PASSWORD_HASH", nullptr, nullptr, Kind::kText, 0, 0, "",
               "from --hash-password; the password of !login for admins", Applies::kProgramStart,
               false, [](const SettingValues& v) { return v.chat.admin_password_hash; },
               [](SettingValues& v, const std::string& t) { v.chat.admin_password_hash = t; }},
    SettingRow{kChatSection, "MODERATOR_PASSWORD_HASH", nullptr, nullptr, Kind::kText, 0, 0, "",
               "from --hash-password; the password of !login for moderators",
               Applies::kProgramStart, false,
               [](const SettingValues& v) { return v.chat.moderator_password_hash; },
               [](SettingValues& v, const std::string& t) { v.chat.moderator_password_hash = t; }},
    SettingRow{kChatSection, "LIMIT", nullptr, nullptr, Kind::kNumber, 0, 1, "",
               "1: a chat budget per player, with a warning, a mute, a kick and a ban for "
               "those over it",
               Applies::kProgramStart, false,
               [](const SettingValues& v) { return std::string(v.chat_limit.limit ? "1" : "0"); },
               [](SettingValues& v, const std::string& t) { v.chat_limit.limit = t == "1"; }},
    SettingRow{kChatSection, "MAX_LINES", nullptr, nullptr, Kind::kNumber, 1,
               ChatMeter::kMaxLinesLimit, "lines",
               "text messages a player may send in 10 seconds under the chat budget",
               Applies::kProgramStart, false,
               [](const SettingValues& v) { return std::to_string(v.chat_limit.max_lines); },
               [](SettingValues& v, const std::string& t) {
                 // The row's upper bound comes from ChatMeter::kMaxLinesLimit, so the table and
                 // the meter agree on the ceiling.
                 v.chat_limit.max_lines = static_cast<int>(Number(t));
               }},
    SettingRow{kChatSection, "MUTE_SECONDS", nullptr, nullptr, Kind::kNumber, 1, 86400, "seconds",
               "how long the chat budget's mute lasts", Applies::kProgramStart, false,
               [](const SettingValues& v) { return std::to_string(v.chat_limit.mute_seconds); },
               [](SettingValues& v, const std::string& t) {
                 // Checked against 1..86400 before the cast to int.
                 v.chat_limit.mute_seconds = static_cast<int>(Number(t));
               }},
    SettingRow{nullptr, nullptr, "--allow-file", "FILE", Kind::kText, 1, 0, "",
               "the allow list; without it quorvane-allow.txt beside the settings file",
               Applies::kProgramStart, false,
               [](const SettingValues& v) { return v.access.allow_file; },
               [](SettingValues& v, const std::string& t) { v.access.allow_file = t; }},
    SettingRow{
        kAccessSection, "PRIVATE", nullptr, nullptr, Kind::kNumber, 0, 1, "",
        "1: players from addresses not on the allow list wait in the lobby", Applies::kProgramStart,
        false,
        [](const SettingValues& v) { return std::string(v.access.private_mode ? "1" : "0"); },
        [](SettingValues& v, const std::string& t) { v.access.private_mode = t == "1"; }},
    SettingRow{
        nullptr, nullptr, "--private", nullptr, Kind::kNumber, 1, 1, "",
        "private server: players from addresses not on the allow list wait in the lobby "
        "until they type the join code or the operator admits them ([Access] PRIVATE=1)",
        Applies::kProgramStart, false,
        [](const SettingValues& v) { return std::string(v.access.private_mode ? "1" : "0"); },
        [](SettingValues& v, const std::string& t) { v.access.private_mode = t == "1"; }},
    SettingRow{kAccessSection, "JOIN_CODE", "--join-code", "CODE", Kind::kText, 0, 0, "",
               "the code a waiting player types as !join CODE; without it one is made at the "
               "first private start and saved",
               Applies::kProgramStart, false,
               [](const SettingValues& v) { return v.access.join_code; },
               [](SettingValues& v, const std::string& t) { v.access.join_code = t; }},
    SettingRow{kAccessSection, "REMEMBER_DAYS", nullptr, nullptr, Kind::kNumber, 0, 3650, "days",
               "how long the address of a player that joined with the code stays on the allow "
               "list; 0: not added",
               Applies::kProgramStart, false,
               [](const SettingValues& v) { return std::to_string(v.access.remember_days); },
               [](SettingValues& v, const std::string& t) {
                 // A range of 0..3650 days; 0 means a player's address is not added to the allow
                 // list.
                 v.access.remember_days = static_cast<int>(Number(t));
               }},
    SettingRow{kAccessSection, "LOBBY_SECONDS", nullptr, nullptr, Kind::kNumber, 1, 86400,
               "seconds", "how long a player may wait in the lobby before it is dropped",
               Applies::kProgramStart, false,
               [](const SettingValues& v) { return std::to_string(v.access.lobby_seconds); },
               [](SettingValues& v, const std::string& t) {
                 // The lobby wait is counted in lobby seconds, and the hidden --lobby-second row
                 // sets how long one of those lasts.
                 v.access.lobby_seconds = static_cast<int>(Number(t));
               }},
    SettingRow{kAccessSection, "RESERVED", nullptr, nullptr, Kind::kReserved, 0, 0, "",
               "names only some may play under: NAME@WHO[,WHO...] entries separated by ';', "
               "WHO an address, ADDRESS/BITS, admin or moderator",
               Applies::kProgramStart, false,
               [](const SettingValues& v) { return v.access.reserved; },
               [](SettingValues& v, const std::string& t) { v.access.reserved = t; }},
    SettingRow{portmap::kNetworkSection, "MAP_PORT", "--map-port", nullptr, Kind::kNumber, 0, 1, "",
               "1: ask the router to forward the game port to this machine (PCP, NAT-PMP or UPnP) "
               "while the server runs",
               Applies::kServerStart, false,
               [](const SettingValues& v) { return std::string(v.mapping.enabled ? "1" : "0"); },
               [](SettingValues& v, const std::string& t) { v.mapping.enabled = t == "1"; }},
    SettingRow{portmap::kNetworkSection, "MAP_LEASE", nullptr, nullptr, Kind::kNumber, 2, 86400,
               "seconds", "how long the router keeps the forwarding unless it is renewed (at half)",
               Applies::kServerStart, false,
               [](const SettingValues& v) { return std::to_string(v.mapping.lease_seconds); },
               [](SettingValues& v, const std::string& t) {
                 // A lease of 2..86400 seconds goes into a std::uint32_t. The help says the
                 // forwarding is renewed at half the lease, and a lease of 2 gives a renewal at 1
                 // second.
                 v.mapping.lease_seconds = static_cast<std::uint32_t>(Number(t));
               }},
    // Timings that tests shorten; an operator has no use for them.
    SettingRow{nullptr, nullptr, "--map-gateway", "ADDRESS", Kind::kAddress, 0, 0, "",
               "the router to ask instead of the default route's gateway", Applies::kServerStart,
               true, [](const SettingValues& v) { return v.mapping.gateway; },
               [](SettingValues& v, const std::string& t) { v.mapping.gateway = t; }},
    SettingRow{nullptr, nullptr, "--map-wait", "MILLISECONDS", Kind::kNumber, 1, 60000,
               "milliseconds", "the first wait for a router's answer", Applies::kServerStart, true,
               [](const SettingValues& v) { return Count(v.mapping.answer_wait); },
               [](SettingValues& v, const std::string& t) {
                 // The hidden rows from here on have the hidden flag set, so SettingsHelp leaves
                 // them out. They have no section, so they exist only as flags.
                 v.mapping.answer_wait = milliseconds(Number(t));
               }},
    SettingRow{nullptr, nullptr, "--map-retry", "MILLISECONDS", Kind::kNumber, 1, kMaxMillis,
               "milliseconds", "the first wait before asking a router again", Applies::kServerStart,
               true, [](const SettingValues& v) { return Count(v.mapping.retry_wait); },
               [](SettingValues& v, const std::string& t) {
                 // The upper bound is kMaxMillis, one hour.
                 v.mapping.retry_wait = milliseconds(Number(t));
               }},
    SettingRow{nullptr, nullptr, "--stall-time", "MILLISECONDS", Kind::kNumber, 1, kMaxMillis,
               "milliseconds", "how long a registration may complete no step before it gives way",
               Applies::kServerStart, true,
               [](const SettingValues& v) { return Count(v.limits.stall_time); },
               [](SettingValues& v, const std::string& t) {
                 // Stored as std::chrono::milliseconds, so the getter prints the count without a
                 // cast.
                 v.limits.stall_time = milliseconds(Number(t));
               }},
    // A knob the benchmark turns to draw latency against CPU.
    SettingRow{nullptr, nullptr, "--pacing-share", "PERCENT", Kind::kNumber, 1, 100, "percent",
               "busy share of the I/O thread that write pacing holds it to", Applies::kServerStart,
               true,
               [](const SettingValues& v) { return std::to_string(v.limits.pacing_share_percent); },
               [](SettingValues& v, const std::string& t) {
                 // The range 1..100 keeps the share a true percentage; 0 is refused.
                 v.limits.pacing_share_percent = static_cast<int>(Number(t));
               }},
    SettingRow{nullptr, nullptr, "--proxy-header-time", "MILLISECONDS", Kind::kNumber, 1,
               kMaxMillis, "milliseconds",
               "how long a connection through a trusted tunnel has to send its PROXY header",
               Applies::kServerStart, true,
               [](const SettingValues& v) { return Count(v.limits.proxy_header_deadline); },
               [](SettingValues& v, const std::string& t) {
                 // The time a tunnelled connection has to send its PROXY header, checked to
                 // 1..kMaxMillis.
                 v.limits.proxy_header_deadline = milliseconds(Number(t));
               }},
    SettingRow{nullptr, nullptr, "--shutdown-grace", "MILLISECONDS", Kind::kNumber, 0, kMaxMillis,
               "milliseconds",
               "how long connections get to drain and close after the shutdown notice",
               Applies::kServerStart, true,
               [](const SettingValues& v) { return Count(v.limits.shutdown_grace); },
               [](SettingValues& v, const std::string& t) {
                 // The only hidden timing row whose minimum is 0, so a grace of nothing can be
                 // asked for.
                 v.limits.shutdown_grace = milliseconds(Number(t));
               }},
    SettingRow{nullptr, nullptr, "--ban-check-period", "MILLISECONDS", Kind::kNumber, 1, kMaxMillis,
               "milliseconds", "how often the ban file is checked for changes",
               Applies::kProgramStart, true,
               [](const SettingValues& v) { return Count(v.ban_check_period); },
               [](SettingValues& v, const std::string& t) {
                 // A program-start setting, unlike the server-start timings above it.
                 v.ban_check_period = milliseconds(Number(t));
               }},
    SettingRow{nullptr, nullptr, "--status-sample-period", "MILLISECONDS", Kind::kNumber, 1,
               kMaxMillis, "milliseconds", "how often the status page's figures are sampled",
               Applies::kProgramStart, true,
               [](const SettingValues& v) { return Count(v.status.sample_period); },
               [](SettingValues& v, const std::string& t) {
                 // Checked to 1..kMaxMillis milliseconds and stored unchanged.
                 v.status.sample_period = milliseconds(Number(t));
               }},
    SettingRow{nullptr, nullptr, "--lobby-second", "MILLISECONDS", Kind::kNumber, 1, kMaxMillis,
               "milliseconds", "how long a second of the lobby time lasts", Applies::kProgramStart,
               true, [](const SettingValues& v) { return Count(v.access.lobby_second); },
               [](SettingValues& v, const std::string& t) {
                 // Scales the lobby clock: with 10 here, a LOBBY_SECONDS of 60 lasts 600 ms.
                 v.access.lobby_second = milliseconds(Number(t));
               }},
    SettingRow{nullptr, nullptr, "--announce-minute", "MILLISECONDS", Kind::kNumber, 1, kMaxMillis,
               "milliseconds", "how long a minute between announcements lasts",
               Applies::kProgramStart, true,
               [](const SettingValues& v) { return Count(v.messages.minute); },
               [](SettingValues& v, const std::string& t) {
                 // Scales the announcement clock the same way for ANNOUNCE_MINUTES.
                 v.messages.minute = milliseconds(Number(t));
               }},
};

// Chooses the wording of a note that a bad address or range gives. The remote-console and
// status-page sections name their own part, and every other section names the server. section must
// not be null; ReadSettingsSection only calls this for rows that have one.
std::string Refusal(const char* section) {
  if (std::strcmp(section, kRconSection) == 0) return "the remote console refuses to start with it";
  return std::strcmp(section, kStatusSection) == 0 ? "the status page refuses to start with it"
                                                   : "the server refuses to start with it";
}

}  // namespace

// A view over the static table, valid for the whole program run.
std::span<const SettingRow> SettingTable() {
  return kRows;
}

// A linear search with an exact, case-sensitive comparison. Rows without a flag are skipped, the
// first match wins, and an unknown flag gives nullptr.
const SettingRow* FindSettingFlag(const std::string& flag) {
  for (const SettingRow& row : kRows) {
    if (row.flag && flag == row.flag) return &row;
  }
  return nullptr;
}

// Defaults live in SettingValues' own initialisers and in the getters' value_or fallbacks (the
// port falls back to kDefaultPort). So changing a default means changing those, not the table.
std::string SettingDefault(const SettingRow& row) {
  return row.get(SettingValues{});
}

// The value a valueless flag writes: the end of the row's range that is not the default. For a
// 0..1 row whose default is "1", this gives "0". For --chat-commands, with min and max both 1, it
// gives "1" either way.
std::string SwitchValue(const SettingRow& row) {
  const std::string least = std::to_string(row.min);
  return SettingDefault(row) == least ? std::to_string(row.max) : least;
}

// Returns the normalised text with an empty reason, or an empty value with the reason the text was
// refused. Every case returns, so the fall-through return is reached only for a kind value outside
// the enumerators.
SettingParse ParseSetting(const SettingRow& row, const std::string& text) {
  switch (row.kind) {
    case Kind::kNumber:
      // The number is printed again by std::to_string, so the setter receives canonical integer
      // text that Number can read.
      if (const auto n = ParseInteger(text, row.min, row.max)) return {std::to_string(*n), ""};
      return {"", "must be a number from " + std::to_string(row.min) + " to " +
                      std::to_string(row.max)};
    case Kind::kAddress:
      // The address is printed again by AddressText, so the stored form is the parsed one, not the
      // text as typed.
      if (const auto a = ParseIPv4(text)) return {AddressText(*a), ""};
      return {"", "needs an IPv4 address"};
    case Kind::kRanges:
      // The ranges are joined by RangesText into the same comma form the file uses.
      if (const auto r = ParseAddressRanges(text)) return {RangesText(*r), ""};
      return {"", "needs IPv4 addresses or networks (a.b.c.d/n) separated by commas"};
    case Kind::kText:
      // min doubles as a "must not be empty" mark. Only the ban, mute and allow file flags set it,
      // hence the wording about a file name.
      if (row.min > 0 && text.empty()) return {"", "needs a file name"};
      return {text, ""};
    case Kind::kPrefix:
      // PrefixRefusal returns an empty string for an acceptable prefix; anything else is the
      // reason for refusing it.
      if (std::string why = PrefixRefusal(text); !why.empty()) return {"", why};
      return {text, ""};
    case Kind::kReserved:
      // The names are parsed only to check them; on success the text is kept as written, not
      // rebuilt from the parse.
      if (ReservedParse parsed = ParseReservedNames(text); !parsed.why_not.empty()) {
        return {"", "cannot be read: " + parsed.why_not};
      }
      return {text, ""};
  }
  // Reached only if kind holds a value outside the enumerators handled above.
  return {"", "cannot be read"};
}

// Keys that are missing or refused leave values as they were, so defaults or earlier flags
// survive. Messages for the operator go to notes, in table order.
void ReadSettingsSection(const std::string& settings_path, const char* section,
                         std::vector<std::string>& notes, SettingValues& values) {
  // The reader reads at most kReadChars characters per key, which is enough for password hashes
  // and reserved-name lists.
  const SectionReader read(settings_path, section, notes, kReadChars);
  for (const SettingRow& row : kRows) {
    // Skips flag-only rows, which have a null section, and rows of other sections. strcmp compares
    // the text, not the pointers.
    if (!row.section || std::strcmp(row.section, section) != 0) continue;
    switch (row.kind) {
      case Kind::kNumber:
        // The reader is given the row's range and the current value as text. The value is set only
        // when the reader returns a number, and it is printed back as text for the setter.
        if (auto v = read.Number(row.key, row.min, row.max, row.get(values))) {
          row.set(values, std::to_string(*v));
        }
        break;
      case Kind::kAddress:
        // The refusal wording tells the operator which part will not start with a bad address.
        if (auto v = read.Address(row.key, Refusal(section))) row.set(values, *v);
        break;
      case Kind::kText:
        // An empty or missing key never clears a value, so a file cannot unset a text value given
        // earlier.
        if (std::string v = read.Text(row.key); !v.empty()) row.set(values, v);
        break;
      case Kind::kPrefix:
        // An unacceptable prefix keeps the earlier one. For example, "[Chat] PREFIX=/" adds a note
        // giving the reason and "using" followed by the current prefix.
        if (std::string v = read.Text(row.key); !v.empty()) {
          if (const SettingParse parsed = ParseSetting(row, v); parsed.why_not.empty()) {
            row.set(values, v);
          } else {
            notes.push_back("Settings: [" + std::string(section) + "] " + row.key + "=" + v + " " +
                            parsed.why_not + "; using " + row.get(values) + ".");
          }
        }
        break;
      case Kind::kRanges:
        if (auto v = read.Ranges(row.key, Refusal(section))) row.set(values, *v);
        break;
      case Kind::kReserved:
        // Kept as written when it cannot be read, so that the start refuses
        // rather than run with no name reserved.
        if (std::string v = read.Text(row.key); !v.empty()) {
          // The note says the start will be refused, and the text is still stored on the next
          // line.
          if (const SettingParse parsed = ParseSetting(row, v); !parsed.why_not.empty()) {
            notes.push_back("Settings: [" + std::string(section) + "] " + row.key + " " +
                            parsed.why_not + "; " + Refusal(section) + ".");
          }
          // Stored whether or not it parsed, so the refusal is decided later from this text.
          row.set(values, v);
        }
        break;
    }
  }
}

namespace {

// `words` after `line`, wrapped at kWidth columns; continuation lines start
// at column `indent`.
std::string Wrapped(std::string line, const std::string& words, std::size_t indent) {
  // Lines are filled up to 79 columns; a word is never split, so one longer than the room left
  // runs past it.
  constexpr std::size_t kWidth = 79;
  std::string text;
  std::size_t at = 0;
  // first is true while the line holds only its head or indent. The next word is then added
  // without a space, and no wrap is tried before it.
  bool first = true;
  // Each turn takes the text up to the next space as one word; the final word ends at the end of
  // the string.
  while (at < words.size()) {
    std::size_t end = words.find(' ', at);
    if (end == std::string::npos) end = words.size();
    const std::string word = words.substr(at, end - at);
    // Wraps only when the line already has a word and one space plus this word would pass 79
    // columns. The continuation line starts with indent spaces.
    if (!first && line.size() + 1 + word.size() > kWidth) {
      text += line + "\n";
      line.assign(indent, ' ');
      first = true;
    }
    line += (first ? "" : " ") + word;
    first = false;
    // Steps past the space. After the last word, at ends beyond words.size(), and the loop stops.
    at = end + 1;
  }
  // The unfinished line always ends with a newline. If words is empty, the result is the head
  // alone plus "\n".
  return text + line + "\n";
}

}  // namespace

// Builds the help text followed by a parenthesised list of notes: unit, default, and the file key
// it matches. A row with a unit, a default and a section gives "help (unit; default D; [S] K)".
// With no notes, the help text is returned alone.
std::string SettingHelpText(const SettingRow& row) {
  std::vector<std::string> notes;
  // unit is never null in the table ("" means none), so checking its first character skips empty
  // units.
  if (*row.unit) notes.emplace_back(row.unit);
  // An empty default, as with the file flags, is left out, not shown as "default ".
  if (const std::string def = SettingDefault(row); !def.empty()) notes.push_back("default " + def);
  // Valueless flags show the key with the value they write, "K=" plus SwitchValue. Flags that take
  // a value show the key alone.
  if (row.section) {
    // A flag without a value sets the key to the value that is not the default.
    notes.push_back("[" + std::string(row.section) + "] " + row.key +
                    (row.value_name ? "" : "=" + SwitchValue(row)));
  }
  std::string words = row.help;
  // The first note opens " (" and each later one is joined by "; ".
  for (std::size_t i = 0; i < notes.size(); ++i) words += (i == 0 ? " (" : "; ") + notes[i];
  if (!notes.empty()) words += ")";
  return words;
}

// Pads the head to column 36, or by one space when it is longer. A 33-character head such as "
// --max-registering-per-address N" becomes 36 wide, and its wrapped lines also start at column 36.
std::string HelpEntry(std::string head, const std::string& words) {
  constexpr std::size_t kColumn = 36;
  head.resize(std::max(head.size() + 1, kColumn), ' ');
  return Wrapped(head, words, kColumn);
}

// Lists visible flag rows in table order. Hidden rows and file-only rows (no flag) are left out,
// and a flag that takes a value shows its value name after it.
std::string SettingsHelp() {
  std::string text;
  for (const SettingRow& row : kRows) {
    if (row.hidden || !row.flag) continue;
    std::string head = "  " + std::string(row.flag);
    if (row.value_name) head += " " + std::string(row.value_name);
    text += HelpEntry(head, SettingHelpText(row));
  }
  return text;
}

}  // namespace quorvane
