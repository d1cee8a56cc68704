#pragma once
// The parts of quorvane-server(1) that the program's own tables hold: the
// SYNOPSIS and OPTIONS from the settings table and the action flags, and
// COMMANDS from the console's command rows. The page itself is a file in
// packaging/; a test rebuilds these parts and fails when the file differs,
// so the page never lags the program.
//
// Thread rule: pure; any thread.

#include <string>

namespace quorvane {

// The man page's text for one line of prose: '-' and '\' escaped, a line
// that would start with '.' or '\'' guarded.
std::string RoffText(const std::string& text);
// page with its SYNOPSIS, OPTIONS and COMMANDS sections (each up to the next
// ".SH") made from the tables; a page that lacks one of them (or the
// section after COMMANDS) comes back unchanged.
std::string WithGeneratedManSections(const std::string& page);

}  // namespace quorvane
