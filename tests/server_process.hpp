#pragma once
// The console server program in a child process, for tests that run it end
// to end: standard output and error go to a file, standard input is a pipe
// that stays open until CloseInput. POSIX only.
//
// At the end a program still running gets SIGTERM, as an operator would end
// it, so that its exit path runs (and, in sanitizer builds, LeakSanitizer
// reports); a program that is still running after that is killed, and the
// test fails. Any sanitizer report in its output fails the test as well.
//
// Thread rule: used by one thread at a time.

#ifndef _WIN32

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvane::test {

// True when this build runs under AddressSanitizer or ThreadSanitizer.
bool UnderSanitizer();
// A loopback port that was free a moment ago (0 if none could be found).
std::uint16_t FreeLoopbackPort();
// True when /proc/net/tcp shows a listening socket on 127.0.0.1:port.
bool Listening(std::uint16_t port);
// The whole file, or "" when it cannot be read.
std::string ReadWholeFile(const std::string& path);

class ServerProcess {
 public:
  struct Options {
    // Arguments after --port, --bind 127.0.0.1 and --settings.
    std::vector<std::string> args{};
    // RLIMIT_NOFILE for the child (0: inherited).
    long descriptor_limit = 0;
    // The port to use (0: a free one). With pass_port false the program is
    // not given --port: it must find this port in settings_text.
    std::uint16_t port = 0;
    bool pass_port = true;
    // The settings file's text before the start (empty: no file).
    std::string settings_text{};
    // The status page: off (--no-status) unless asked for; then it listens
    // on 127.0.0.1 at a port the system chooses (see status_port()).
    bool status_page = false;
    // False: standard output is a pipe nobody reads (a paused terminal);
    // Output() then holds standard error only.
    bool read_output = true;
    // No --bind, and without status_page no status flag either: the
    // settings file says where the server and its page listen.
    bool addresses_from_settings = false;
  };
  // Starts the program and waits (at most 10 s) until it listens on its
  // port or has ended.
  explicit ServerProcess(Options options);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // True once the program listens on its port.
  bool up() const { return up_; }
  // The child's process id (-1 once it has been waited for).
  pid_t pid() const { return pid_; }
  // The loopback port the program listens on.
  std::uint16_t port() const { return port_; }
  // The settings file the program uses, alone in a folder of its own.
  const std::string& settings_path() const { return settings_path_; }
  // That folder.
  const std::string& dir() const { return dir_; }
  // The port of the status page, from its start line "Status page on
  // http://127.0.0.1:PORT/" (waits at most 10 s for it); 0 when it is missing.
  std::uint16_t status_port();
  // The program's output so far.
  std::string Output() const;
  // The event texts of the output (what follows the time stamp), one per line.
  std::vector<std::string> EventLines() const;
  // Waits until the output holds text.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  // Writes one command line to the program's standard input.
  bool Send(const std::string& line);
  // Closes standard input (end of input).
  void CloseInput();
  // Sends a signal.
  void Signal(int signal_number);
  // The exit code; -2 for death by a signal, -1 while the program is still
  // running after the timeout.
  int Wait(std::chrono::milliseconds timeout);
  // SIGTERM, then Wait.
  int Terminate(std::chrono::milliseconds timeout);

 private:
  // True (with exit_code_ set) once the program has ended and been waited for.
  bool Reap();

  pid_t pid_ = -1;
  int exit_code_ = -1;
  int stdin_ = -1;
  int unread_stdout_ = -1;  // the read end of the unread pipe (-1: none)
  std::uint16_t port_ = 0;
  bool up_ = false;
  std::string dir_;
  std::string out_path_;
  std::string settings_path_;
};

}  // namespace quorvane::test

#endif  // _WIN32
