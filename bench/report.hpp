// The load generator's report: number formatting, progress lines on stderr, table cells
// and rows, target verdicts and the Markdown block written on stdout (bench/run.sh puts it
// into docs/PERFORMANCE.md, so its shape is what that page shows). Main thread only.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "base.hpp"
#include "engine.hpp"
#include "statistics.hpp"

namespace loadgen {

using Format = std::string (*)(double);

// printf of one double with format f.
std::string fmt(const char* f, double v);
// Nanoseconds as milliseconds, three decimals.
std::string ms(u64 ns);
// A rate with a k or M suffix.
std::string rate(double per_s);
// A percentage, or "–" for a negative (unknown) figure.
std::string pct(double v);
// a ÷ b as "1.23×", or "–" when b is not positive.
std::string ratio(double a, double b);
// Nanoseconds as milliseconds (a Format).
std::string millis(double ns);
// A factor as "1.23×" (a Format).
std::string times(double v);

// One run's figures, and the blaster's when it had one, as progress lines on stderr.
void log_result(const char* backend, const Result& r);
void log_blast(const Result& r);

// The median of a series, with the number of rounds it rests on when some had no figure.
std::string median_cell(const Series& s, Format f);
// Round i's figure of a series, or "–".
std::string at(const Series& s, std::size_t i, Format f);
// "relay / Redis / NATS": each measured server's median of one figure over the rounds.
std::string medians(const Rounds& rr, Quantity q, Format f);
// The measured servers' names in the order medians gives their figures.
std::string server_names(const Rounds& rr);

enum class Mark : u8 { met, missed, not_judged };

struct Verdict {
  std::string shape = "–";  // the player runs' load shape the target was judged under
  std::string target, measured;
  std::string rounds = "–";  // the figure of every round, for targets judged over rounds
  Mark mark = Mark::not_judged;
  std::string steady_measured;  // empty: the target is not about latency
  Mark steady_mark = Mark::not_judged;
};

// A target on the median of the per-round ratios relay ÷ kPeers[peer] of one figure: met
// when it is at most `limit`, or at least `limit` with `at_least`; with `steady`, the same
// judgement of that figure fills the "outside generator stalls" column.
Verdict ratio_verdict(std::string target, const Rounds& rr, std::size_t peer, Quantity q,
                      double limit, bool at_least, Quantity steady = nullptr);
// Every delivery of every round arrives, whole and in order.
Verdict delivery_verdict(std::string target, const std::vector<Result>& runs);

// Collects the Markdown block, the verdicts and the stall and generator-load summaries.
class Report {
 public:
  std::ostringstream md;
  bool peers_measured = false;

  // Takes a finished run into the stall and generator-load summaries.
  void note(const Result& r);

  // Adds a verdict as it stands.
  void add(Verdict v) { verdicts_.push_back(std::move(v)); }

  // Adds a target judged on one set of runs; `steady` figures only for latency targets.
  void verdict(std::string target, std::string measured, bool met, std::string steady = {},
               bool steady_met = false);

  // Appends the targets table and the notes; true when no target was missed.
  bool finish();

 private:
  std::vector<Verdict> verdicts_;
  double generator_peak_ = 0, measured_s_ = 0, stalled_ms_ = 0, longest_ms_ = 0;
  double queued_ms_ = 0;
  u64 stalls_ = 0, queued_stalls_ = 0;
};

// The head of a latency table (after the caller's first columns).
extern const char* const kLatencyHead;
// One run's cells of a latency table, from "| <server> |" on.
std::string latency_row(const char* server, const Result& r);
// How the rounds of one scenario run, for the text above its table; `peers` names the
// measured peers ("Redis and NATS"), empty when none is.
std::string rounds_method(std::size_t rounds, bool have_relay, const std::string& peers);
// The note under a medians table.
std::string medians_note(std::size_t rounds);

}  // namespace loadgen
