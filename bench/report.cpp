// The load generator's report: formatting, progress lines, verdicts and the Markdown text.
#include "report.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace loadgen {

// Prints into a 64-byte stack buffer, so a longer result is cut to 63 characters. The format must
// take exactly one double argument.
std::string fmt(const char* f, double v) {
  std::array<char, 64> b{};
  std::snprintf(b.data(), b.size(), f, v);
  return b.data();
}

// Integer nanoseconds become milliseconds with three decimals, e.g. 1234567 ns gives "1.235".
std::string ms(u64 ns) {
  return fmt("%.3f", static_cast<double>(ns) / 1e6);
}

// Picks the suffix by size: 2500000 gives "2.50 M", 12345 gives "12.3 k", 999 gives "999". A value
// just under 1000, such as 999.6, rounds up to "1000" without a suffix.
std::string rate(double per_s) {
  if (per_s >= 1e6) return fmt("%.2f M", per_s / 1e6);
  if (per_s >= 1e3) return fmt("%.1f k", per_s / 1e3);
  return fmt("%.0f", per_s);
}

// A negative figure marks an unknown value and prints as a dash. Otherwise it is rounded to a
// whole percent, e.g. 37.4 gives "37 %"; the doubled percent sign prints one literal percent.
std::string pct(double v) {
  return v < 0 ? "–" : fmt("%.0f %%", v);
}

// A zero or negative divisor gives a dash instead of dividing, e.g. a = 3, b = 2 gives "1.50×" and
// b = 0 gives "–".
std::string ratio(double a, double b) {
  return b > 0 ? fmt("%.2f×", a / b) : "–";
}

namespace {

// The p50, p99 and p999 cell in milliseconds, with the middle figure taken from p99(r). A failed
// run shows its error text in place of the figures.
std::string spread(const Result& r) {
  if (!r.ok) return "failed: " + r.error;
  return ms(r.latency.percentile(0.5)) + " / " + ms(p99(r)) + " / " +
         ms(r.latency.percentile(0.999));
}

// Shows the p99 of the probes outside generator stalls, with their share of all probes. For
// example, 9000 steady probes of 10000 gives "90.0 % of probes". The max with 1 keeps the division
// defined when no latency was recorded.
std::string steady(const Result& r) {
  if (!r.ok || r.steady.count() == 0) return "–";
  return ms(steady_p99(r)) + " (" +
         fmt("%.1f %%", 100.0 * static_cast<double>(r.steady.count()) /
                            static_cast<double>(std::max<u64>(r.latency.count(), 1))) +
         " of probes)";
}

// The busiest thread's CPU and the other threads' together, with the thread count.
std::string threads(const Result& r) {
  // A negative busiest-thread figure means the per-thread CPU is unknown, so the cell is a dash.
  // Otherwise the thread count is printed as singular or plural.
  if (!r.ok || r.busiest_thread_cpu < 0) return "–";
  return pct(r.busiest_thread_cpu) + " + " + pct(r.other_threads_cpu) + " (" +
         std::to_string(r.threads) + (r.threads == 1 ? " thread)" : " threads)");
}

// Fills a one-run Tally and prints its lost / gaps / reorders / corrupt summary. Failed runs show
// a dash.
std::string faults(const Result& r) {
  if (!r.ok) return "–";
  Tally t;
  t.add(r);
  return t.str();
}

}  // namespace

// Writes one progress line per run to stderr. A failed run prints only its label, backend and
// error, and skips the figures that depend on a good run.
void log_result(const char* backend, const Result& r) {
  if (!r.ok) {
    std::fprintf(stderr, "  %-22s %-6s FAILED: %s\n", r.label.c_str(), backend, r.error.c_str());
    return;
  }
  // Every u64 is cast to unsigned long long so that it matches %llu on each platform.
  std::fprintf(stderr,
               "  %-22s %-6s %9s/s  p50/p99/p999 %s ms  steady p99 %s ms  faults %s  server %s  "
               "busiest thread %s + %s  generator %s  stalls %llu (%.0f ms, %llu queued)  send "
               "lag %.1f ms\n",
               r.label.c_str(), backend, rate(r.deliveries_per_s()).c_str(), spread(r).c_str(),
               ms(steady_p99(r)).c_str(), faults(r).c_str(), pct(r.server_cpu).c_str(),
               pct(r.busiest_thread_cpu).c_str(), pct(r.other_threads_cpu).c_str(),
               pct(r.own_cpu).c_str(), static_cast<unsigned long long>(r.stalls), r.stalled_ms,
               static_cast<unsigned long long>(r.queued_stalls), r.late_ms);
}

