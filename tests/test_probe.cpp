// quorvane-probe end to end: the program runs against the console server and
// against small listeners that behave like the wrong program on the port;
// its exit status, its words and its JSON are the interface under test.
// POSIX only (the probe runs as a child process).

#ifndef _WIN32

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "server_process.hpp"
#include "support.hpp"

namespace quorvane::test {
namespace {

using Clock = std::chrono::steady_clock;

// A running quorvane-probe with its standard output on a pipe.
class ProbeProcess {
 public:
  // Forks the program named by QUORVANE_PROBE_BINARY with the given arguments, with standard
  // output and standard error both going into one pipe whose read end the parent keeps. If pipe2
  // fails nothing runs and both members stay -1, so Finish returns -1.
  explicit ProbeProcess(std::vector<std::string> args) {
    args.insert(args.begin(), QUORVANE_PROBE_BINARY);
    int fds[2];
    // O_CLOEXEC keeps the pipe's ends out of the executed program; the copies dup2 makes on 1 and
    // 2 lack the flag and survive execv.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    // In the child, if execv fails, _exit(127) ends it at once without running the test
    // framework's exit handlers or the copied objects' destructors.
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      // The pointers reach into args' own strings, which live until execv replaces the child.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent closes its copy of the write end first, so read sees end of file once the probe
    // exits instead of waiting on a writer the parent itself holds.
    out_ = fds[0];
  }
  // A probe still running, because Finish was never called or timed out, is killed and reaped, and
  // the test is marked failed.
  ~ProbeProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      ADD_FAILURE() << "quorvane-probe was still running and was killed";
    }
    if (out_ >= 0) ::close(out_);
  }

  // Reads output until the probe ends (or the time runs out); returns its
  // exit status, -1 when it did not end in time.
  int Finish(std::chrono::milliseconds timeout = 20s) {
    // Output is drained to end of file before waitpid, so a probe that writes more than the pipe
    // holds never blocks. The exit is then polled every 10 ms. A death by signal gives -2, and -1
    // leaves pid_ set so the destructor kills the probe.
    const auto deadline = Clock::now() + timeout;
    while (out_ >= 0 && Clock::now() < deadline) ReadFor(50ms);
    int status = 0;
    while (pid_ > 0 && Clock::now() < deadline) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Clearing pid_ after the reap keeps Signal and the destructor from touching a process id
        // the system may reuse.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  // Reads output until it holds text.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    // The text already gathered is searched first, so output read by an earlier call counts. End
    // of file or the deadline gives false.
    while (output.find(text) == std::string::npos) {
      if (out_ < 0 || Clock::now() >= deadline) return false;
      ReadFor(50ms);
    }
    return true;
  }

  void Signal(int signal_number) {
    // Acts only while the child is unreaped, since after Finish pid_ is -1.
    if (pid_ > 0) ::kill(pid_, signal_number);
  }

  // Everything read so far from both streams, in arrival order; tests search it and print it on
  // failure.
  std::string output;

 private:
  // One poll of up to wait, then at most one read of 4096 bytes. A poll timeout or error changes
  // nothing. A read of 0 or an error closes the pipe and sets out_ to -1, which ends the loops in
  // Finish and WaitForOutput.
  void ReadFor(std::chrono::milliseconds wait) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
    } else {
      ::close(out_);
      out_ = -1;
    }
  }

  // -1 when no child was started or it has already been reaped.
  pid_t pid_ = -1;
  int out_ = -1;
};

struct ProbeResult {
  int status;
  std::string output;
};

// Runs the probe to its end within Finish's 20 s limit and keeps its status and all its output.
ProbeResult RunProbe(std::vector<std::string> args) {
  ProbeProcess probe(std::move(args));
  const int status = probe.Finish();
  return {status, probe.output};
}

