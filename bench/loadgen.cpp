// quorvane-loadgen: one-process, one-thread epoll load generator for the relay
// server, with Redis pub/sub and NATS measured as peers in the same run.
//
// Every bot registers like a game client (slot, version 0.1, capacity, name)
// and then exchanges probe messages (see probe.hpp). Receivers check every
// delivery for loss, gaps, reordering and corruption and record send-to-arrival
// latency. The results are printed as a Markdown block on stdout; progress goes
// to stderr. Loopback only; every phase is bounded in time.
//
// The parts: options (command line), proc (CPU and memory readers), engine (the epoll
// loop, registration, the load shapes' send schedule and the three wire framings, NATS's
// scanner in nats_framing.hpp), scenarios (what each run does), statistics (per-round
// figures and medians) and report (the Markdown block and progress lines).
#include <sys/resource.h>

#include <cstdio>

#include "options.hpp"
#include "scenarios.hpp"

namespace loadgen {
namespace {

void raise_file_limit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur < 2048)
    std::fprintf(stderr, "loadgen: open-file limit %llu may be too low for 800 connections\n",
                 static_cast<unsigned long long>(rl.rlim_cur));
}

}  // namespace
}  // namespace loadgen

int main(int argc, char** argv) {
  using namespace loadgen;
  Options opt;
  if (const int status = parse_options(argc, argv, opt); status >= 0) return status;
  raise_file_limit();
  return run_all(opt);
}
