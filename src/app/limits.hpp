#pragma once
// Limits that protect the server, read from the optional "Limits" section of
// the settings file. The window program has no other place for them; the
// console reads them too and lets its flags override them. Only keys that
// are present and valid change a value; a value that cannot be read is one
// note (see SectionReader), and a BIND that is not an IPv4 address is kept
// as written so that every start refuses (never listening on every
// address). The section is never written.
//
//   [Limits]
//   BIND=127.0.0.1            local IPv4 address to listen on
//   OUTPUT_LIMIT=8388608      bytes waiting for one player before it is dropped
//   MAX_LAG=3                 seconds the oldest byte waiting for a player may wait
//   MAX_MESSAGE_RATE=1000     messages a second a player may send (bursts of twice
//                             that); 0: no limit
//   REGISTER_TIMEOUT=10       seconds for the whole registration exchange
//   MAX_REGISTERING=128       registrations in progress at once
//   MAX_REGISTERING_PER_ADDRESS=4  registrations in progress from one address
//   FLUSH_INTERVAL=1700       microseconds, the bound of write pacing (0: never paced)
//
// Any thread.

#include <string>
#include <vector>

#include "server/server.hpp"

namespace quorvane {

inline constexpr const char kLimitsSection[] = "Limits";

// `limits` with the keys of the file's Limits section applied; a line for
// each value that could not be read is appended to notes.
ServerLimits ReadLimits(const std::string& settings_path, std::vector<std::string>& notes,
                        ServerLimits limits = {});

}  // namespace quorvane
