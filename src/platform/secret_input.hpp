#pragma once
// Reading a secret (a password) from standard input without showing it.

#include <optional>
#include <string>

namespace quorvane::platform {

// True when standard input is a terminal (a console on Windows): a person
// types there, so a prompt makes sense. Any thread.
bool InputIsTerminal();

// One line of standard input (without its line end), or nothing at end of
// input. On a terminal (termios on POSIX, the console mode on Windows) it
// first writes prompt to standard error and reads with echo off, restoring
// the terminal afterwards (also when the read is interrupted by Ctrl+C);
// from a pipe or file it prints no prompt and reads the line as it is.
// Main thread; not while another thread reads standard input.
std::optional<std::string> ReadSecretLine(const char* prompt);

}  // namespace quorvane::platform
