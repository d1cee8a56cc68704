#pragma once
// OutboundWriter: everything between a message queued for a receiver and the
// bytes in the kernel: the output limit, the decision when each receiver is
// written (end of the loop pass, or paced under load), the non-blocking
// writes, and waiting for writability when the kernel's buffer is full.
//
// A quiet receiver is written at the end of the loop pass that queued its
// bytes, so messages from many senders share one write. Under load the
// PacingController raises the interval and a receiver that keeps receiving
// is written about once per interval (FlushPacer). Each connection has at
// most one write in flight. A receiver whose write fails, or whose oldest
// unsent byte has waited longer than `max_lag` (checked every
// kLagCheckPeriod for the receivers whose kernel buffer is full), is ended
// through the EndPath after the flush or check that found it, never inside it.
//
// Thread rule: I/O thread only. Handlers it leaves pending hold its anchor,
// so the writer may be destroyed before the io_context.

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/asio.hpp"
#include "server/connection.hpp"
#include "server/connection_end.hpp"
#include "server/flush_pacer.hpp"
#include "server/handler_memory.hpp"
#include "server/pacing_controller.hpp"
#include "server/server_limits.hpp"
#include "server/server_stats.hpp"

namespace quorvane {

enum class QueueResult {
  kQueued,     // the bytes wait for the receiver's next write
  kOverLimit,  // nothing queued: the receiver passed its output limit (marked over_limit)
  kNotOpen,    // nothing queued: the receiver is closed or draining
};

class OutboundWriter {
 public:
  // How often the receivers with a full kernel buffer are checked for lag.
  static constexpr std::chrono::milliseconds kLagCheckPeriod{100};

  // A receiver the writer gives up is ended through ends (a failed write,
  // or too slow). Deliveries, writes and bytes written are counted in
  // counters.
  OutboundWriter(asio::io_context& io, const ServerLimits& limits, CoreCounters& counters,
                 EndPath& ends);
  ~OutboundWriter();
  OutboundWriter(const OutboundWriter&) = delete;
  OutboundWriter& operator=(const OutboundWriter&) = delete;

  // Queues one message for conn, whole and behind what waits.
  QueueResult Queue(const std::shared_ptr<Connection>& conn, const std::uint8_t* data,
                    std::size_t length);
  // Queues the last bytes for conn: once they are written its sending side
  // is shut down (the connection drains). Ignores the output limit.
  void QueueLast(const std::shared_ptr<Connection>& conn, const std::uint8_t* data,
                 std::size_t length);
  // Makes room for this many receivers in the flush and pacing lists, so
  // that relaying never allocates.
  void ReserveForReceivers(std::size_t receivers);
  // The pacing interval in force, in microseconds (0: unpaced).
  double PacingIntervalMicroseconds() const;

 private:
  // State that pending handlers share with the writer: their memory, and
  // whether the writer still exists.
  struct Anchor {
    bool alive = true;
    HandlerMemory flush_memory;   // the end-of-pass flush
    HandlerMemory tick_memory;    // the pacing timer
    HandlerMemory burst_memory;   // the rest of a paced burst
    HandlerMemory sample_memory;  // the busy-share sample timer
    HandlerMemory lag_memory;     // the lag check timer
  };

  // Queues conn for a write: at the end of this pass when its pacing allows
  // it, otherwise at its phase's next tick.
  void MarkQueued(const std::shared_ptr<Connection>& conn,
                  std::chrono::steady_clock::time_point now);
  // The pacing interval in force, at least a microsecond (the pacer's tick).
  std::chrono::steady_clock::duration PaceInterval() const;
  // Arms one of the writer's recurring timers: `armed` is set until it
  // fires, then on_time runs (unless the timer was cancelled or the writer
  // is gone). Its operation takes `memory`.
  void Arm(Timer& timer, std::chrono::steady_clock::time_point when, HandlerMemory& memory,
           bool& armed, void (OutboundWriter::*on_time)());
  void FlushQueued();
  void ArmPaceTimer();
  void OnPaceTick();
  void WriteBurst();
  void WriteOne(const std::shared_ptr<Connection>& conn);
  void WriteNow(const std::shared_ptr<Connection>& conn);
  void WaitWritable(const std::shared_ptr<Connection>& conn);
  // Checks the receivers with a full kernel buffer for lag, and re-arms
  // while any is left.
  void ArmLagCheck();
  void CheckLag();
  // Time between the lag marks of a receiver's buffer.
  std::chrono::steady_clock::duration LagMarkSpacing() const;
  // Busy-share sampling for the pacing controller.
  void ArmSample();
  void OnSample();

  asio::io_context& io_;
  const ServerLimits& limits_;
  CoreCounters& counters_;
  EndPath& ends_;
  std::shared_ptr<Anchor> anchor_ = std::make_shared<Anchor>();

  std::vector<std::shared_ptr<Connection>> queued_;    // to write at the end of this pass
  std::vector<std::shared_ptr<Connection>> flushing_;  // spare for FlushQueued
  std::vector<std::shared_ptr<Connection>> burst_;     // paced receivers being written
  std::vector<std::shared_ptr<Connection>>
      backlogged_;  // waited for writability since the last check
  bool lag_check_armed_ = false;
  Timer lag_timer_;
  std::size_t burst_next_ = 0;  // next of burst_ to write
  bool burst_posted_ = false;   // WriteBurst is queued
  bool flush_posted_ = false;   // FlushQueued is queued
  FlushPacer<std::shared_ptr<Connection>> pacer_{std::chrono::steady_clock::now()};
  bool pace_timer_armed_ = false;
  Timer pace_timer_;

  PacingController controller_;
  Timer sample_timer_;
  bool sample_armed_ = false;
  std::uint64_t writes_ = 0;  // writes since the last sample
  std::chrono::steady_clock::time_point sample_wall_{};
  std::chrono::nanoseconds sample_cpu_{};
};

}  // namespace quorvane
