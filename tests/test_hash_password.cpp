// --hash-password as an operator meets it: on a terminal it asks twice with
// echo off and gives the terminal back as it was; from a pipe it reads one
// line and prints nothing but the settings line.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "ui/web/password.hpp"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What one run of `quorvane-server --hash-password` showed.
struct HashRun {
  int exit_code = -1;                // -1: did not end in time (then killed)
  std::string output;                // standard output and error as the terminal (or pipe) got them
  std::vector<bool> echo_at_prompt;  // the terminal's echo when each prompt appeared
  bool echo_after = false;           // the terminal's echo once the program ended
};

// Appends what fd gives before the deadline to out; false at its end (or
// an error) or when the time is up with nothing more.
bool ReadMore(int fd, std::string& out, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  pollfd p{fd, POLLIN, 0};
  if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buffer[256];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n <= 0) return false;
  out.append(buffer, static_cast<std::size_t>(n));
  return true;
}

// Reads until `until` is in out (true) or the time is up.
bool ReadUntil(int fd, std::string& out, const std::string& until, Clock::time_point deadline) {
  while (out.find(until) == std::string::npos) {
    if (!ReadMore(fd, out, deadline)) return false;
  }
  return true;
}

// Reads until the end, or the deadline.
void ReadAvailable(int fd, std::string& out, Clock::time_point deadline) {
  while (ReadMore(fd, out, deadline)) {
  }
}

// Runs the program with standard input, output and error on a new
// pseudo-terminal (terminal true) or on pipes, answering each prompt (or
// just writing the lines) in turn.
HashRun RunHashPassword(bool terminal, const std::vector<std::string>& lines) {
  HashRun run;
  int parent = -1;       // the test's end: the pty's master, or the pipe's write end
  int out = -1;          // where the program's output is read
  int terminal_fd = -1;  // the pty's slave side, kept open to look at its modes
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  if (terminal) {
    if (::openpty(&parent, &terminal_fd, nullptr, nullptr, nullptr) != 0) return run;
    out = parent;
  } else if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) {
    return run;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (terminal) {
      ::setsid();
      ::ioctl(terminal_fd, TIOCSCTTY, 0);
      for (int fd : {0, 1, 2}) ::dup2(terminal_fd, fd);
    } else {
      ::dup2(in_pipe[0], 0);
      ::dup2(out_pipe[1], 1);
      ::dup2(out_pipe[1], 2);
    }
    ::close_range(3, ~0u, 0);
    ::execl(QUORVANE_SERVER_BINARY, QUORVANE_SERVER_BINARY, "--hash-password",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (!terminal) {
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    parent = in_pipe[1];
    out = out_pipe[0];
  }
  const auto deadline = Clock::now() + 20s;  // the hash itself takes a moment
  std::size_t prompts_seen = 0;
  for (const std::string& line : lines) {
    if (terminal) {
      const std::string prompt = prompts_seen == 0 ? "Password: " : "Password again: ";
      if (!ReadUntil(out, run.output, prompt, deadline)) break;
      ++prompts_seen;
      termios modes{};
      ::tcgetattr(terminal_fd, &modes);
      run.echo_at_prompt.push_back((modes.c_lflag & ECHO) != 0);
    }
    const std::string typed = line + "\n";
    if (::write(parent, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) break;
  }
  if (!terminal) ::close(parent);
  // Everything until the program ends (a pty reports EIO once it is gone).
  int status = 0;
  for (;;) {
    ReadAvailable(out, run.output, std::min(deadline, Clock::now() + 100ms));
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
      break;
    }
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
  }
  ReadAvailable(out, run.output, Clock::now() + 100ms);
  if (terminal) {
    termios modes{};
    ::tcgetattr(terminal_fd, &modes);
    run.echo_after = (modes.c_lflag & ECHO) != 0;
    ::close(terminal_fd);
  }
  ::close(out);
  return run;
}

// The hash the output's settings line holds ("" without one).
std::string PrintedHash(const std::string& output) {
  const std::string key = "PASSWORD_HASH=";
  const std::size_t at = output.find(key);
  if (at == std::string::npos) return "";
  const std::size_t end = output.find_first_of("\r\n", at);
  return output.substr(at + key.size(), end - at - key.size());
}

TEST(HashPassword, OnATerminalAsksTwiceWithoutEcho) {
  const HashRun run = RunHashPassword(true, {"s3cret pw", "s3cret pw"});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.echo_at_prompt, (std::vector<bool>{false, false})) << "echo off at each prompt";
  EXPECT_TRUE(run.echo_after) << "the terminal gets its echo back";
  EXPECT_EQ(run.output.find("s3cret"), std::string::npos) << "the password showed: " << run.output;
  EXPECT_TRUE(web::CheckPassword("s3cret pw", PrintedHash(run.output))) << run.output;
}

TEST(HashPassword, RefusalsLeaveTheTerminalAsItWas) {
  const struct {
    const char* what;
    bool terminal;
    std::vector<std::string> lines;
    const char* says;
  } cases[] = {
      {"typed twice differently", true, {"one", "two"}, "the two passwords differ"},
      {"empty", true, {"", ""}, "must not be empty"},
      {"empty from a pipe", false, {""}, "must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HashRun run = RunHashPassword(c.terminal, c.lines);
    EXPECT_EQ(run.exit_code, 2) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    EXPECT_EQ(PrintedHash(run.output), "");
    if (c.terminal) {
      EXPECT_TRUE(run.echo_after);
    }
  }
}

TEST(HashPassword, FromAPipeReadsOneLineWithoutAPrompt) {
  const HashRun run = RunHashPassword(false, {"from a script"});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.output.find("Password"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.rfind("PASSWORD_HASH=", 0), 0u) << "the settings line alone: " << run.output;
  EXPECT_TRUE(web::CheckPassword("from a script", PrintedHash(run.output)));
}

}  // namespace
}  // namespace quorvane::test
#endif  // _WIN32
