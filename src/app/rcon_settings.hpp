#pragma once
// Where the remote console listens and the hash of its password, read from
// the optional "Rcon" section of the settings file (the console's flags
// override ADDRESS and PORT). The keys, their ranges, defaults and help are
// rows of the settings table (setting_table.hpp). The remote console runs
// only when a password hash is set. The section is never written.
//
// Any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace quorvane {

inline constexpr const char kRconSection[] = "Rcon";

struct RconSettings {
  std::string address = "127.0.0.1";
  std::uint16_t port = 1502;
  std::string password_hash;  // empty: the remote console is off
};

// `settings` with the keys of the file's Rcon section applied; a line for
// each value that could not be read is appended to notes.
RconSettings ReadRconSettings(const std::string& settings_path, std::vector<std::string>& notes,
                              RconSettings settings = {});

}  // namespace quorvane
