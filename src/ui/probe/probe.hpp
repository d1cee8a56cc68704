#pragma once
// quorvane-probe's exchange with a server: the steps a game client takes
// (resolve, connect, slot, version, capacity, name, the first second of
// messages, quit), each timed and bounded, each failure turned into a plain
// sentence and an exit status.
//
// Thread rule: a Probe is made, run and destroyed on one thread; its step
// and watch callbacks run on that thread, inside Run.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/asio.hpp"

namespace quorvane::probe {

// The exit status of the program, one per kind of outcome.
enum class Exit : int {
  kOk = 0,              // the whole exchange worked
  kUsage = 1,           // bad command line
  kResolve = 2,         // the host name does not resolve (to an IPv4 address)
  kRefused = 3,         // nothing listens on the port
  kConnectTimeout = 4,  // no answer to the connection attempt
  kUnreachable = 5,     // no route to the host, or another connect error
  kFull = 6,            // the server is full
  kNoAnswer = 7,        // connected, but a step got no answer in time
  kNotQuorvane = 8,     // an answer that does not fit the exchange, or a version refusal
  kClosed = 9,          // the server closed the connection during the exchange
  kInterrupted = 10,    // Ctrl-C or SIGTERM before the exchange ended
};

struct Options {
  std::string host;
  std::uint16_t port = 1500;
  std::string name = "probe";               // at most 20 bytes
  std::chrono::milliseconds timeout{5000};  // per step
  bool watch = false;                       // stay registered, count messages per second
  std::string source;                       // local IPv4 address to connect from; "": any
};

// What a command line asks for: HOST, HOST PORT or HOST:PORT (as the
// server prints where it can be reached), and the options.
struct Arguments {
  Options options;
  bool json = false;
  bool help = false;  // --help: print the usage, nothing else
  std::string error;  // not empty: the command line is refused, for this reason
};
// The arguments after the program's name. Pure.
Arguments ParseArguments(const std::vector<std::string>& args);

// One finished step.
struct Step {
  std::string name;
  bool ok = false;
  double ms = 0;
  std::string detail;
};

// What arrived in one second of --watch.
struct WatchLine {
  int second = 0;            // 1, 2, ... since registration
  std::map<int, int> kinds;  // kind byte -> messages
  std::size_t bytes = 0;     // bytes received
};

struct Result {
  Exit exit = Exit::kOk;
  std::string outcome;                 // one plain sentence: what happened and what it means
  std::vector<Step> steps;             // in order
  std::vector<std::string> addresses;  // every IPv4 address of the host
  std::string connected_to;            // "A.B.C.D:PORT" once connected
  int slot = -1;                       // the slot the server gave, -1 before
  int capacity = -1;                   // the slot count of the capacity message, -1 before
  int players_below = -1;              // other players known to hold slots (lower bound)
};

// The messages of the session phase as a client sees them: framed by the
// kind table, counted by kind; connect notices, departures, the shutdown
// notice and bytes that fit no message are told apart.
// Thread rule: one owner.
class Tally {
 public:
  // Takes n received bytes; frames every complete message.
  void Feed(const std::uint8_t* data, std::size_t n);
  // Messages per kind byte since the last TakePeriod.
  std::map<int, int> TakePeriod();
  int connects() const { return connects_; }
  int departures() const { return departures_; }
  int messages() const { return messages_; }
  // Slot bytes of the other players' relayed messages.
  const std::set<int>& senders() const { return senders_; }
  // The shutdown notice arrived.
  bool shutdown() const { return shutdown_; }
  // Non-empty once bytes arrived that fit no message: those bytes, escaped.
  const std::string& garbage() const { return garbage_; }

 private:
  std::vector<std::uint8_t> pending_;
  std::map<int, int> period_;
  std::set<int> senders_;
  int connects_ = 0;
  int departures_ = 0;
  int messages_ = 0;
  bool shutdown_ = false;
  std::string garbage_;
};

// The first bytes of an answer as one safe line, with a guess at what
// program sent them.
std::string DescribeForeignBytes(const std::uint8_t* data, std::size_t n);

class Probe {
 public:
  using StepSink = std::function<void(const Step&)>;
  using WatchSink = std::function<void(const WatchLine&)>;

  // on_step is called as each step ends; on_watch once a second in --watch.
  Probe(Options options, StepSink on_step, WatchSink on_watch);
  // Runs the exchange to its end (with --watch: until SIGINT/SIGTERM or the
  // server ends it) and says how it went. Call once.
  Result Run();

 private:
  using Clock = std::chrono::steady_clock;
  struct Io {
    error_code ec;
    std::size_t n = 0;
    bool timed_out = false;
  };

  // Starts one asynchronous operation through start(complete) and runs the
  // io_context until it completes; cancels it when timeout passes first or
  // a termination request arrives.
  template <typename Start>
  Io Bounded(Clock::duration timeout, Start start);
  Io ReadSome(std::uint8_t* data, std::size_t n, Clock::duration timeout);
  Io ReadExactly(std::uint8_t* data, std::size_t n, Clock::duration timeout);
  Io WriteAll(const std::uint8_t* data, std::size_t n, Clock::duration timeout);

  bool Resolve();
  bool Connect();
  bool ReceiveSlot();
  bool SendVersion();
  bool ReceiveCapacity();
  bool SendName();
  bool FirstSecond();
  bool Watch();
  bool Quit();

  void AddStep(const char* name, bool ok, Clock::time_point since, std::string detail);
  // Ends the run with this status: a registered client sends its quit
  // request first; the connection is closed. Returns false.
  bool Fail(Exit exit, std::string outcome);
  // The sentence for a connection closed or broken by the server at a step.
  bool FailClosed(const char* step, const Io& io, std::string meaning);
  bool FailInterrupted();
  std::string Where() const;  // "HOST:PORT"
  std::string Limit() const;  // the step time limit, "5 s"

  Options options_;
  StepSink on_step_;
  WatchSink on_watch_;
  Result result_;
  Tally tally_;
  asio::io_context io_{1};
  asio::ip::tcp::resolver resolver_{io_};
  asio::ip::tcp::endpoint endpoint_;
  asio::ip::tcp::socket socket_{io_};
  asio::steady_timer timer_{io_};
  asio::signal_set signals_{io_};
  unsigned generation_ = 0;   // which Bounded call the timer belongs to
  bool interrupted_ = false;  // a termination request arrived
  bool registered_ = false;   // the name went out: a quit request is owed
};

}  // namespace quorvane::probe