// A listener on 127.0.0.1 that plays a script with each connection: sends
// `greeting`, reads `read` bytes, sends `reply`, then closes at once or
// holds the connection until the listener ends.
struct Script {
  // Script{} sends nothing, reads nothing and holds the connection open, which makes a silent
  // listener.
  std::string greeting;
  std::size_t read = 0;
  std::string reply;
  // Holding keeps each connection open until the listener ends, so the probe meets silence rather
  // than a close.
  bool hold = true;
};

class FakeListener {
 public:
  explicit FakeListener(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "the fake listener could not listen";
      return;
    }
    port = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeListener() {
    // stop_ is set before join. Serve waits in 50 ms polls, so it sees the flag soon. held_ is
    // closed only after the join, since until then only the thread touches it.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(fd_);
  }

  // 0 when listening failed.
  std::uint16_t port = 0;

 private:
  // Serves one connection at a time, in order, so the text run and the JSON run of a case each get
  // the full script.
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Send(fd, script_.greeting);
      std::string got;
      while (got.size() < script_.read && !stop_) {
        pollfd c{fd, POLLIN, 0};
        if (::poll(&c, 1, 50) <= 0) continue;
        char buffer[64];
        // Reads no more than the script asks for, so any extra bytes from the probe stay unread.
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, script_.read - got.size()));
        // The peer closing or an error ends the read early; the reply is still sent.
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
      }
      Send(fd, script_.reply);
      if (script_.hold) {
        held_.push_back(fd);
      } else {
        ::close(fd);
      }
    }
  }
  static void Send(int fd, const std::string& bytes) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would end
    // the test process; the result is dropped.
    if (!bytes.empty()) (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  Script script_;
  int fd_ = -1;
  // Set by the test thread in the destructor and read by Serve on its own thread.
  std::atomic<bool> stop_{false};
  std::vector<int> held_;  // the listener thread's until it ends
  std::thread thread_;
};

// Keeps embedded zero bytes, which a plain literal converted to std::string would cut at the first
// one.
std::string Str(const char* bytes, std::size_t n) {
  return std::string(bytes, n);
}

