#pragma once
// LineLimiter: keeps one kind of event-log line from flooding the log. At
// most `burst` lines of the kind pass in each `window`; the ones held back
// are counted, and the next line that passes says how many there were.
//
// Thread rule: none of its own; used on the I/O thread by its owner.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quorvane {

class LineLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // The usual allowance: ten lines of a kind in ten seconds.
  LineLimiter() : LineLimiter(10, std::chrono::seconds(10)) {}
  LineLimiter(std::size_t burst, Clock::duration window) : burst_(burst), window_(window) {}

  // The line to write now (text, followed by the count of lines held back
  // since the last one that passed), or nothing when it is held back.
  std::optional<std::string> Pass(std::string text, Clock::time_point now = Clock::now()) {
    if (now - window_start_ >= window_) {
      window_start_ = now;
      passed_ = 0;
    }
    if (passed_ >= burst_) {
      ++held_back_;
      return std::nullopt;
    }
    ++passed_;
    if (held_back_ > 0) {
      text += " (" + std::to_string(held_back_) + " more like this not shown)";
      held_back_ = 0;
    }
    return text;
  }

 private:
  std::size_t burst_;
  Clock::duration window_;
  Clock::time_point window_start_{};
  std::size_t passed_ = 0;
  std::uint64_t held_back_ = 0;
};

}  // namespace quorvane
