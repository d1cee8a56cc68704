#include "server/outbound_writer.hpp"

#include <algorithm>

#include "platform/thread_time.hpp"
#include "server/io_thread.hpp"

namespace quorvane {

using Clock = std::chrono::steady_clock;

OutboundWriter::OutboundWriter(asio::io_context& io, const ServerLimits& limits,
                               CoreCounters& counters, EndPath& ends)
    : io_(io),
      limits_(limits),
      counters_(counters),
      ends_(ends),
      lag_timer_(io.get_executor()),
      pace_timer_(io.get_executor()),
      controller_(limits.flush_interval, limits.pacing_share_percent / 100.0),
      sample_timer_(io.get_executor()) {}

OutboundWriter::~OutboundWriter() {
  anchor_->alive = false;
}

QueueResult OutboundWriter::Queue(const std::shared_ptr<Connection>& conn, const std::uint8_t* data,
                                  std::size_t length) {
  if (!conn->IsRegistered()) return QueueResult::kNotOpen;
  if (conn->over_limit) return QueueResult::kOverLimit;
  if (conn->out.Size() + length > limits_.output_limit) {
    conn->over_limit = true;
    return QueueResult::kOverLimit;
  }
  ++counters_.deliveries;
  if (conn->queued) {
    conn->out.Append(data, length);
    return QueueResult::kQueued;
  }
  // The first bytes since the last write: note when they came, for the lag.
  const auto now = Clock::now();
  conn->out.Mark(now, LagMarkSpacing());
  conn->out.Append(data, length);
  MarkQueued(conn, now);
  return QueueResult::kQueued;
}

void OutboundWriter::QueueLast(const std::shared_ptr<Connection>& conn, const std::uint8_t* data,
                               std::size_t length) {
  if (!conn->IsRegistered()) return;
  conn->out.Append(data, length);
  conn->SetState(ConnState::kDraining);
  if (!conn->queued) MarkQueued(conn, Clock::now());
}

void OutboundWriter::ReserveForReceivers(std::size_t receivers) {
  // Grown in steps when connections arrive: each receiver waits in at most
  // one list at a time, and the burst may hold it twice (a round being
  // written and the next one taken).
  if (queued_.capacity() >= receivers) return;
  const std::size_t room = std::max<std::size_t>(receivers, 2 * queued_.capacity());
  queued_.reserve(room);
  flushing_.reserve(room);
  backlogged_.reserve(room);
  burst_.reserve(2 * room);
  pacer_.Reserve(room);
}

double OutboundWriter::PacingIntervalMicroseconds() const {
  return std::chrono::duration<double, std::micro>(controller_.Interval()).count();
}

void OutboundWriter::MarkQueued(const std::shared_ptr<Connection>& conn, Clock::time_point now) {
  conn->queued = true;
  if (controller_.Interval() > std::chrono::nanoseconds::zero() &&
      !pacer_.Request(conn, conn->id, conn->flush_due, now, PaceInterval())) {
    ArmPaceTimer();
    return;
  }
  queued_.push_back(conn);
  if (flush_posted_) return;
  flush_posted_ = true;
  // Runs behind the handlers already queued in this pass of the loop, so
  // everything relayed meanwhile goes out in one write per receiver.
  asio::post(io_.get_executor(), BindMemory(anchor_->flush_memory, [this, anchor = anchor_] {
               if (!anchor->alive) return;
               flush_posted_ = false;
               FlushQueued();
             }));
}

void OutboundWriter::FlushQueued() {
  const EndPath::Hold hold(ends_);  // receivers whose write failed end after the pass
  flushing_.swap(queued_);
  for (auto& conn : flushing_) WriteOne(conn);
  flushing_.clear();
}

Clock::duration OutboundWriter::PaceInterval() const {
  return std::chrono::duration_cast<Clock::duration>(
      std::max<std::chrono::nanoseconds>(controller_.Interval(), std::chrono::microseconds(1)));
}

void OutboundWriter::Arm(Timer& timer, Clock::time_point when, HandlerMemory& memory, bool& armed,
                         void (OutboundWriter::*on_time)()) {
  armed = true;
  timer.expires_at(when);
  timer.async_wait(
      BindMemory(memory, [this, anchor = anchor_, &armed, on_time](const error_code& ec) {
        if (!anchor->alive) return;
        armed = false;
        if (!ec) (this->*on_time)();
      }));
}

void OutboundWriter::ArmPaceTimer() {
  if (pace_timer_armed_) return;
  const auto tick = pacer_.NextTick(Clock::now(), PaceInterval());
  if (tick) {
    Arm(pace_timer_, *tick, anchor_->tick_memory, pace_timer_armed_, &OutboundWriter::OnPaceTick);
  }
}

void OutboundWriter::OnPaceTick() {
  // A receiver that waits was queued under a longer interval than the one in
  // force now: the pacer treats a changed interval as "every phase due".
  const auto interval = PaceInterval();
  const auto now = Clock::now();
  const std::size_t first = burst_.size();
  pacer_.TakeDue(now, interval, burst_);
  for (std::size_t i = first; i < burst_.size(); ++i) {
    decltype(pacer_)::Charge(burst_[i]->flush_due, now, interval);
  }
  if (!burst_posted_) WriteBurst();
  ArmPaceTimer();
}

void OutboundWriter::WriteBurst() {
  // A phase's writes go out sixteen at a time, with the loop's other
  // handlers in between: a message read meanwhile still reaches the
  // receivers of this burst that are not written yet, instead of waiting a
  // whole interval for their next turn.
  constexpr std::size_t kWritesPerTurn = 16;
  const EndPath::Hold hold(ends_);  // receivers whose write failed end after the turn
  burst_posted_ = false;
  const std::size_t end = std::min(burst_.size(), burst_next_ + kWritesPerTurn);
  for (; burst_next_ < end; ++burst_next_) WriteOne(burst_[burst_next_]);
  if (burst_next_ < burst_.size()) {
    burst_posted_ = true;
    asio::post(io_.get_executor(), BindMemory(anchor_->burst_memory, [this, anchor = anchor_] {
                 if (anchor->alive) WriteBurst();
               }));
  } else {
    burst_.clear();
    burst_next_ = 0;
  }
}

void OutboundWriter::WriteOne(const std::shared_ptr<Connection>& conn) {
  conn->queued = false;
  if (conn->IsOpen() && !conn->waiting_writable) WriteNow(conn);
}

void OutboundWriter::WriteNow(const std::shared_ptr<Connection>& conn) {
  // A direct non-blocking send: on the usual path the bytes go to the
  // kernel at once and no completion handler is involved at all. Only when
  // the kernel's buffer is full does the connection wait to be writable.
  ++writes_;
  if (!sample_armed_) ArmSample();
  while (!conn->out.Empty()) {
    error_code ec;
    const std::size_t n =
        conn->socket.write_some(asio::buffer(conn->out.Data(), conn->out.Size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      WaitWritable(conn);
      return;
    }
    if (ec) {
      ends_.End(conn, DropReason::kWriteFailed);
      return;
    }
    conn->out.Consume(n);
    ++counters_.writes;
    counters_.bytes_out += n;
  }
  if (conn->state() == ConnState::kDraining) {
    // Everything, the shutdown notice last, is written: send FIN and let
    // the session read until the client closes or time runs out.
    error_code ignored;
    conn->socket.shutdown(Socket::shutdown_send, ignored);
  }
}

void OutboundWriter::WaitWritable(const std::shared_ptr<Connection>& conn) {
  conn->waiting_writable = true;
  if (limits_.max_lag > limits_.max_lag.zero() && !conn->lag_watched) {
    conn->lag_watched = true;
    backlogged_.push_back(conn);
    if (!lag_check_armed_) ArmLagCheck();
  }
  conn->socket.async_wait(
      Socket::wait_write,
      BindMemory(conn->write_memory, [this, conn, anchor = anchor_](const error_code& ec) {
        conn->waiting_writable = false;
        if (!anchor->alive || !conn->IsOpen()) return;
        if (ec) {
          ends_.End(conn, DropReason::kWriteFailed);
        } else {
          WriteNow(conn);
        }
      }));
}

void OutboundWriter::ArmLagCheck() {
  Arm(lag_timer_, Clock::now() + kLagCheckPeriod, anchor_->lag_memory, lag_check_armed_,
      &OutboundWriter::CheckLag);
}

void OutboundWriter::CheckLag() {
  // Only a receiver whose kernel buffer filled up can fall behind: every
  // other one is written at least once per pacing interval. Each receiver
  // stays on the list until it is found written out or closed.
  const auto now = Clock::now();
  const EndPath::Hold hold(ends_);  // receivers too far behind end after the check
  std::erase_if(backlogged_, [&](const std::shared_ptr<Connection>& conn) {
    if (conn->IsOpen() && (conn->waiting_writable || !conn->out.Empty())) {
      if (conn->out.Lag(now) <= limits_.max_lag) return false;
      ends_.End(conn, DropReason::kLag);
    }
    conn->lag_watched = false;
    return true;
  });
  if (!backlogged_.empty()) ArmLagCheck();
}

Clock::duration OutboundWriter::LagMarkSpacing() const {
  // Marks a thirty-second of the lag limit apart: the oldest byte's age is
  // known to within 3 %, and the marks last for twice the limit.
  return std::max<Clock::duration>(limits_.max_lag / 32, std::chrono::milliseconds(1));
}

void OutboundWriter::ArmSample() {
  if (limits_.flush_interval <= limits_.flush_interval.zero()) return;
  writes_ = 0;
  sample_wall_ = Clock::now();
  sample_cpu_ = platform::ThisThreadCpuTime();
  Arm(sample_timer_, sample_wall_ + PacingController::kPeriod, anchor_->sample_memory,
      sample_armed_, &OutboundWriter::OnSample);
}

void OutboundWriter::OnSample() {
  controller_.SetBound(limits_.flush_interval);
  if (writes_ == 0) {
    // Nothing was written for a whole period: the next write starts afresh.
    controller_.Idle();
    return;
  }
  const auto cpu = platform::ThisThreadCpuTime() - sample_cpu_;
  const auto wall = Clock::now() - sample_wall_;
  controller_.Update(cpu, wall);
  ArmSample();
}

}  // namespace quorvane
