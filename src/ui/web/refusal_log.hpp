#pragma once
// RefusalLog: the status page's lines for the event log. Refusals are
// rate-limited per kind (an HTTP status, or one of the kinds below): at most
// one line per kind and period, and the next one says how many were left
// out, so that a flood of bad requests cannot flood the log.
//
// Thread rule: one thread (the page's I/O thread); log runs there.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>

namespace quorvane::web {

// Kinds of refusal lines besides the HTTP statuses.
inline constexpr unsigned kLogAddressCeiling = 1000;
inline constexpr unsigned kLogQueueFull = 1001;

class RefusalLog {
 public:
  using Sink = std::function<void(std::string)>;

  // log: one event-log line; period: the least time between two lines of a kind.
  explicit RefusalLog(Sink log, std::chrono::seconds period = std::chrono::seconds(30));
  // Logs `line`, not rate-limited (start and stop lines).
  void Line(std::string line);
  // Logs `line` of `kind` unless one of that kind went out within the period.
  void Limited(unsigned kind, const std::string& line);

 private:
  using Clock = std::chrono::steady_clock;
  struct Kind {
    Clock::time_point last{};
    std::size_t quiet = 0;  // lines left out since the last one
  };

  Sink log_;
  std::chrono::seconds period_;
  std::unordered_map<unsigned, Kind> kinds_;
};

}  // namespace quorvane::web