// The blaster's figures on one line of progress output.
void log_blast(const Result& r) {
  // Prints nothing for a failed run, or for a run whose blaster wrote no message.
  if (!r.ok || r.blast.sent == 0) return;
  const BlastFigures& b = r.blast;
  u64 during = 0;
  // Sums what each player received from the blaster in the measured interval. The mean per player
  // per second is that sum ÷ players ÷ seconds. For example, 48000 over 16 players in 10 s is
  // 300/s. With no players or no measured time, the mean is 0.
  for (const u64 d : b.during) during += d;
  std::fprintf(stderr,
               "  %-22s %-6s sent %llu, received %llu of %llu, faults %llu, %.0f/s per player "
               "measured, backlog %llu, drained in %.1f s\n",
               "blaster", "relay", static_cast<unsigned long long>(b.sent),
               static_cast<unsigned long long>(b.received),
               static_cast<unsigned long long>(b.expected),
               static_cast<unsigned long long>(b.faults()),
               b.during.empty() || r.seconds <= 0
                   ? 0.0
                   : static_cast<double>(during) / static_cast<double>(b.during.size()) / r.seconds,
               static_cast<unsigned long long>(b.backlog), b.drain_s);
}

// Takes a double rather than an integer so it can serve as a Format for medians, which need not be
// whole nanoseconds.
std::string millis(double ns) {
  return fmt("%.3f", ns / 1e6);
}

std::string times(double v) {
  return fmt("%.2f×", v);
}

// The median of a series, with the number of rounds it rests on when some had no figure.
std::string median_cell(const Series& s, Format f) {
  // A series with no rounds at all reads "not measured". A series whose median has no value reads
  // "–". The count of rounds is added only when some rounds lack a figure, e.g. "1.234 (2 of 3
  // rounds)".
  if (s.empty()) return "not measured";
  const auto m = median(s);
  if (!m) return "–";
  const std::size_t n = present(s).size();
  return f(*m) + (n < s.size()
                      ? " (" + std::to_string(n) + " of " + std::to_string(s.size()) + " rounds)"
                      : "");
}

// Every round's figure, in order.
std::string round_list(const Series& s, Format f) {
  // Rounds without a figure show as a dash, in place, e.g. "1.02×, –, 0.98×".
  if (s.empty()) return "not measured";
  std::string out;
  for (const auto& x : s) out += (out.empty() ? "" : ", ") + (x ? f(*x) : std::string("–"));
  return out;
}

// An index past the last round and a round without a figure both give a dash.
std::string at(const Series& s, std::size_t i, Format f) {
  return i < s.size() && s[i] ? f(*s[i]) : "–";
}

// "relay / Redis / NATS": each measured server's median of one figure over the rounds.
std::string medians(const Rounds& rr, Quantity q, Format f) {
  // The relay's cell always comes first, reading "not measured" when it has no runs. A peer with
  // no runs is left out entirely, so the cells line up with server_names.
  std::string out = median_cell(values(rr.relay, q), f);
  for (const auto& runs : rr.peers)
    if (!runs.empty()) out += " / " + median_cell(values(runs, q), f);
  return out;
}

// Lists the names in the same order and with the same skipping as medians, so a heading built from
// it matches the cells.
std::string server_names(const Rounds& rr) {
  std::string out = "relay";
  for (std::size_t i = 0; i < kPeers.size(); ++i)
    if (!rr.peers[i].empty()) out += std::string(" / ") + server_name(kPeers[i]);
  return out;
}

// A missed target is shown in bold Markdown. Mark::not_judged falls out of the switch to the last
// return.
const char* mark_text(Mark m) {
  switch (m) {
    case Mark::met:
      return "met";
    case Mark::missed:
      return "**missed**";
    case Mark::not_judged:
      break;
  }
  return "not judged";
}

// Gives only met or missed. A verdict stays not judged only when its mark keeps the Verdict
// default.
Mark judge(bool met) {
  return met ? Mark::met : Mark::missed;
}

