// The load generator's scenarios: players, saturation, range, stalled receiver, blaster and
// memory, each run against the relay and (where it applies) Redis, in rounds, with its part
// of the report. Main thread only.
#pragma once

#include "options.hpp"

namespace loadgen {

// Runs the scenarios opt selects and prints the Markdown block on stdout; returns 0 when
// every target was met, 1 when one was missed.
int run_all(const Options& opt);

}  // namespace loadgen
