/*
 * Starts the server program as a child process for a test and watches it from outside. The
 * constructor gives each instance its own temporary folder, writes the settings file, builds the
 * command line, and forks and execs the binary. The child's standard input is a pipe, and its
 * standard error goes to the folder's output.log, as does its standard output when read_output is
 * set. The constructor then polls until the port is listening or the child has exited. Output,
 * WaitForOutput, status_port and EventLines reread that log file on each call, while Reap, Wait
 * and Terminate share pid_ and exit_code_, and pid_ becomes -1 once the child is reaped.
 */
#include "server_process.hpp"

#ifndef _WIN32

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace quorvane::test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// True only in builds compiled with the address or thread sanitizer, whose slower teardown gets a
// longer wait in the destructor.
bool UnderSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

// Binding to port 0 lets the kernel choose a free loopback port, which getsockname reads back; any
// failure gives 0.
std::uint16_t FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Listening(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  char wanted[32];
  // The port is written as four upper-case hex digits, so port 8080 looks for the local field
  // 0100007F:1F90.
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string index, local, remote, state;
    fields >> index >> local >> remote >> state;
    if (local == wanted && state == "0A") return true;
  }
  return false;
}

ServerProcess::ServerProcess(Options options) {
  // A folder of its own: the program keeps files beside its settings file
  // (the ban list), and tests run side by side.
  static std::atomic<int> counter{0};
  // The counter keeps folders apart within one process and the pid keeps them apart across
  // processes, so parallel instances do not share a log or settings file.
  dir_ = ::testing::TempDir() + "quorvane_server_" + std::to_string(::getpid()) + "_" +
         std::to_string(counter++);
  ::mkdir(dir_.c_str(), 0700);
  out_path_ = dir_ + "/output.log";
  settings_path_ = dir_ + "/Tarvel-Server.ini";
  port_ = options.port != 0 ? options.port : FreeLoopbackPort();
  if (!options.settings_text.empty()) {
    std::ofstream settings(settings_path_, std::ios::binary | std::ios::trunc);
    settings << options.settings_text;
  }
  std::vector<std::string> args = {QUORVANE_SERVER_BINARY, "--settings", settings_path_};
  if (!options.addresses_from_settings) args.insert(args.end(), {"--bind", "127.0.0.1"});
  if (options.pass_port) {
    args.insert(args.end(), {"--port", std::to_string(port_)});
  }
  // Many programs run side by side: none opens a status page unless asked.
  if (options.status_page) {
    args.insert(args.end(), {"--status-address", "127.0.0.1", "--status-port", "0"});
  } else if (!options.addresses_from_settings) {
    args.emplace_back("--no-status");
  }
  args.insert(args.end(), options.args.begin(), options.args.end());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  int unread[2] = {-1, -1};
  // Without read_output, standard output goes into a pipe whose read end the parent holds until
  // destruction, so only standard error reaches the log file.
  if (!options.read_output && ::pipe2(unread, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    if (options.descriptor_limit > 0) {
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = static_cast<rlim_t>(options.descriptor_limit);
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::dup2(fds[0], 0);
    // dup2 leaves the new descriptors 0, 1 and 2 without close-on-exec, so they survive execv
    // while the pipe2 originals close.
    const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(options.read_output ? out : unread[1], 1);
    ::dup2(out, 2);
    // Only standard input, output and error reach the program: the test's
    // own sockets must not be held open (or counted) by the child.
    ::close_range(3, ~0u, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[0]);
  stdin_ = fds[1];
  if (!options.read_output) {
    ::close(unread[1]);
    unread_stdout_ = unread[0];
  }
  // Polls every 10 ms for up to 10 s; the loop also ends if Reap finds the child already gone, for
  // example after a failed exec exits with 127.
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline && !up_ && !Reap()) {
    up_ = Listening(port_);
    if (!up_) std::this_thread::sleep_for(10ms);
  }
}

ServerProcess::~ServerProcess() {
  // Input is closed before SIGTERM, so the program also sees end of input on its standard input.
  CloseInput();
  if (pid_ > 0) {
    const int code = Terminate(UnderSanitizer() ? 10s : 5s);
    // A result of -1 means Wait timed out with the child still running, so the child is killed and
    // reaped here.
    if (code == -1) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      ADD_FAILURE() << "the server program did not end after SIGTERM and was killed";
    } else if (code != 0) {
      ADD_FAILURE() << "the server program ended with " << code << " after SIGTERM";
    }
  }
  if (unread_stdout_ >= 0) ::close(unread_stdout_);
  // In sanitizer builds the program reports to its standard error, which is
  // the output file: any report fails the test that ran it.
  const std::string output = Output();
  // The log is read only after the child has ended, so a report written during shutdown is still
  // found.
  for (const char* mark : {"Sanitizer", "runtime error:"}) {
    if (output.find(mark) != std::string::npos) {
      ADD_FAILURE() << "the server program reported a fault:\n" << output;
      break;
    }
  }
  if (std::getenv("QUORVANE_KEEP_LOGS") == nullptr) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::string ServerProcess::Output() const {
  return ReadWholeFile(out_path_);
}

std::uint16_t ServerProcess::status_port() {
  static const std::string kStart = "Status page on http://127.0.0.1:";
  if (!WaitForOutput(kStart, 10s)) return 0;
  const std::string output = Output();
  const std::size_t at = output.find(kStart) + kStart.size();
  const std::size_t end = output.find("/", at);
  if (end == std::string::npos) return 0;
  const std::string digits = output.substr(at, end - at);
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  const unsigned long port = std::stoul(digits);
  return port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
}

std::vector<std::string> ServerProcess::EventLines() const {
  std::vector<std::string> lines;
  std::istringstream in(Output());
  std::string line;
  while (std::getline(in, line)) {
    // Everything up to and including the first double space is dropped, so "x  Fat left" becomes
    // "Fat left"; lines without a double space are kept whole.
    const auto gap = line.find("  ");
    lines.push_back(gap == std::string::npos ? line : line.substr(gap + 2));
  }
  return lines;
}

bool ServerProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (Output().find(text) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

bool ServerProcess::Send(const std::string& line) {
  const std::string text = line + "\n";
  // Fails after CloseInput or when the write is short.
  return stdin_ >= 0 &&
         ::write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void ServerProcess::CloseInput() {
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
}

void ServerProcess::Signal(int signal_number) {
  if (pid_ > 0) ::kill(pid_, signal_number);
}

bool ServerProcess::Reap() {
  int status = 0;
  if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  pid_ = -1;
  // A child ended by a signal records -2.
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  return true;
}

int ServerProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // After a reap, every further call returns the stored code at once; -1 means the deadline
    // passed first.
    if (pid_ <= 0) return exit_code_;
    if (Reap()) return exit_code_;
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(10ms);
  }
}

int ServerProcess::Terminate(std::chrono::milliseconds timeout) {
  Signal(SIGTERM);
  return Wait(timeout);
}

}  // namespace quorvane::test

#endif  // _WIN32
