#pragma once
// Limits that protect the server, read from the optional "Limits" section of
// the settings file. The window program has no other place for them; the
// console reads them too and lets its flags override them. The keys, their
// ranges, defaults and help are rows of the settings table
// (setting_table.hpp). Only keys that are present and valid change a value;
// a value that cannot be read is one note (see SectionReader), and a BIND
// that is not an IPv4 address is kept as written so that every start
// refuses (never listening on every address). The section is never written.
//
// Any thread.

#include <string>
#include <vector>

#include "app/port_mapping/mapping_settings.hpp"
#include "server/server.hpp"

namespace quorvane {

inline constexpr const char kLimitsSection[] = "Limits";
using portmap::kNetworkSection;  // [Network]: the tunnels' addresses, port mapping

// `limits` with the keys of the file's Limits section applied; a line for
// each value that could not be read is appended to notes.
ServerLimits ReadLimits(const std::string& settings_path, std::vector<std::string>& notes,
                        ServerLimits limits = {});

}  // namespace quorvane
