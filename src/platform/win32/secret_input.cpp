/*
 * Reads one line from standard input with the console's echo turned off, and tells whether
 * standard input is a console. Both functions use a successful GetConsoleMode as the test for a
 * console.
 */
#include "platform/secret_input.hpp"

#include <windows.h>

#include <cstdio>
#include <iostream>

namespace quorvane::platform {

bool InputIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

std::optional<std::string> ReadSecretLine(const char* prompt) {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  const bool console = GetConsoleMode(input, &mode) != 0;
  // Piped input gets no prompt and no mode change.
  if (console) {
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    // Only the echo goes: Ctrl+C still ends the program
    // (ENABLE_PROCESSED_INPUT stays on).
    SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  if (console) {
    // The old mode comes back before returning. A newline is written because the typed Enter was
    // not echoed.
    SetConsoleMode(input, mode);
    std::fputs("\n", stderr);
  }
  if (!got) return std::nullopt;
  // Drops a trailing CR that CRLF input leaves behind.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace quorvane::platform
