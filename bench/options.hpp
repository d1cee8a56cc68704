// The load generator's command line: the servers under test and the scenario settings.
// Parsed once in main before any run; read-only afterwards, so any thread may read it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace loadgen {

struct Endpoint {
  bool redis = false;
  std::uint16_t port = 0;
  pid_t pid = 0;  // 0: no CPU or memory figures
};

struct Options {
  std::string host = "127.0.0.1";
  Endpoint relay{false, 0, 0};
  Endpoint stall{false, 0, 0};   // relay with a small output limit, for the stalled player
  Endpoint budget{false, 0, 0};  // relay with the default send budget, for the blaster
  Endpoint redis{true, 0, 0};
  double budget_rate = 1000;  // that relay's send budget, messages/s (the server's default)
  std::string budget_log;     // that relay's log, where it names the clients it slows down
  int warmup_ms = 1000;
  int run_ms = 3000;
  int stall_run_ms = 4000;
  int stall_wait_ms = 10000;
  int window = 512;
  int rounds = 3;  // players and saturation: relay and Redis runs each
  int stall_rcvbuf = 4096;
  std::string scenarios = "mabcde";
  std::vector<int> player_counts{16, 64, 128, 254};
};

// Parses argv into opt. Returns -1 when the runs should go ahead, otherwise the exit status
// main returns: 0 after --free-port printed a port, 2 after a usage or range error (printed
// on stderr). Main thread only.
int parse_options(int argc, char** argv, Options& opt);

}  // namespace loadgen
