#pragma once
// Where the status page listens and whether it needs a password, read from
// the optional "Status" section of the settings file. The window program
// has no other place for these; the console reads them too and lets its
// flags override them. The keys, their ranges, defaults and help are rows
// of the settings table (setting_table.hpp). Only keys that are present and
// valid change a value; a value that cannot be read is one note (see
// SectionReader), and an ADDRESS that is not an IPv4 address is kept as
// written so that the page refuses to start. The section is never written.
//
// Any thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvane {

inline constexpr const char kStatusSection[] = "Status";

struct StatusSettings {
  bool enabled = true;
  std::string address = "127.0.0.1";
  std::uint16_t port = 1501;
  std::string password_hash;  // empty: no password
  bool chat = true;           // the server keeps what players say for the page
  // The time between two samples of the page's figures (not a key: tests
  // shorten it).
  std::chrono::milliseconds sample_period{1000};
};

// `settings` with the keys of the file's Status section applied; a line
// for each value that could not be read is appended to notes.
StatusSettings ReadStatusSettings(const std::string& settings_path, std::vector<std::string>& notes,
                                  StatusSettings settings = {});

}  // namespace quorvane
