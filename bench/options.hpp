// The load generator's command line: the servers under test and the scenario settings.
// Parsed once in main before any run; read-only afterwards, so any thread may read it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace loadgen {

// What a server under test speaks: the relay's game protocol, or one of the two pub/sub
// peers measured beside it.
enum class Server : std::uint8_t { relay, redis, nats };

struct Endpoint {
  Server server = Server::relay;
  std::uint16_t port = 0;
  pid_t pid = 0;  // 0: no CPU or memory figures

  // A pub/sub peer: two connections a bot, and the sender hears its own messages.
  bool peer() const { return server != Server::relay; }
};

// How the player runs spread their sends over the 33 ms tick.
enum class Shape : std::uint8_t {
  even,    // player i at i / N of the tick
  random,  // each player at a random phase of the tick, fixed for the run (seeded)
  burst,   // every player at the start of the tick
};

// "even", "random" or "burst".
const char* shape_name(Shape s);

struct Options {
  std::string host = "127.0.0.1";
  Endpoint relay{Server::relay, 0, 0};
  Endpoint stall{Server::relay, 0, 0};   // relay with a small output limit, for the stalled player
  Endpoint budget{Server::relay, 0, 0};  // relay with the default send budget, for the blaster
  Endpoint redis{Server::redis, 0, 0};
  Endpoint nats{Server::nats, 0, 0};
  double budget_rate = 1000;  // that relay's send budget, messages/s (the server's default)
  std::string budget_log;     // that relay's log, where it names the clients it slows down
  int warmup_ms = 1000;
  int run_ms = 3000;
  int stall_run_ms = 4000;
  int stall_wait_ms = 10000;
  int window = 512;
  int rounds = 3;  // players and saturation: relay and peer runs each
  int stall_rcvbuf = 4096;
  std::string scenarios = "mabcde";
  std::vector<int> player_counts{16, 64, 128, 254};
  std::vector<Shape> shapes{Shape::even, Shape::random, Shape::burst};  // player runs
  std::uint64_t seed = 0;             // the random phases; parse_options picks one when not given
  std::string tsv;                    // file each run's figures are appended to, one line a run
  std::string relay_label = "relay";  // the relay's name in those lines
};

// Parses argv into opt. Returns -1 when the runs should go ahead, otherwise the exit status
// main returns: 0 after --free-port printed a port, 2 after a usage or range error (printed
// on stderr). Main thread only.
int parse_options(int argc, char** argv, Options& opt);

}  // namespace loadgen