// A target on the median of the per-round ratios relay ÷ Redis of one figure: met when it
// is at most `limit`, or at least `limit` with `at_least`. A failed relay run misses it; a
// target with no round in which both servers have the figure is not judged. With `steady`,
// the same judgement of that figure fills the "outside generator stalls" column.
Verdict ratio_verdict(std::string target, const Rounds& rr, std::size_t peer, Quantity q,
                      double limit, bool at_least, Quantity steady) {
  // The first failed relay round, if any, becomes the text of every judgement below. The loop
  // stops once that text is set, so only the first failure is named.
  Verdict v;
  v.target = std::move(target);
  std::string failed;
  for (std::size_t i = 0; i < rr.relay.size() && failed.empty(); ++i)
    if (!rr.relay[i].ok)
      failed = "relay run of round " + std::to_string(i + 1) + " failed: " + rr.relay[i].error;
  // The checks run in a fixed order. A failed relay run wins and marks the target missed. A peer
  // with no series leaves the mark not judged. If no round has both servers' figure, the mark also
  // stays not judged. Otherwise the median is compared with the limit: for example, ratios 0.8,
  // 1.1 and 0.9 against an upper limit of 1.0 have median 0.9, which is met. The series is
  // returned so the caller can list each round.
  auto judge_ratio = [&](Quantity quantity, std::string& measured, Mark& mark) {
    const Series s = ratios(rr, quantity, peer);
    const auto m = median(s);
    if (!failed.empty()) {
      measured = failed;
      mark = Mark::missed;
    } else if (s.empty()) {
      measured = std::string(server_name(kPeers[peer])) + " not measured";
    } else if (!m) {
      measured = "no round has both servers' figure";
    } else {
      measured = "median " + median_cell(s, times);
      mark = judge(at_least ? *m >= limit : *m <= limit);
    }
    return s;
  };
  // The main figure fills measured, mark and the per-round list. The steady figure is judged only
  // when a steady quantity is given. Its round list is appended only when there are rounds and no
  // relay run failed.
  v.rounds = round_list(judge_ratio(q, v.measured, v.mark), times);
  if (steady) {
    const Series s = judge_ratio(steady, v.steady_measured, v.steady_mark);
    if (!s.empty() && failed.empty()) v.steady_measured += " (" + round_list(s, times) + ")";
  }
  return v;
}

// Every delivery of every round arrives, whole and in order.
Verdict delivery_verdict(std::string target, const std::vector<Result>& runs) {
  // The total Tally accumulates every run, while each round's entry shows that run's fault count,
  // or "failed".
  Verdict v;
  v.target = std::move(target);
  Tally total;
  v.rounds = "faults ";
  for (std::size_t i = 0; i < runs.size(); ++i) {
    Tally one;
    one.add(runs[i]);
    total.add(runs[i]);
    v.rounds += (i > 0 ? ", " : "") + (runs[i].ok ? std::to_string(one.faults()) : "failed");
  }
  v.measured = std::to_string(total.received) + " of " + std::to_string(total.expected) +
               "; faults " + total.str() +
               (total.failed > 0 ? "; runs failed: " + std::to_string(total.failed) : "");
  // Met only when there is at least one run, no run failed and no fault was counted, so an empty
  // list of runs is missed.
  v.mark = judge(!runs.empty() && total.failed == 0 && total.faults() == 0);
  return v;
}

// Eight columns, one for each cell that latency_row writes, in the same order.
const char* const kLatencyHead =
    "| server | deliveries/s | p50 / p99 / p999 ms | p99 outside generator stalls, ms | server CPU "
    "| its busiest thread + the others | lost / gaps / reorders / corrupt | generator CPU |";

// The positions rate is added only when the run counted window positions. The floor of 1e-9 s
// keeps a zero duration from dividing by zero. The row starts at "| server" so the caller can put
// its own leading cells before it.
std::string latency_row(const char* server, const Result& r) {
  const std::string positions =
      r.window_positions > 0
          ? " (positions " +
                rate(static_cast<double>(r.window_positions) / std::max(r.seconds, 1e-9)) + ")"
          : "";
  return std::string("| ") + server + " | " + rate(r.deliveries_per_s()) + positions + " | " +
         spread(r) + " | " + steady(r) + " | " + pct(r.server_cpu) + " | " + threads(r) + " | " +
         faults(r) + " | " + pct(r.own_cpu) + " |";
}

// Gives the singular for exactly one round.
std::string rounds_text(std::size_t n) {
  return n == 1 ? "1 round" : std::to_string(n) + " rounds";
}

// How the rounds of one scenario run, for the text above its table.
std::string rounds_method(std::size_t rounds, bool have_relay, const std::string& peers) {
  // The text starts with a space because it continues the caller's sentence. It covers three
  // cases: relay plus peers, relay alone, or peers alone.
  const std::string runs = " runs in " + rounds_text(rounds);
  if (have_relay && !peers.empty())
    return runs + ", relay then " + peers + " in each with the same settings";
  return runs + (have_relay ? " of the relay alone (no peer measured)"
                            : " of " + peers + " alone (the relay not measured)");
}