// Each kind of wrong answer gets its own status and its own words, in the
// text output and in the JSON alike.
TEST(Probe, TellsEachWrongAnswerApart) {
  // status is the expected exit code; an empty failed_step skips the check on the last step, as
  // for the full marker.
  struct Case {
    const char* what;
    std::optional<Script> script;  // nothing: no listener on the port
    int status;
    const char* words;
    const char* failed_step;
  };
  const std::vector<Case> cases = {
      {"nothing listens", std::nullopt, 3, "Nothing listens on 127.0.0.1:", "connect"},
      {"a listener that stays silent", Script{}, 7, "did not answer within 1 s", "slot"},
      {"a web server", Script{"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", 0, "", true},
       8, "a web server answers", "slot"},
      {"a listener that closes at once", Script{"", 0, "", false}, 9,
       "closed the connection without a word", "slot"},
      {"the full marker", Script{"\xff", 0, "", false}, 6, "The server is full", ""},
      {"a server that refuses the version", Script{"\x01", 4, "", false}, 8,
       "refused this client's version", "capacity"},
      {"a capacity that is no number", Script{"\x01", 4, "abcde", true}, 8, "does not fit",
       "capacity"},
      {"a slot above the capacity", Script{"\x09", 4, Str("8\0\0\0\0", 5), true}, 8, "does not fit",
       "capacity"},
      {"a server that ignores the quit request", Script{"\x03", 4, Str("8\0\0\0\0", 5), true}, 7,
       "did not end the session", "quit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<FakeListener> listener;
    if (c.script) listener.emplace(*c.script);
    // Without a listener, a free loopback port gives the probe a port nothing listens on.
    const std::string port = std::to_string(listener ? listener->port : FreeLoopbackPort());

    // --timeout 1 sets the one-second limit that the silent listener's expected words name.
    const auto text = RunProbe({"--timeout", "1", "127.0.0.1", port});
    EXPECT_EQ(text.status, c.status) << text.output;
    EXPECT_NE(text.output.find(c.words), std::string::npos) << text.output;

    const auto json = RunProbe({"--json", "--timeout", "1", "127.0.0.1", port});
    EXPECT_EQ(json.status, c.status) << json.output;
    // Parsing without exceptions yields a discarded value on bad JSON, which then fails the
    // is_object check instead of throwing.
    const auto parsed = nlohmann::json::parse(json.output, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << json.output;
    EXPECT_EQ(parsed["exit_code"], c.status);
    EXPECT_NE(parsed["outcome"].get<std::string>().find(c.words), std::string::npos);
    ASSERT_TRUE(parsed["steps"].is_array() && !parsed["steps"].empty());
    // The step that failed is the last one listed, named and marked not ok.
    const auto& last = parsed["steps"].back();
    if (*c.failed_step != '\0') {
      EXPECT_EQ(last["name"], c.failed_step);
      EXPECT_EQ(last["ok"], false);
    }
  }
}

TEST(Probe, RegistersWithTheServerAndLeavesNoUserBehind) {
  // The server takes 16 users, the capacity the probe must report.
  ServerProcess server({.args = {"--users", "16"}});
  ASSERT_TRUE(server.up());
  const std::string port = std::to_string(server.port());

  const auto text = RunProbe({"--name", "Checker", "127.0.0.1", port});
  EXPECT_EQ(text.status, 0) << text.output;
  for (const char* words : {"the server has 16 slots", "registered as \"Checker\"",
                            "closed the connection after the quit request", "The server works"}) {
    EXPECT_NE(text.output.find(words), std::string::npos) << words << "\n" << text.output;
  }
  // The server's log shows the probe registered under its name as User 1 and left through the quit
  // request.
  EXPECT_TRUE(server.WaitForOutput("Checker (User: 1) kicked. (quit)", 3s)) << server.Output();

  // No --name this time; the server log below shows the name probe.
  const auto json = RunProbe({"--json", "127.0.0.1", port});
  EXPECT_EQ(json.status, 0) << json.output;
  const auto parsed = nlohmann::json::parse(json.output, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << json.output;
  EXPECT_EQ(parsed["exit_code"], 0);
  EXPECT_EQ(parsed["capacity"], 16);
  EXPECT_EQ(parsed["slot"], 1);
  std::vector<std::string> names;
  for (const auto& step : parsed["steps"]) {
    names.push_back(step["name"]);
    EXPECT_EQ(step["ok"], true) << step.dump();
    EXPECT_TRUE(step["ms"].is_number());
  }
  // Every step must succeed, and in this order.
  EXPECT_EQ(names, (std::vector<std::string>{"resolve", "connect", "slot", "version", "capacity",
                                             "name", "notices", "quit"}));
  EXPECT_TRUE(server.WaitForOutput("probe (User: 1) kicked. (quit)", 3s)) << server.Output();

  // Slot 1 is free again: the next client gets it.
  Client next(server.port());
  // The next client gets slot 1 again, which shows the probe's quit freed it.
  EXPECT_EQ(next.Register("next"), 1);
}

TEST(Probe, SaysTheServerIsFull) {
  // One slot, which holder takes below, so the probe meets a full server.
  ServerProcess server({.args = {"--users", "1"}});
  ASSERT_TRUE(server.up());
  Client holder(server.port());
  ASSERT_EQ(holder.Register("holder"), 1);
  // Waiting for the server's log makes sure the slot is taken before the probe connects.
  ASSERT_TRUE(server.WaitForOutput("holder logged in as User 1", 3s));

  const auto text = RunProbe({"127.0.0.1", std::to_string(server.port())});
  EXPECT_EQ(text.status, 6) << text.output;
  EXPECT_NE(text.output.find("The server is full"), std::string::npos) << text.output;
  EXPECT_TRUE(server.WaitForOutput("Server full.", 3s));
  EXPECT_TRUE(holder.Silent()) << "the holder must not hear of the refused probe";
}

// --watch counts what arrives each second and leaves with the quit request
// when asked to end; a player who registers meanwhile is seen.
TEST(Probe, WatchCountsMessagesAndQuitsOnSigterm) {
  ServerProcess server({.args = {"--users", "4"}});
  ASSERT_TRUE(server.up());
  ProbeProcess probe({"--watch", "--name", "watcher", "127.0.0.1", std::to_string(server.port())});
  // The watcher holds User 1 and has printed its first per-second line before the player joins.
  ASSERT_TRUE(server.WaitForOutput("watcher logged in as User 1", 5s)) << probe.output;
  ASSERT_TRUE(probe.WaitForOutput("second 1:", 5s)) << probe.output;

  Client player(server.port());
  // Slot 2, since the watcher holds slot 1.
  ASSERT_EQ(player.Register("player"), 2);
  for (int i = 0; i < 5; ++i) player.Write(Position(2, 1.0f, 2.0f, static_cast<float>(i)));
  // The connect notice (kind 24) and the positions (kind 1) show in the
  // lines of the seconds that follow.
  EXPECT_TRUE(probe.WaitForOutput("kind 24: 1", 5s)) << probe.output;
  EXPECT_TRUE(probe.WaitForOutput("kind 1: ", 5s)) << probe.output;

  probe.Signal(SIGTERM);
  // SIGTERM ends the watch with exit status 0 after the quit request.
  EXPECT_EQ(probe.Finish(), 0) << probe.output;
  EXPECT_TRUE(server.WaitForOutput("watcher (User: 1) kicked. (quit)", 3s)) << server.Output();
  EXPECT_NE(probe.output.find("closed the connection after the quit request"), std::string::npos)
      << probe.output;
}

// HOST:PORT as the server prints it, from the local address --source
// names: the server sees the probe come from 127.0.0.2.
TEST(Probe, ConnectsToHostPortFromTheSourceAddress) {
  // status_page makes the server answer /api/state, where each client's address shows.
  ServerProcess server({.args = {"--users", "4"}, .status_page = true});
  ASSERT_TRUE(server.up());
  // Host and port in one argument, the way the server prints it.
  const std::string where = "127.0.0.1:" + std::to_string(server.port());
  ProbeProcess probe({"--watch", "--name", "sourced", "--source", "127.0.0.2", where});
  ASSERT_TRUE(server.WaitForOutput("sourced logged in as User 1", 5s)) << probe.output;
  ASSERT_TRUE(probe.WaitForOutput("second 1:", 5s)) << probe.output;
  const std::string state = HttpBody(server.status_port(), "GET", "/api/state");
  EXPECT_NE(state.find("\"127.0.0.2\""), std::string::npos) << state;
  probe.Signal(SIGTERM);
  EXPECT_EQ(probe.Finish(), 0) << probe.output;

  // An address that is not this machine's: the probe says so.
  const auto foreign = RunProbe({"--source", "192.0.2.1", where});
  EXPECT_EQ(foreign.status, 5) << foreign.output;
  EXPECT_NE(foreign.output.find("Cannot connect from 192.0.2.1"), std::string::npos)
      << foreign.output;
}

TEST(Probe, RefusesABadCommandLine) {
  // Each of these is refused with status 1 and the help hint: no arguments, a name too long, port
  // 70000, timeout 0, an unknown option, and one argument too many.
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"--name", "a-name-of-twenty-one-b", "127.0.0.1"},
                                               {"127.0.0.1", "70000"},
                                               {"--timeout", "0", "127.0.0.1"},
                                               {"--bogus", "127.0.0.1"},
                                               {"127.0.0.1", "1500", "extra"}}) {
    const auto result = RunProbe(args);
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_NE(result.output.find("see --help"), std::string::npos) << result.output;
  }
}

}  // namespace
}  // namespace quorvane::test

#endif  // _WIN32
