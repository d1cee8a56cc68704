#pragma once
// PasswordWorker: runs password checks (a whole key derivation each, tens of
// milliseconds of CPU) on a thread of its own, so that the relay's I/O
// thread never spends that time. The checks waiting are bounded: when the
// queue is full, Submit refuses at once instead of letting it grow.
//
// Thread rule: Submit and the destructor run on one thread, the owner's (the
// status page's I/O thread). The worker thread touches nothing of its
// owner: it runs CheckPassword on the copies it was handed and posts each
// result to the executor it was given. The queue is guarded by mutex_.
//
// The worker takes a bounded share of the CPU, whatever arrives: it runs at
// the lowest thread priority, and after a derivation that used d of CPU
// time it starts the next one no earlier than d * (1 / cpu_share - 1)
// later. Checks that arrive meanwhile wait in the bounded queue.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/asio.hpp"

namespace quorvane::web {

class PasswordWorker {
 public:
  using Done = std::function<void(bool match)>;

  // Checks against `stored` (a HashPassword value); at most queue_limit
  // checks wait while one runs; cpu_share in [0.001, 1] is the share of one
  // core the derivations may take (1: back to back). The thread starts with
  // the first Submit.
  PasswordWorker(std::string stored, std::size_t queue_limit, double cpu_share);
  // Drops the checks still waiting (their done never runs), ends a pause
  // between checks, and waits for the one running to end (one derivation
  // at most).
  ~PasswordWorker();
  PasswordWorker(const PasswordWorker&) = delete;
  PasswordWorker& operator=(const PasswordWorker&) = delete;

  // Queues a check of `password`; when it has run, done(match) is posted to
  // `executor` (done is destroyed there too). False, done dropped, when
  // queue_limit checks are already waiting.
  bool Submit(std::string password, Executor executor, Done done);

 private:
  struct Job {
    std::string password;
    Executor executor;
    Done done;
  };
  void Run();

  const std::string stored_;
  const std::size_t queue_limit_;
  const double cpu_share_;
  std::mutex mutex_;
  std::condition_variable wake_;  // a job queued, or stopping_
  std::deque<Job> queue_;         // guarded by mutex_
  bool stopping_ = false;         // guarded by mutex_
  std::thread thread_;            // owner's thread only
};

}  // namespace quorvane::web
