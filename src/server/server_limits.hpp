#pragma once
// ServerLimits: the bounds that protect the server from slow or hostile
// clients, and the pacing bound. Plain data; copied where it is used.

#include <chrono>
#include <cstddef>
#include <string>

namespace quorvane {

struct ServerLimits {
  // Hard cap on a receiver's unsent bytes (memory): past it, it is dropped.
  std::size_t output_limit = 8 * 1024 * 1024;
  // A receiver whose oldest unsent byte has waited longer than this is
  // dropped: judged by how far behind it is, not by the size of a burst.
  std::chrono::milliseconds max_lag{3000};
  // Messages per second a registered client may send, sustained; twice as
  // many in a burst. Beyond it the client is read more slowly (TCP's flow
  // control holds it back); nothing is lost. 0: no limit.
  double max_message_rate = 1000;
  // The whole registration exchange must finish within this time.
  std::chrono::milliseconds registration_deadline{10000};
  // Registration exchanges that run at once; past it newcomers wait
  // (holding their slot) until one ends or gives way.
  std::size_t max_registering = 128;
  // Registrations in progress from one IPv4 address; a connection past it
  // is closed at once, before it takes a slot.
  std::size_t max_registering_per_address = 4;
  // How long an exchange may complete no step (version, name) before it
  // gives way: to a connection waiting beyond max_registering, or, when
  // the table is full, to a newcomer, which takes over its slot. Not a key
  // of the settings file; a flag hidden from --help, for tests to shorten.
  std::chrono::milliseconds stall_time{800};
  // After the shutdown notice, connections get this long to drain and close.
  std::chrono::milliseconds shutdown_grace{1000};
  // Upper bound of the pacing interval (0: never paced; every receiver is
  // written at the end of the loop pass that queued its bytes). The interval
  // itself follows the load (see PacingController): 0 while the I/O thread
  // has room, longer as it gets busy, never above this. 3400 µs leaves the
  // controller room to hold its share when players send at random phases
  // (at 1700 µs it reached the bound with 254 players and the thread went to
  // about three quarters of a core; see docs/PERFORMANCE.md).
  std::chrono::microseconds flush_interval{3400};
  // Busy share of the I/O thread, in percent, that pacing holds it to (see
  // PacingController). Not a key of the settings file; a flag hidden from
  // --help, for the benchmark that measures latency against CPU.
  int pacing_share_percent = 50;
  // Local address the listening socket binds to.
  std::string bind_address = "0.0.0.0";
  // Tunnels and load balancers trusted to name the player's real address
  // in a PROXY header: "a.b.c.d[/n]" separated by commas; empty: none (no
  // header is read from anyone).
  std::string proxy_from;
  // How long a connection through such a tunnel has to send its header.
  // Not a key of the settings file; a flag hidden from --help, for tests.
  std::chrono::milliseconds proxy_header_deadline{10000};
};

}  // namespace quorvane
