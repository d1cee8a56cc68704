#pragma once
// Limits that protect the server, read from the optional "Limits" section of
// the settings file. The window program has no other place for them; the
// console reads them too and lets its flags override them. Only keys that
// are present and valid change a value; the section is never written.
//
//   [Limits]
//   BIND=127.0.0.1            local IPv4 address to listen on
//   OUTPUT_LIMIT=1048576      bytes waiting for one player before it is dropped
//   REGISTER_TIMEOUT=10       seconds for the whole registration exchange
//   MAX_REGISTERING=128       registrations in progress at once
//   FLUSH_INTERVAL=1700       microseconds: a busy receiver is written about once per
//                             interval (0: after every pass of the event loop)
//
// Any thread.

#include <string>

#include "server/server.hpp"

namespace quorvane {

inline constexpr const char kLimitsSection[] = "Limits";

// `limits` with every valid key of the file's Limits section applied.
ServerLimits ReadLimits(const std::string& settings_path, ServerLimits limits = {});

}  // namespace quorvane
