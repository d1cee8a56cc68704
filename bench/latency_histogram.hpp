// Log-linear latency histogram: 32 buckets per power of two, so any reported
// percentile is within about 3 % of the true value. Recording is a few
// instructions, cheap enough for every delivery at millions per second.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace loadgen {

// Single-threaded: one instance belongs to one measurement loop.
class LatencyHistogram {
 public:
  // Adds one sample in nanoseconds.
  void record(std::uint64_t ns) {
    ++buckets_[index(ns)];
    ++count_;
    if (ns > max_) max_ = ns;
  }

  // Number of samples recorded since the last clear().
  std::uint64_t count() const { return count_; }

  // Largest sample recorded, in nanoseconds.
  std::uint64_t max() const { return max_; }

  // Value in nanoseconds below which a fraction q (0..1) of the samples lie
  // (middle of the bucket that holds that rank); 0 when empty.
  std::uint64_t percentile(double q) const {
    if (count_ == 0) return 0;
    auto rank = static_cast<std::uint64_t>(q * static_cast<double>(count_));
    if (rank >= count_) rank = count_ - 1;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
      seen += buckets_[i];
      if (seen > rank) return middle(i);
    }
    return max_;
  }

  // Forgets all samples.
  void clear() {
    buckets_.fill(0);
    count_ = 0;
    max_ = 0;
  }

 private:
  static constexpr unsigned kSubBits = 5;
  static constexpr std::uint64_t kSub = 1u << kSubBits;

  static std::size_t index(std::uint64_t v) {
    if (v < kSub) return static_cast<std::size_t>(v);
    const auto msb = static_cast<unsigned>(std::bit_width(v) - 1);
    const unsigned shift = msb - kSubBits;
    return static_cast<std::size_t>((shift + 1) * kSub + ((v >> shift) - kSub));
  }

  static std::uint64_t middle(std::size_t i) {
    if (i < kSub) return i;
    const auto shift = static_cast<unsigned>(i / kSub - 1);
    const std::uint64_t top = kSub + i % kSub;
    const std::uint64_t low = top << shift;
    return low + ((std::uint64_t{1} << shift) >> 1);
  }

  std::array<std::uint64_t, 64 * kSub> buckets_{};
  std::uint64_t count_ = 0;
  std::uint64_t max_ = 0;
};

}  // namespace loadgen