// The note under a medians table.
std::string medians_note(std::size_t rounds) {
  // A median of ratios can differ from a ratio of medians. For example, per-round ratios 0.8 and
  // 1.2 have median 1.0 even when the two servers' medians give another quotient.
  return std::string(
             "Each server's figure is its median over the rounds; each ratio is the median of "
             "the per-round ratios, so it need not equal the ratio of the two medians.") +
         (rounds % 2 == 0 ? " With an even number of rounds the median is the mean of the two "
                            "middle figures."
                          : "");
}

// Failed runs are ignored. The generator's peak and the longest stall keep their maximum; seconds,
// stall counts and stall times are summed, so the order of calls does not matter.
void Report::note(const Result& r) {
  if (!r.ok) return;
  generator_peak_ = std::max(generator_peak_, r.own_cpu);
  measured_s_ += r.seconds;
  stalled_ms_ += r.stalled_ms;
  stalls_ += r.stalls;
  longest_ms_ = std::max(longest_ms_, r.longest_stall_ms);
  queued_stalls_ += r.queued_stalls;
  queued_ms_ += r.queued_ms;
}

// Both marks are set from booleans. finish prints the steady column only when the steady text is
// not empty, so the steady mark of a non-latency target is never shown.
void Report::verdict(std::string target, std::string measured, bool met, std::string steady,
                     bool steady_met) {
  Verdict v;
  v.target = std::move(target);
  v.measured = std::move(measured);
  v.mark = judge(met);
  v.steady_measured = std::move(steady);
  v.steady_mark = judge(steady_met);
  add(std::move(v));
}

// Must come after every verdict has been added. It appends the targets table and the summary notes
// to md, after the scenario sections.
bool Report::finish() {
  md << "### Targets\n\n"
     << "| load shape | target | measured | per round | | outside generator stalls | |\n"
     << "|---|---|---|---|---|---|---|\n";
  bool all = true;
  bool unjudged = false;
  for (const auto& v : verdicts_) {
    // A non-empty steady text is what marks a latency target, and only those fill the two "outside
    // generator stalls" cells.
    const bool latency = !v.steady_measured.empty();
    md << "| " << v.shape << " | " << v.target << " | " << v.measured << " | " << v.rounds << " | "
       << mark_text(v.mark) << " | " << (latency ? v.steady_measured : "–") << " | "
       << (latency ? mark_text(v.steady_mark) : "") << " |\n";
    // Only a missed mark makes the result false. A target that is not judged is noted but does not
    // fail the run.
    all = all && v.mark != Mark::missed;
    unjudged = unjudged || v.mark == Mark::not_judged;
  }
  md << "\n";
  // One note or none: the note that no peer was measured takes precedence over the general note on
  // unjudged targets.
  if (!peers_measured)
    md << "No peer (Redis, NATS) was measured in this run, so the targets that are ratios to a "
          "peer's figures are not judged.\n\n";
  else if (unjudged)
    md << "A target marked not judged compares with a peer that was not measured, or had no "
          "round in which both servers gave the figure it compares.\n\n";
  // The stalled share is stalled_ms ÷ (measured_s × 1000) × 100, written as stalled_ms ÷ (10 ×
  // measured_s). For example, 50 ms in 100 s is 0.05 %. With no measured time the share is printed
  // as 0.
  md << "The generator stalled (went over 1 ms without running) " << stalls_ << " times in "
     << fmt("%.0f", measured_s_) << " s of measurement, " << fmt("%.1f", stalled_ms_)
     << " ms in all (" << fmt("%.1f %%", measured_s_ > 0 ? stalled_ms_ / (10 * measured_s_) : 0)
     << " of the time), longest " << fmt("%.1f", longest_ms_) << " ms; in " << queued_stalls_
     << " of them (" << fmt("%.1f", queued_ms_)
     << " ms) it spent most of the gap runnable, queued for a CPU. "
     << "The generator's own CPU peaked at " << fmt("%.0f %%", generator_peak_) << " of one core"
     << (generator_peak_ >= 90 ? "; where it is near 100 % the generator, not the server, "
                                 "limits the figure, which is then a lower bound"
                               : "")
     << ".\n";
  return all;
}

}  // namespace loadgen
