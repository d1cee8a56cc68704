#include "platform/secret_input.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace quorvane::platform {
namespace {

// The terminal's settings while echo is off, for the signal handler.
termios g_saved{};
volatile sig_atomic_t g_echo_off = 0;

// Ctrl+C (or SIGTERM, SIGHUP) while echo is off: the terminal gets its echo
// back before the program ends as the signal says.
void RestoreAndRaise(int signal_number) {
  if (g_echo_off != 0) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

}  // namespace

bool InputIsTerminal() {
  return ::isatty(STDIN_FILENO) == 1;
}

std::optional<std::string> ReadSecretLine(const char* prompt) {
  termios quiet{};
  const bool terminal = InputIsTerminal() && tcgetattr(STDIN_FILENO, &g_saved) == 0;
  struct sigaction restore {};
  struct sigaction previous[3]{};
  const int signals[3] = {SIGINT, SIGTERM, SIGHUP};
  if (terminal) {
    restore.sa_handler = RestoreAndRaise;
    sigemptyset(&restore.sa_mask);
    for (int i = 0; i < 3; ++i) sigaction(signals[i], &restore, &previous[i]);
    quiet = g_saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    g_echo_off = 1;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    // The prompt comes once echo is off: what is typed after it never shows.
    std::fputs(prompt, stderr);
    std::fflush(stderr);
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  if (terminal) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
    g_echo_off = 0;
    for (int i = 0; i < 3; ++i) sigaction(signals[i], &previous[i], nullptr);
    // The typed Enter was not echoed: the next output starts a line of its own.
    std::fputs("\n", stderr);
  }
  if (!got) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace quorvane::platform
