#pragma once
// RefusalLog: the status page's lines for the event log. Refusals are
// rate-limited per kind (an HTTP status, or one of the kinds below): at most
// one line per kind and period, and the next one says how many were left
// out, so that a flood of bad requests cannot flood the log. Every refusal
// is counted, logged or not, for the metrics.
//
// Thread rule: one thread (the page's I/O thread); log runs there.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvane::web {

// Kinds of refusal lines besides the HTTP statuses.
inline constexpr unsigned kLogAddressCeiling = 1000;
inline constexpr unsigned kLogQueueFull = 1001;

// The refusal kinds by the label the metrics give them.
struct RefusalKind {
  unsigned kind;      // an HTTP status or one of the kinds above
  const char* label;  // metric label value
};
inline constexpr RefusalKind kRefusalKinds[] = {
    {400, "bad_request"},
    {401, "wrong_password"},
    {403, "forbidden"},
    {405, "method_not_allowed"},
    {413, "body_too_large"},
    {415, "unsupported_media_type"},
    {421, "wrong_host"},
    {429, "password_penalty"},
    {431, "head_too_large"},
    {503, "connection_limit"},
    {kLogAddressCeiling, "address_connection_limit"},
    {kLogQueueFull, "password_queue_full"},
};
// Label of the kinds kRefusalKinds does not name.
inline constexpr const char* kOtherRefusalLabel = "other";

// Refusals of one label since the log was made.
struct RefusalCount {
  const char* label = "";
  std::uint64_t count = 0;
};

class RefusalLog {
 public:
  using Sink = std::function<void(std::string)>;

  // log: one event-log line; period: the least time between two lines of a kind.
  explicit RefusalLog(Sink log, std::chrono::seconds period = std::chrono::seconds(30));
  // Logs `line`, not rate-limited (start and stop lines).
  void Line(std::string line);
  // Logs `line` of `kind` unless one of that kind went out within the period.
  void Limited(unsigned kind, const std::string& line);
  // Refusals counted by Limited: one entry per row of kRefusalKinds, in its
  // order, then kOtherRefusalLabel for every other kind.
  std::vector<RefusalCount> Counts() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Kind {
    Clock::time_point last{};
    std::size_t quiet = 0;   // lines left out since the last one
    std::uint64_t seen = 0;  // refusals of this kind, logged or not
  };

  Sink log_;
  std::chrono::seconds period_;
  std::unordered_map<unsigned, Kind> kinds_;
};

}  // namespace quorvane::web
