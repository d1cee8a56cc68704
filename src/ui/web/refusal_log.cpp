#include "ui/web/refusal_log.hpp"

#include <utility>

namespace quorvane::web {

RefusalLog::RefusalLog(Sink log, std::chrono::seconds period)
    : log_(std::move(log)), period_(period) {}

void RefusalLog::Line(std::string line) {
  if (log_) log_(std::move(line));
}

void RefusalLog::Limited(unsigned kind, const std::string& line) {
  Kind& state = kinds_[kind];
  const auto now = Clock::now();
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

}  // namespace quorvane::web
