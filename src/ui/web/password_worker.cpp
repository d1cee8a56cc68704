#include "ui/web/password_worker.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "platform/thread_priority.hpp"
#include "platform/thread_time.hpp"
#include "ui/web/password.hpp"

namespace quorvane::web {
namespace {

using Clock = std::chrono::steady_clock;

// How long to rest after a derivation that used `used`, so that the
// derivations take at most `share` of one core.
Clock::duration PauseAfter(std::chrono::nanoseconds used, double share) {
  if (!(share > 0.0) || share >= 1.0) return Clock::duration::zero();
  const std::chrono::duration<double, std::nano> pause = used * (1.0 / share - 1.0);
  return std::chrono::duration_cast<Clock::duration>(pause);
}

}  // namespace

PasswordWorker::PasswordWorker(std::string stored, std::size_t queue_limit, double cpu_share)
    : stored_(std::move(stored)),
      queue_limit_(queue_limit),
      cpu_share_(std::clamp(cpu_share, 0.001, 1.0)) {}

PasswordWorker::~PasswordWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

bool PasswordWorker::Submit(std::string password, Executor executor, Done done) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= queue_limit_) return false;
    queue_.push_back(Job{std::move(password), executor, std::move(done)});
  }
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  wake_.notify_one();
  return true;
}

void PasswordWorker::Run() {
  // Below the relay's thread: when both want the CPU, the relay goes first.
  platform::LowerThisThreadPriority();
  Clock::time_point resume{};  // no derivation starts before this
  for (;;) {
    std::optional<Job> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait_until(lock, resume, [this] { return stopping_; });
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job.emplace(std::move(queue_.front()));
      queue_.pop_front();
    }
    const auto cpu_start = platform::ThisThreadCpuTime();
    const auto wall_start = Clock::now();
    const bool match = CheckPassword(job->password, stored_);
    std::chrono::nanoseconds used = platform::ThisThreadCpuTime() - cpu_start;
    if (used <= std::chrono::nanoseconds::zero()) {  // no CPU clock here: the wall time
      used = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - wall_start);
    }
    resume = Clock::now() + PauseAfter(used, cpu_share_);
    asio::post(job->executor, [done = std::move(job->done), match] { done(match); });
  }
}

}  // namespace quorvane::web
