#include "ui/web/password_worker.hpp"

#include <optional>
#include <utility>

#include "ui/web/password.hpp"

namespace quorvane::web {

PasswordWorker::PasswordWorker(std::string stored, std::size_t queue_limit)
    : stored_(std::move(stored)), queue_limit_(queue_limit) {}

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
  for (;;) {
    std::optional<Job> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job.emplace(std::move(queue_.front()));
      queue_.pop_front();
    }
    const bool match = CheckPassword(job->password, stored_);
    asio::post(job->executor, [done = std::move(job->done), match] { done(match); });
  }
}

}  // namespace quorvane::web
