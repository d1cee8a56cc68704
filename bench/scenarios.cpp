// The load generator's scenarios: what each run does and what it adds to the report.
#include "scenarios.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine.hpp"
#include "probe.hpp"
#include "proc.hpp"
#include "report.hpp"
#include "statistics.hpp"

namespace loadgen {
namespace {

// What the relay's log says about the blaster: how many times it was slowed down (one line
// per episode) and the rate the last line names.
struct ThrottleLog {
  // Counts the matching lines, one per slowdown episode.
  int lines = 0;
  double rate = 0;
  std::string text;  // the last line from its "sends more than" on
};

// An empty path or an unreadable file gives zero lines. Only lines where the blaster marker comes
// before the "sends more than" phrase count. The rate is parsed from the text right after the
// phrase and is 0 if no number follows. The text keeps the phrase without its leading space. The
// whole file is read on each call, so callers compare two readings.
ThrottleLog read_throttle_log(const std::string& path) {
  ThrottleLog log;
  if (path.empty()) return log;
  std::ifstream in(path);
  constexpr std::string_view kSends = " sends more than ";
  for (std::string line; std::getline(in, line);) {
    const auto who = line.find("blaster (User: ");
    const auto at = line.find(kSends);
    if (who == std::string::npos || at == std::string::npos || at < who) continue;
    ++log.lines;
    log.rate = std::strtod(line.c_str() + at + kSends.size(), nullptr);
    log.text = line.substr(at + 1);
  }
  return log;
}

// Appends one run's figures to the --tsv file: server, load shape, players, senders,
// p50 and p99 ms, server CPU, its busiest thread's and the generator's CPU (% of a core),
// deliveries/s and faults; "-" where a run has no figure.
void append_tsv(const Options& opt, const Endpoint& target, const Scenario& s, const Result& r) {
  // Does nothing without --tsv. The file is opened in append mode on each call, so every run adds
  // one line after any earlier content. Latencies are scaled from ns to ms, e.g. 1234567 ns gives
  // 1.2347. An absent figure, or a failed run's CPU, gives "-".
  if (opt.tsv.empty()) return;
  std::ofstream out(opt.tsv, std::ios::app);
  auto cell = [](std::optional<double> v, double scale) {
    return v ? fmt("%.4f", *v * scale) : std::string("-");
  };
  auto share = [](double v) { return v < 0 ? std::string("-") : fmt("%.1f", v); };
  // A closed-loop run is labelled "closed" instead of its load shape.
  out << (target.server == Server::relay ? opt.relay_label : server_name(target.server)) << '\t'
      << (s.closed_loop ? "closed" : shape_name(s.shape)) << '\t' << s.players << '\t' << s.senders
      << '\t' << cell(p50_ns(r), 1e-6) << '\t' << cell(p99_ns(r), 1e-6) << '\t'
      << share(r.ok ? r.server_cpu : -1) << '\t' << share(r.ok ? r.busiest_thread_cpu : -1) << '\t'
      << share(r.ok ? r.own_cpu : -1) << '\t' << cell(deliveries(r), 1) << '\t'
      << (r.ok ? std::to_string(r.faults()) : std::string("failed")) << '\n';
}

// Each run is logged, appended to the TSV file and followed by the blaster's line, in that order,
// before the pause below.
Result run_one(const Options& opt, const Endpoint& target, const Scenario& scenario) {
  Result r;
  r = run_scenario(opt, target, scenario);
  log_result(target.server == Server::relay ? opt.relay_label.c_str() : server_name(target.server),
             r);
  append_tsv(opt, target, scenario, r);
  log_blast(r);
  sleep_ms(300);  // let the server free the slots before the next run registers
  return r;
}

// "Redis and NATS": the peers that are measured, for the text.
std::string peer_list(const std::vector<std::size_t>& peers) {
  // Joins the names with commas and "and" before the last: "Redis" for one peer, "Redis and NATS"
  // for two, "A, B and C" for three.
  std::string out;
  for (std::size_t k = 0; k < peers.size(); ++k)
    out += (k == 0                  ? ""
            : k + 1 == peers.size() ? " and "
                                    : ", ") +
           std::string(server_name(kPeers[peers[k]]));
  return out;
}

// What each load shape means, for the text above the players tables.
std::string shape_text(Shape shape, std::uint64_t seed) {
  // Shape::burst, and any value not listed, falls through to the last return.
  switch (shape) {
    case Shape::even:
      return "players spread evenly over the 33 ms tick (player i sends at i / N of it)";
    case Shape::random:
      return "each player at a random phase of the 33 ms tick, the same in every round and for "
             "every server (seed " +
             std::to_string(seed) + "; `--seed " + std::to_string(seed) + "` repeats them)";
    case Shape::burst:
      break;
  }
  return "every player at the start of the 33 ms tick, all at once";
}

}  // namespace

// Runs each scenario whose letter is in opt.scenarios, writing its section into rep.md and adding
// its verdicts. It then finishes the report and prints the Markdown on stdout. It returns 0 when
// no target was missed and 1 otherwise.
int run_all(const Options& opt) {
  Report rep;
  std::ostringstream& md = rep.md;
  // The relay is measured only when a port is given; a zero port leaves it out of every scenario.
  const bool have_relay = opt.relay.port != 0;
  // Entry i must be the endpoint of kPeers[i], since peer indices select both names and endpoints.
  // A peer counts as measured only when its port is not zero.
  const std::array<const Endpoint*, kPeers.size()> peer_at{&opt.redis, &opt.nats};
  std::vector<std::size_t> peers;  // indices into kPeers of the measured peers
  for (std::size_t i = 0; i < kPeers.size(); ++i)
    if (peer_at[i]->port != 0) peers.push_back(i);
  const bool have_peer = !peers.empty();
  const std::string peer_names = peer_list(peers);
  rep.peers_measured = have_peer;
  const auto rounds = static_cast<std::size_t>(opt.rounds);
  // Copies the shared command-line settings into a fresh Scenario, which each scenario then
  // adjusts.
  auto base = [&](std::string label) {
    Scenario s;
    s.label = std::move(label);
    s.warmup_ms = opt.warmup_ms;
    s.run_ms = opt.run_ms;
    s.window = opt.window;
    s.stall_rcvbuf = opt.stall_rcvbuf;
    s.stall_wait_ms = opt.stall_wait_ms;
    s.seed = opt.seed;
    return s;
  };
  // Scenarios are chosen by letter, e.g. "abe" runs the players, saturation and blaster sections.
  auto want = [&](char c) { return opt.scenarios.find(c) != std::string::npos; };
  // Runs a scenario in rounds: relay, Redis, NATS, relay, Redis, NATS, ...
  auto run_rounds = [&](const Scenario& s) {
    // Within a round, the relay runs first, then each peer, so the k-th runs of all servers sit
    // close together in time. The per-round ratios compare those runs. Every run is noted only
    // after all rounds have finished.
    Rounds rr;
    for (std::size_t k = 1; k <= rounds; ++k) {
      std::fprintf(stderr, " round %zu of %zu\n", k, rounds);
      if (have_relay) rr.relay.push_back(run_one(opt, opt.relay, s));
      for (const std::size_t i : peers) rr.peers[i].push_back(run_one(opt, *peer_at[i], s));
    }
    for (const Result& r : rr.relay) rep.note(r);
    for (const auto& runs : rr.peers)
      for (const Result& r : runs) rep.note(r);
    return rr;
  };
  // The per-round rows of one scenario's runs: the relay's with its ratios to each peer
  // (cells(k, peer) gives them), then each peer's.
  auto round_rows = [&](const Rounds& rr, const std::string& first, std::size_t k, auto cells) {
    // Round numbers are printed from 1. Only the relay row gets the ratio cells after its latency
    // cells; the peer rows end with their latency cells.
    const std::string head = "| " + first + " | " + std::to_string(k + 1) + " ";
    if (have_relay) {
      md << head << latency_row("relay", rr.relay[k]);
      for (const std::size_t i : peers) md << " " << cells(k, i) << " |";
      md << "\n";
    }
    for (const std::size_t i : peers)
      md << head << latency_row(server_name(kPeers[i]), rr.peers[i][k]) << "\n";
  };
  // Head cells, one per measured peer: "relay ÷ <peer> <what> |".
  auto peer_heads = [&](const std::string& what) {
    std::string out;
    for (const std::size_t i : peers)
      out += std::string(" relay ÷ ") + server_name(kPeers[i]) + " " + what + " |";
    return out;
  };
  // Builds the Markdown separator line, e.g. 3 columns gives "|---|---|---|".
  auto rule = [](std::size_t columns) {
    std::string out = "|";
    for (std::size_t c = 0; c < columns; ++c) out += "---|";
    return out + "\n";
  };

  // Baseline sizes are taken before any run. A pid of zero or less gives -1.
  const long rss0 = resident_kib(opt.relay.pid);
  const long redis_rss0 = resident_kib(opt.redis.pid);
  // These stay -1 (shown as "–") unless the players scenario runs with 254 players.
  long rss_idle254 = -1, rss_busy254 = -1, redis_rss254 = -1;

  if (want('a') && (have_relay || have_peer)) {
    md << "### Players: N players, each sending 30 messages/s and receiving all the others'\n\n"
       << "Of every five messages a player sends, four are 22-byte probes (kind 0) and one is "
          "a 14-byte position (kind 1). Latency is from the send call to the read that brings "
          "the probe in. Each load shape and player count"
       << rounds_method(rounds, have_relay, peer_names)
       << (have_relay && have_peer
               ? "; the ratios on a relay row compare it with each peer's run of its round"
               : "")
       << ".\n\n";
    for (const Shape shape : opt.shapes) {
      std::fprintf(stderr, "players, 30 messages/s each, %s\n", shape_name(shape));
      md << "#### Load shape " << shape_name(shape) << ": " << shape_text(shape, opt.seed) << "\n\n"
         << "| players | round " << kLatencyHead << peer_heads("p50 / p99") << "\n"
         << rule(11 + peers.size());
      // The medians rows are collected here and written after the per-round table, once every
      // player count has run.
      std::ostringstream table;
      std::string servers;
      // The largest factor by which one server's p99 moved between rounds of one count.
      double swing = 0;
      std::string swing_where;
      // Needs at least two rounds with a p99. A minimum of zero or less is skipped to avoid
      // dividing by it. Only the largest factor is kept; for example, 2 ms and 3 ms give 1.50×.
      auto note_swing = [&](const std::vector<Result>& runs, const char* server, int n) {
        const std::vector<double> v = present(values(runs, p99_ns));
        if (v.size() < 2) return;
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        if (*lo <= 0 || *hi / *lo <= swing) return;
        swing = *hi / *lo;
        swing_where = std::string(server) + ", " + std::to_string(n) + " players: " + millis(*lo) +
                      " to " + millis(*hi) + " ms";
      };
      for (const int n : opt.player_counts) {
        Scenario s = base(std::to_string(n) + " players, " + shape_name(shape));
        // Every player is also a sender.
        s.players = s.senders = n;
        s.shape = shape;
        const Rounds rr = run_rounds(s);
        // Overwritten at each player count, so the last count's servers name the medians columns.
        servers = server_names(rr);
        for (std::size_t k = 0; k < rounds; ++k)
          round_rows(rr, std::to_string(n), k, [&](std::size_t round, std::size_t peer) {
            return at(ratios(rr, p50_ns, peer), round, times) + " / " +
                   at(ratios(rr, p99_ns, peer), round, times);
          });
        table << "| " << n;
        // The medians row gives p50 medians, then one ratio per peer, then the same for p99 and
        // server CPU. That is 1 + 3 × (1 + peers) cells, matching the rule of 4 + 3 × peers.
        for (const Quantity q : {p50_ns, p99_ns}) {
          table << " | " << medians(rr, q, millis);
          for (const std::size_t i : peers) table << " | " << median_cell(ratios(rr, q, i), times);
        }
        table << " | " << medians(rr, server_cpu, pct);
        for (const std::size_t i : peers)
          table << " | " << median_cell(ratios(rr, server_cpu, i), times);
        table << " |\n";
        note_swing(rr.relay, "relay", n);
        for (const std::size_t i : peers) note_swing(rr.peers[i], server_name(kPeers[i]), n);
        // At 254 players, the largest idle and busy sizes over the relay's rounds are kept,
        // together with the first peer's largest busy size.
        if (n == 254) {
          for (const Result& r : rr.relay) {
            rss_idle254 = std::max(rss_idle254, r.idle_rss_kib);
            rss_busy254 = std::max(rss_busy254, r.server_rss_kib);
          }
          for (const Result& q : rr.peers[0])
            redis_rss254 = std::max(redis_rss254, q.server_rss_kib);
        }
        // Targets are judged only when the relay ran. Peers alone give tables without verdicts.
        if (!have_relay) continue;
        const std::string name = std::to_string(n) + " players × 30 Hz: ";
        auto add = [&](Verdict v) {
          v.shape = shape_name(shape);
          rep.add(std::move(v));
        };
        add(delivery_verdict(name + "every delivery arrives", rr.relay));
        for (std::size_t i = 0; i < kPeers.size(); ++i) {
          if (!have_peer && i > 0) break;  // one row says the ratio targets are not judged
          const std::string peer = server_name(kPeers[i]);
          // When peers are measured, a peer with no runs adds no target rows.
          if (have_peer && rr.peers[i].empty()) continue;
          add(ratio_verdict(name + "p50 ≤ " + peer + "'s", rr, i, p50_ns, 1.0, false));
          add(ratio_verdict(name + "p99 ≤ " + peer + "'s", rr, i, p99_ns, 1.0, false,
                            steady_p99_ns));
        }
        // The CPU target compares with Redis, a single-threaded server like the relay's I/O
        // loop; the other peers' CPU is shown but not judged.
        if (n == 254)
          add(ratio_verdict(name + "server CPU ≤ 0.6 × Redis's", rr, 0, server_cpu, 0.6, false));
      }
      // The separator has 4 + 3 × peers columns, matching the rows built above.
      md << "\nMedians over the rounds, " << servers
         << ", and the median of the per-round ratios of the relay to each peer:\n\n"
         << "| players | p50 ms, " << servers << " |" << peer_heads("p50") << " p99 ms, " << servers
         << " |" << peer_heads("p99") << " server CPU, " << servers << " |" << peer_heads("CPU")
         << "\n"
         << rule(4 + 3 * peers.size()) << table.str() << "\n"
         << medians_note(rounds) << "\n\n";
      // The swing note appears only when some server had at least two rounds with a p99 at one
      // player count.
      if (swing > 0)
        md << "Between rounds of one player count, one server's p99 moved by up to " << times(swing)
           << " (" << swing_where << ").\n\n";
    }
  }

  if (want('b') && (have_relay || have_peer)) {
    std::fprintf(stderr, "saturation, 4 senders, 250 receivers\n");
    md << "### Saturation: 4 senders, 250 receivers, closed loop\n\n"
       << "Each sender keeps up to " << opt.window
       << " probes in flight (a probe leaves the window once every other player has it) and "
          "refills its window in one write when it is half empty. The senders receive each "
          "other's probes too. The peers deliver each message to 254 subscriptions (the "
          "sender's own included), the relay to 253 players. Each message size"
       << rounds_method(rounds, have_relay, peer_names)
       << "; faults are counted over all rounds.\n\n"
       << "| message | round " << kLatencyHead << peer_heads("deliveries") << "\n"
       << rule(11 + peers.size());
    std::ostringstream table;
    std::string servers;
    // Runs two message kinds, each with its size looked up in probe::kLength. Both use 4 senders
    // among 254 players.
    for (const u8 kind : {u8{25}, u8{2}}) {
      const int bytes = probe::kLength[kind];
      Scenario s = base(std::to_string(bytes) + "-byte saturation");
      s.players = 254;
      s.senders = 4;
      s.closed_loop = true;
      s.kind = kind;
      s.position_every = 0;
      const Rounds rr = run_rounds(s);
      servers = server_names(rr);
      const std::string label = std::to_string(bytes) + " B";
      for (std::size_t k = 0; k < rounds; ++k)
        round_rows(rr, label, k, [&](std::size_t round, std::size_t peer) {
          return at(ratios(rr, deliveries, peer), round, times);
        });
      // The medians row holds the delivery medians, one ratio per peer and the CPU medians, which
      // is 3 + peers columns.
      table << "| " << label << " | " << medians(rr, deliveries, rate) << " |";
      for (const std::size_t i : peers)
        table << " " << median_cell(ratios(rr, deliveries, i), times) << " |";
      table << " " << medians(rr, server_cpu, pct) << " |\n";
      if (!have_relay) continue;
      // A fault in any relay round marks every saturation target missed, even when the ratio is
      // met. For example, per-round ratios 2.8, 3.0 and 2.4 have median 2.8 ≥ 2.5, but they still
      // miss if faults occurred.
      Tally relay_faults;
      for (const Result& r : rr.relay) relay_faults.add(r);
      for (std::size_t i = 0; i < kPeers.size(); ++i) {
        // Peers without runs are skipped. With no peer at all, only index 0 gives a row, which is
        // not judged.
        if ((have_peer && rr.peers[i].empty()) || (!have_peer && i > 0)) continue;
        Verdict v = ratio_verdict(
            "saturation, " + label + ", 250 receivers: ≥ 2.5 × " + server_name(kPeers[i]) + "'s",
            rr, i, deliveries, 2.5, true);
        if (relay_faults.faults() > 0) {
          v.measured += "; faults in the relay runs: " + relay_faults.str();
          v.mark = Mark::missed;
        }
        rep.add(std::move(v));
      }
    }
    md << "\nMedians over the rounds, " << servers
       << ", and the median of the per-round ratios of the relay to each peer:\n\n"
       << "| message | deliveries/s, " << servers << " |" << peer_heads("deliveries")
       << " server CPU, " << servers << " |\n"
       << rule(3 + peers.size()) << table.str() << "\n"
       << medians_note(rounds) << "\n\n";
  }

  // A single relay run with no rounds and no peers; in_range is the run's mean number of players a
  // message is for.
  if (want('c') && have_relay) {
    std::fprintf(stderr, "range-limited traffic\n");
    Scenario s = base("range, 254 players");
    s.players = s.senders = 254;
    s.kind = 3;
    s.position_every = 0;
    s.groups = 10;
    const Result r = run_one(opt, opt.relay, s);
    rep.note(r);
    md << "### Range: 254 players in 10 groups, 14-byte kind-3 messages at 30/s each\n\n"
       << "Positions (kind 1) are sent and delivered first. Groups are 2000 units apart and "
          "members of a group within 160 units of each other, so each message is for "
       << fmt("%.1f", r.in_range)
       << " players on average; a delivery to a player outside the sender's group counts as "
          "out of range.\n\n"
       << "| players " << kLatencyHead << "\n|---|---|---|---|---|---|---|---|\n"
       << "| 254 " << latency_row("relay", r) << "\n\n";
  }

  if (want('d') && (have_relay || opt.stall.port != 0)) {
    std::fprintf(stderr, "stalled receiver\n");
    // The separate stall instance is used when its port is given; otherwise the stalled player
    // joins the main relay.
    const Endpoint& target = opt.stall.port != 0 ? opt.stall : opt.relay;
    Scenario s = base("64 players");
    s.players = s.senders = 64;
    s.run_ms = opt.stall_run_ms;
    // Runs in the order before, stalled, after, reusing s and resetting its label and flag each
    // time.
    const Result before = run_one(opt, target, s);
    s.label = "64 players + stalled";
    s.stalled = true;
    const Result stalled = run_one(opt, target, s);
    s.label = "64 players";
    s.stalled = false;
    const Result after = run_one(opt, target, s);
    for (const Result* r : {&before, &stalled, &after}) rep.note(*r);
    // A negative drop time means the player was not dropped. The bound shown is run plus wait in
    // seconds, e.g. 10000 ms + 5000 ms gives 15 s.
    const std::string fate =
        (stalled.stall_drop_s >= 0
             ? fmt("dropped %.2f s after it stopped reading", stalled.stall_drop_s)
             : fmt("not dropped within %.0f s of it stopping reading",
                   (opt.stall_run_ms + opt.stall_wait_ms) / 1000.0)) +
        (stalled.stall_closed ? ", connection closed" : ", connection still open");
    md << "### Stalled receiver: 64 players at 30 messages/s, and one more player that stops "
          "reading\n\n"
       << "Same traffic as the players runs. The extra player asks for a " << opt.stall_rcvbuf
       << "-byte receive buffer, reads during the warm-up and nothing from the start of the "
          "measured interval on"
       << (opt.stall.port != 0 ? "; this server instance runs with a small output limit" : "")
       << ". If it is still there after the measured interval, traffic goes on unmeasured for "
          "up to "
       << opt.stall_wait_ms / 1000.0
       << " s to see whether it is dropped. Runs without it come before and after, and the "
          "comparison uses their mean, as the machine's stalls vary from minute to minute.\n\n"
       << "| run " << kLatencyHead << "\n|---|---|---|---|---|---|---|---|\n"
       << "| without it, before " << latency_row("relay", before) << "\n"
       << "| with it " << latency_row("relay", stalled) << "\n"
       << "| without it, after " << latency_row("relay", after) << "\n\n"
       << "Stalled player: " << fate << ".\n\n";
    // The baseline is the mean of the before and after p99. For example, 2 ms and 4 ms give 3 ms,
    // and a stalled run at 4.2 ms is 1.40×, which is within 1.5×.
    auto mean = [](u64 a, u64 b) { return (static_cast<double>(a) + static_cast<double>(b)) / 2; };
    const double p0 = mean(p99(before), p99(after)), p1 = static_cast<double>(p99(stalled));
    const double s0 = mean(steady_p99(before), steady_p99(after)),
                 s1 = static_cast<double>(steady_p99(stalled));
    // Both latency verdicts need all three runs to succeed and the stalled run to have no faults.
    const bool ok = before.ok && after.ok && stalled.ok && stalled.faults() == 0;
    rep.verdict(
        "stalled client: others' p99 ≤ 1.5 × the runs without it",
        ms(p99(stalled)) + " vs " + ms(static_cast<u64>(p0)) + " ms (" + ratio(p1, p0) + ")",
        ok && p1 <= 1.5 * p0,
        ms(steady_p99(stalled)) + " vs " + ms(static_cast<u64>(s0)) + " ms (" + ratio(s1, s0) + ")",
        ok && s1 <= 1.5 * s0);
    // Met only when the player was dropped and its connection was closed.
    rep.verdict("stalled client: dropped", fate,
                stalled.ok && stalled.stall_drop_s >= 0 && stalled.stall_closed);
  }

  if (want('e') && (have_relay || opt.budget.port != 0)) {
    std::fprintf(stderr, "blaster\n");
    // The budget instance is used when its port is given; otherwise the main relay is used.
    const Endpoint& target = opt.budget.port != 0 ? opt.budget : opt.relay;
    const int n = 16;
    const double budget = opt.budget_rate;
    Scenario s = base(std::to_string(n) + " players");
    s.players = s.senders = n;
    s.budget = budget;
    const Result before = run_one(opt, target, s);
    // The log is read after the run before the blaster and again after the blaster's run, so the
    // difference in line counts is the episodes logged in between.
    const ThrottleLog log0 = read_throttle_log(opt.budget_log);
    s.label = std::to_string(n) + " players + blaster";
    s.blaster = true;
    const Result blasted = run_one(opt, target, s);
    const ThrottleLog log1 = read_throttle_log(opt.budget_log);
    s.label = std::to_string(n) + " players";
    s.blaster = false;
    const Result after = run_one(opt, target, s);
    for (const Result* r : {&before, &blasted, &after}) rep.note(*r);
    const BlastFigures& b = blasted.blast;
    const bool all_ok = before.ok && blasted.ok && after.ok;

    // Per player: what arrived before the measured interval, and the rate inside it.
    std::vector<double> per_s;
    // early_min starts at the largest u64 so that the first player sets it. The loop indexes
    // b.before with the same index as b.during.
    u64 early_min = ~u64{0}, early_max = 0, during = 0;
    for (std::size_t r = 0; r < b.during.size(); ++r) {
      per_s.push_back(static_cast<double>(b.during[r]) / std::max(blasted.seconds, 1e-9));
      early_min = std::min(early_min, b.before[r]);
      early_max = std::max(early_max, b.before[r]);
      during += b.during[r];
    }
    // A failed run or a run without players gives no rates. The minmax below is taken only when
    // there is something to take it over.
    const bool measured = blasted.ok && !per_s.empty();
    const auto [slowest, fastest] = measured ? std::minmax_element(per_s.begin(), per_s.end())
                                             : std::pair{per_s.end(), per_s.end()};
    const double rate_min = measured ? *slowest : 0, rate_max = measured ? *fastest : 0;
    const double rate_mean =
        measured ? static_cast<double>(during) / static_cast<double>(per_s.size()) / blasted.seconds
                 : 0;
    // The budget allows a burst of twice the rate; a player that received less than that
    // before the measured interval may have had some of the burst inside it.
    const bool burst_used = measured && static_cast<double>(early_min) >= 2 * budget;
    // Without a log path, the log is not checked and counts as agreeing. With one, it needs at
    // least one new line whose rate equals the budget exactly.
    const int episodes = log1.lines - log0.lines;
    const bool log_agrees = opt.budget_log.empty() || (episodes > 0 && log1.rate == budget);
    const std::string delivered = std::to_string(b.received) + " of " + std::to_string(b.expected) +
                                  "; lost / gaps / reorders / corrupt " + std::to_string(b.lost()) +
                                  " / " + std::to_string(b.gaps) + " / " +
                                  std::to_string(b.reorders) + " / " + std::to_string(b.corrupt);
    // The drain time is reported with its bound only when every expected message arrived.
    const std::string drained = b.received >= b.expected
                                    ? fmt("all there %.1f s later", b.drain_s) +
                                          fmt(" (the wait was bounded at %.1f s)", b.drain_limit_s)
                                    : fmt("not all there after %.1f s", b.drain_s);
    std::string log_text = "not read";
    if (!opt.budget_log.empty()) {
      log_text = std::to_string(episodes) + (episodes == 1 ? " line" : " lines") +
                 " for the blaster during its run";
      if (episodes > 0)
        log_text += ", naming " + fmt("%.0f", log1.rate) + " messages a second; its text: \"" +
                    log1.text + "\"";
    }

    md << "### Blaster: " << n
       << " players at 30 messages/s, and one more client that sends as fast as it can\n\n"
       << "Same traffic as the players runs, against a relay instance with the default send "
          "budget ("
       << fmt("%.0f", budget) << " messages/s a client, bursts of " << fmt("%.0f", 2 * budget)
       << "). The extra client, the blaster, registers like the players and, from the start of "
          "the warm-up to the end of the measured interval, writes 38-byte kind-2 probes "
          "whenever its socket takes them, at most "
       << kBlastBatch
       << " per pass of the generator's loop. Its probes carry a sequence number and checksum "
          "like all others, and every player checks every one of them. When it stops, the "
          "generator waits up to 2 s plus twice the time its backlog takes at the budget for "
          "the rest to arrive. Runs without it come before and after, and the comparison uses "
          "their mean.\n\n"
       << "| run " << kLatencyHead << "\n|---|---|---|---|---|---|---|---|\n"
       << "| without it, before " << latency_row("relay", before) << "\n"
       << "| with it " << latency_row("relay", blasted) << "\n"
       << "| without it, after " << latency_row("relay", after) << "\n\n"
       << "Deliveries per second and faults in this table are the players' own messages.\n\n"
       << "| blaster | |\n|---|---|\n"
       << "| messages written | " << b.sent << " ("
       << rate(static_cast<double>(b.sent_in_window) / std::max(blasted.seconds, 1e-9))
       << "/s in the measured interval) |\n"
       << "| received by each player before the measured interval | "
       << (measured ? std::to_string(early_min) + " to " + std::to_string(early_max) : "–")
       << " (warm-up " << opt.warmup_ms << " ms; the burst allowance is " << fmt("%.0f", 2 * budget)
       << ") |\n"
       << "| received per second by each player in the measured interval, slowest / mean / "
          "fastest | "
       << (measured ? fmt("%.0f", rate_min) + " / " + fmt("%.0f", rate_mean) + " / " +
                          fmt("%.0f", rate_max)
                    : "–")
       << " (budget " << fmt("%.0f", budget) << ") |\n"
       << "| received by the players, all told | " << (blasted.ok ? delivered : "–") << " |\n"
       << "| backlog when it stopped | "
       << (blasted.ok
               ? "up to " + std::to_string(b.backlog) + " messages for one player; " + drained
               : "–")
       << " |\n"
       << "| send call to arrival of those received in the measured interval (time spent "
          "in the socket buffers behind the backlog), p50 / p99 ms | "
       << (b.latency.count() > 0
               ? ms(b.latency.percentile(0.5)) + " / " + ms(b.latency.percentile(0.99))
               : "–")
       << " |\n"
       << "| server log | " << log_text << " |\n\n";

    // -1 when either run without the blaster lacks a CPU figure; otherwise the mean of the two.
    const auto cpu_without = [&] {
      return before.server_cpu >= 0 && after.server_cpu >= 0
                 ? (before.server_cpu + after.server_cpu) / 2
                 : -1.0;
    }();
    // Deliveries with the blaster add its messages to the players' own. For example, 160000
    // blaster messages received over 10 s add 16000/s.
    const double relayed_without = (before.deliveries_per_s() + after.deliveries_per_s()) / 2;
    const double blaster_relayed = static_cast<double>(during) / std::max(blasted.seconds, 1e-9);
    const double relayed_with = blasted.deliveries_per_s() + blaster_relayed;
    md << "Server CPU: " << pct(before.server_cpu) << " before, " << pct(blasted.server_cpu)
       << " with the blaster, " << pct(after.server_cpu) << " after; with ÷ mean without "
       << (cpu_without > 0 && blasted.server_cpu >= 0 ? ratio(blasted.server_cpu, cpu_without)
                                                      : "–")
       << ". Deliveries per second over the measured interval: " << rate(relayed_without)
       << " without it (mean), " << rate(relayed_with) << " with it, of which "
       << rate(blaster_relayed) << " the blaster's; with ÷ without "
       << ratio(relayed_with, relayed_without) << ".\n\n";

    auto mean = [](u64 x, u64 y) { return (static_cast<double>(x) + static_cast<double>(y)) / 2; };
    const double p0 = mean(p99(before), p99(after)), p1 = static_cast<double>(p99(blasted));
    const double s0 = mean(steady_p99(before), steady_p99(after)),
                 s1 = static_cast<double>(steady_p99(blasted));
    // The p99 verdicts below use the same mean-of-before-and-after baseline and 1.5× limit as the
    // stalled-receiver scenario.
    const bool ok = all_ok && blasted.faults() == 0;
    rep.verdict(
        "blaster: players' p99 ≤ 1.5 × the runs without it",
        ms(p99(blasted)) + " vs " + ms(static_cast<u64>(p0)) + " ms (" + ratio(p1, p0) + ")",
        ok && p1 <= 1.5 * p0,
        ms(steady_p99(blasted)) + " vs " + ms(static_cast<u64>(s0)) + " ms (" + ratio(s1, s0) + ")",
        ok && s1 <= 1.5 * s0);
    // Needs at least one message written, so a blaster that wrote nothing misses this target.
    rep.verdict("blaster: every message delivered to every player, in order",
                blasted.ok ? delivered : "failed: " + blasted.error,
                blasted.ok && b.sent > 0 && b.faults() == 0);
    // The rate target needs the burst used up, the log agreeing, and every player's rate within
    // ±10 % of the budget. A budget of 100 allows 90 to 110 per second.
    std::string rate_measured = measured ? "slowest " + fmt("%.0f", rate_min) + ", fastest " +
                                               fmt("%.0f", rate_max) + " per s (budget " +
                                               fmt("%.0f", budget) + ")"
                                         : "failed: " + blasted.error;
    if (measured && !burst_used)
      rate_measured += "; a player had " + std::to_string(early_min) +
                       " before the measured interval, so the burst was not used up";
    if (measured && !log_agrees)
      rate_measured += episodes > 0 ? "; the server's log names " + fmt("%.0f", log1.rate) + "/s"
                                    : "; the server's log names no slowed-down client";
    rep.verdict("blaster: delivered rate within 10 % of the budget", rate_measured,
                measured && burst_used && log_agrees && rate_min >= 0.9 * budget &&
                    rate_max <= 1.1 * budget);
  }

  // Runs only with a relay baseline. The 254-player sizes come from the players scenario; if that
  // did not run at 254 players, the growth is -1 and no verdict is added.
  if (want('m') && rss0 > 0) {
    const long top = std::max(rss_idle254, rss_busy254);
    auto kib = [](long v) { return v < 0 ? std::string("–") : std::to_string(v) + " KiB"; };
    // The growth is (largest sample − baseline) ÷ 254. For example, 4000 KiB rising to 8064 KiB
    // gives 16.0 KiB per player.
    const double per = top > 0 ? static_cast<double>(top - rss0) / 254.0 : -1;
    md << "### Resident memory (VmRSS)\n\n"
       << "Sampled before the first run, with 254 idle players registered, and at the end of "
          "each 254-player run's measured interval; the 254-player columns and the growth per "
          "player use the largest sample over the rounds.\n\n"
       << "| server | no players | 254 players, idle | 254 players, under traffic | growth per "
          "player |\n|---|---|---|---|---|\n"
       << "| relay | " << kib(rss0) << " | " << kib(rss_idle254) << " | " << kib(rss_busy254)
       << " | " << (per < 0 ? "–" : fmt("%.1f KiB", per)) << " |\n";
    // The Redis row uses the first peer's samples and has no idle figure.
    if (redis_rss0 > 0 && redis_rss254 > 0)
      md << "| Redis | " << kib(redis_rss0) << " | – | " << kib(redis_rss254) << " | "
         << fmt("%.1f KiB", static_cast<double>(redis_rss254 - redis_rss0) / 254.0) << " |\n";
    md << "\n";
    if (per >= 0)
      rep.verdict("resident size growth ≤ 64 KiB per player", fmt("%.1f KiB", per), per <= 64);
  }

  // Called after every scenario so that the targets table ends the Markdown block.
  const bool all = rep.finish();
  std::fputs(md.str().c_str(), stdout);
  return all ? 0 : 1;
}

}  // namespace loadgen
