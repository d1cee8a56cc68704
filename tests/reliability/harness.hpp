#pragma once
// Reliability harness: loopback clients with bounded waits on plain POSIX
// sockets, the traffic format whose integrity every check verifies, a pool of
// players sending at a fixed rate, and readings of a process from /proc.
//
// Thread rule: a RawClient or StreamChecker is used by one
// thread at a time. PlayerPool runs its own sender and receiver threads; its
// public members may be called from the test thread while they run.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "../server_process.hpp"
#include "../support.hpp"

namespace quorvane::reliability {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// The integer in environment variable name, or fallback when unset or not a number.
long EnvCount(const char* name, long fallback);
// Nanoseconds on the steady clock (the time stamp traffic carries).
std::int64_t NowNs();
// Prints one line of measured figures (shown in the test log, never asserted).
void Figure(const std::string& line);

// Shared with the unit tests: message building and the server program in a
// child process.
using test::Concat;
using test::NameBytes;
using test::ReadWholeFile;
using test::ServerProcess;
using test::UnderSanitizer;
using test::VersionBytes;

// A loopback client on a non-blocking socket; every wait is bounded.
class RawClient {
 public:
  // Connects to 127.0.0.1:port. receive_buffer > 0 sets SO_RCVBUF first;
  // source (host order, e.g. 0x7F000002 for 127.0.0.2) is the loopback
  // address to connect from (0: the system's choice).
  explicit RawClient(std::uint16_t port, int receive_buffer = 0, std::uint32_t source = 0);
  RawClient(RawClient&& other) noexcept;
  RawClient& operator=(RawClient&& other) noexcept;
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient();

  // True when the connection was made and has not been closed here.
  bool ok() const { return fd_ >= 0; }
  // The socket's descriptor (-1 when closed).
  int fd() const { return fd_; }
  // True once the peer's FIN or reset has been seen.
  bool closed() const { return closed_; }

  // Writes every byte within the timeout; false on error or timeout.
  bool Send(const std::uint8_t* data, std::size_t n, milliseconds timeout = 3s);
  bool Send(const Bytes& bytes, milliseconds timeout = 3s) {
    return Send(bytes.data(), bytes.size(), timeout);
  }
  // Exactly n bytes, or fewer when the peer closes or the timeout passes.
  Bytes Read(std::size_t n, milliseconds timeout = 3s);
  // Appends what arrives first (at most max bytes) within the timeout;
  // returns the count (0: timeout or closed).
  std::size_t ReadSome(Bytes& into, std::size_t max, milliseconds timeout);
  // Reads until the peer closes (true) or the timeout passes (false);
  // bytes read on the way are appended to *rest.
  bool WaitClosed(milliseconds timeout, Bytes* rest = nullptr);
  // The registration exchange with these 21 name bytes: the slot byte, or
  // -1 (full marker, refused version, timeout). *capacity gets the 5 bytes.
  int Register(const Bytes& name21, Bytes* capacity = nullptr, milliseconds timeout = 3s);
  int Register(const std::string& name, Bytes* capacity = nullptr, milliseconds timeout = 3s) {
    return Register(NameBytes(name), capacity, timeout);
  }
  // Closes with SO_LINGER 0: the server sees a reset instead of a FIN.
  void Reset();
  // Closes normally (FIN).
  void Close();

 private:
  int fd_ = -1;
  bool closed_ = false;
};

// Traffic: messages of "others" kinds that carry their own proof of
// integrity: [sender slot, kind, sequence (4), send time (8, when the kind
// is 14 bytes or longer), pattern that depends on slot, kind, sequence].
inline constexpr std::array<std::uint8_t, 5> kTimedKinds = {2, 0, 7, 25, 30};
inline constexpr std::array<std::uint8_t, 12> kAllTrafficKinds = {2,  0, 7,  25, 30, 16,
                                                                  28, 6, 15, 21, 22, 26};
// The message; sent_ns is stored only when the kind has room for it.
Bytes TrafficMessage(std::uint8_t slot, std::uint8_t kind, std::uint32_t sequence,
                     std::int64_t sent_ns);
// An envelope [47, target, message] around a traffic message.
Bytes Envelope(std::uint8_t target, const Bytes& message);

// Splits a received byte stream into messages and checks each one: traffic
// intact and in sequence per sender, connect and departure notices, the
// shutdown notice last. Every problem is recorded, the first few in words.
class StreamChecker {
 public:
  // late_join: the first sequence seen from each sender is accepted (a
  // client that arrived after traffic had started).
  explicit StreamChecker(bool late_join = false) : late_join_(late_join) {}
  // Adds received bytes; complete messages are checked at once.
  void Feed(const std::uint8_t* data, std::size_t n);
  void Feed(const Bytes& bytes) { Feed(bytes.data(), bytes.size()); }

