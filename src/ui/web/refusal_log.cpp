/*
 * Sends event-log lines to the sink and thins out refusal lines by kind. Limited counts every
 * refusal in its kind's entry of kinds_ and writes at most one line per period through Line.
 * Counts turns those tallies into metric labels.
 */
#include "ui/web/refusal_log.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace quorvane::web {

RefusalLog::RefusalLog(Sink log, std::chrono::seconds period)
    : log_(std::move(log)), period_(period) {}

void RefusalLog::Line(std::string line) {
  if (log_) log_(std::move(line));
}

void RefusalLog::Limited(unsigned kind, const std::string& line) {
  Kind& state = kinds_[kind];
  ++state.seen;
  const auto now = Clock::now();
  // A default time_point means the kind has never been logged, so its first refusal always goes
  // out. With a 30 s period, refusals at 0, 10, 20 and 35 s log only the first and the last, and
  // the last one says 2 more.
  if (state.last != Clock::time_point{} && now - state.last < period_) {
    ++state.quiet;
    return;
  }
  std::string text = line;
  if (state.quiet > 0) {
    text += " (" + std::to_string(state.quiet) + " more like it since the last line)";
  }
  state.last = now;
  state.quiet = 0;
  Line(std::move(text));
}

std::vector<RefusalCount> RefusalLog::Counts() const {
  std::vector<RefusalCount> counts;
  counts.reserve(std::size(kRefusalKinds) + 1);
  for (const RefusalKind& named : kRefusalKinds) {
    const auto it = kinds_.find(named.kind);
    counts.push_back({named.label, it == kinds_.end() ? 0 : it->second.seen});
  }
  RefusalCount other{kOtherRefusalLabel, 0};
  for (const auto& [kind, state] : kinds_) {
    const bool named = std::any_of(std::begin(kRefusalKinds), std::end(kRefusalKinds),
                                   [kind = kind](const RefusalKind& k) { return k.kind == kind; });
    if (!named) other.count += state.seen;
  }
  counts.push_back(other);
  return counts;
}

}  // namespace quorvane::web