  // Number of problems found, and the first few in words.
  std::size_t problems() const { return problems_; }
  const std::vector<std::string>& problem_texts() const { return problem_texts_; }
  // Traffic messages received from this sender slot (in sequence).
  std::uint32_t Received(std::uint8_t sender) const;
  // Traffic messages received from all senders.
  std::uint64_t TotalTraffic() const { return total_traffic_; }
  // Slots named by the connect notices and departure notices received, in order.
  const std::vector<int>& connect_notices() const { return connects_; }
  const std::vector<int>& departures() const { return departures_; }
  // True once the shutdown notice "/qui" has been received.
  bool shutdown_notice() const { return quit_seen_; }
  // Bytes held back because the last message is incomplete.
  std::size_t Partial() const { return pending_.size(); }
  // Bytes fed in all.
  std::uint64_t bytes() const { return bytes_; }
  // Moves the latency samples (ns) collected since the last call out.
  std::vector<std::int64_t> TakeLatencies();

 private:
  void Problem(std::string text);
  void Handle(const std::uint8_t* m, std::size_t n);

  bool late_join_;
  Bytes pending_;
  std::uint64_t bytes_ = 0;
  std::size_t problems_ = 0;
  std::vector<std::string> problem_texts_;
  std::map<std::uint8_t, std::uint32_t> next_;
  std::uint64_t total_traffic_ = 0;
  std::vector<int> connects_;
  std::vector<int> departures_;
  std::vector<std::int64_t> latencies_;
  bool quit_seen_ = false;
};

// "p50 … p99 … max … ms (n)" of latency samples in nanoseconds.
std::string LatencySummary(std::vector<std::int64_t> samples);

// A set of registered players: one thread sends one traffic message per
// player per tick, another reads every player's socket into its checker.
class PlayerPool {
 public:
  struct Options {
    int players = 8;
    int rate_hz = 30;
    // Kinds sent in turn; the first kinds with a time stamp give latency.
    std::vector<std::uint8_t> kinds{kTimedKinds.begin(), kTimedKinds.end()};
    std::string name_prefix = "P";
  };
  // Registers the players one after the other (slots as the server gives
  // them) and waits until each has seen the connect notice of every later
  // one, so that all are delivery targets before traffic starts.
  PlayerPool(std::uint16_t port, Options options);
  ~PlayerPool();
  PlayerPool(const PlayerPool&) = delete;
  PlayerPool& operator=(const PlayerPool&) = delete;

  // True when every player registered.
  bool ready() const { return ready_; }
  // The players' slots, in registration order.
  const std::vector<int>& slots() const { return slots_; }
  // Starts and stops the paced sending (receiving runs from construction).
  void Start();
  void Stop();
  // After Stop: waits until every player has received everything the others
  // sent (true) or the timeout passes (false).
  bool Drain(milliseconds timeout);
  // Latency samples of all players since the last call.
  std::vector<std::int64_t> TakeLatencies();
  // Runs fn(slot, checker) for every player under the pool's lock.
  template <typename F>
  void ForEach(F fn) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < clients_.size(); ++i) fn(slots_[i], checkers_[i]);
  }
  // Total messages sent, players that saw their connection close, send failures.
  std::uint64_t Sent() const;
  // Deliveries still missing: for every player, what each other player sent
  // minus what arrived from it (counted now, whatever a test expected).
  std::uint64_t Lost() const;
  int ClosedCount() const;
  int SendFailures() const { return send_failures_.load(); }
  // Problems over all checkers, and a few of their texts.
  std::size_t Problems();
  std::string ProblemText();
  // Stops sending and reading; closes every player (FIN).
  void Close();

 private:
  void SendLoop();
  void ReceiveLoop();

  Options options_;
  bool ready_ = false;
  std::vector<RawClient> clients_;
  std::vector<int> slots_;
  std::vector<StreamChecker> checkers_;
  std::vector<bool> peer_closed_;
  std::vector<std::uint32_t> sent_;
  mutable std::mutex mutex_;
  std::atomic<bool> sending_{false};
  std::atomic<bool> receiving_{true};
  std::atomic<int> send_failures_{0};
  std::thread sender_;
  std::thread receiver_;
};

// Readings of a process from /proc.
struct ProcessReading {
  double cpu_seconds = 0;  // user + system time
  int descriptors = 0;     // entries of /proc/PID/fd
  int threads = 0;         // Threads: of /proc/PID/status
  long rss_kib = 0;        // VmRSS: of /proc/PID/status
};
std::optional<ProcessReading> ReadProcess(pid_t pid);

}  // namespace quorvane::reliability
