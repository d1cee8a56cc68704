#include "ui/web/password_gate.hpp"

#include <algorithm>
#include <optional>
#include <utility>

// g++ 12 reports -Wmismatched-new-delete on the frame of a coroutine that
// awaits Asio's operations: a false positive, silenced for this file only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quorvane::web {
namespace {

// Addresses whose wrong passwords are remembered; the one idle longest goes first.
constexpr std::size_t kMaxRememberedAddresses = 1024;

}  // namespace

PasswordGate::PasswordGate(GateSettings settings)
    : settings_(std::move(settings)),
      checking_(std::make_shared<std::unordered_set<std::uint32_t>>()),
      checker_(settings_.password_hash),
      worker_(settings_.password_hash, settings_.queue_limit, settings_.cpu_share) {}

bool PasswordGate::PasswordSet() const {
  return !settings_.password_hash.empty();
}

Gatekeeper::Penalty PasswordGate::PenaltyOf(std::uint32_t address) const {
  const auto it = failures_.find(address);
  if (it == failures_.end()) return {};
  const auto now = Clock::now();
  Penalty penalty;
  penalty.failures = it->second.count;
  if (now < it->second.not_before) {
    penalty.wait = std::chrono::ceil<std::chrono::milliseconds>(it->second.not_before - now);
  }
  return penalty;
}

bool PasswordGate::Checking(std::uint32_t address) const {
  return checking_->contains(address);
}

bool PasswordGate::Remembers(std::string_view password) const {
  return checker_.Remembers(password);
}

void PasswordGate::Remember(std::string_view password) {
  checker_.Remember(password);
}

int PasswordGate::CountFailure(std::uint32_t address) {
  if (failures_.size() >= kMaxRememberedAddresses && !failures_.contains(address)) {
    const auto oldest = std::min_element(
        failures_.begin(), failures_.end(),
        [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    failures_.erase(oldest);
  }
  Failures& failures = failures_[address];
  ++failures.count;
  const auto now = Clock::now();
  failures.last = now;
  failures.not_before = now + DelayFor(failures.count);
  return failures.count;
}

void PasswordGate::Forgive(std::uint32_t address) {
  failures_.erase(address);
}

bool PasswordGate::Submit(std::string password, std::uint32_t address, Executor executor,
                          std::function<void(bool match)> done) {
  // The address counts as checking until its waiter has taken the result:
  // done() only queues the waiter's resumption, so the erase is queued
  // behind it. A guess handled in between is refused as running, never
  // checked a second time before the first one's failure is counted.
  const bool queued = worker_.Submit(
      std::move(password), executor,
      [checking = std::weak_ptr(checking_), address, executor, done = std::move(done)](bool match) {
        done(match);
        asio::post(executor, [checking, address] {
          if (const auto held = checking.lock()) held->erase(address);
        });
      });
  if (!queued) return false;
  ++checks_run_;
  checking_->insert(address);
  return true;
}

int PasswordGate::FailureCount(std::uint32_t address) const {
  const auto it = failures_.find(address);
  return it == failures_.end() ? 0 : it->second.count;
}

std::chrono::milliseconds PasswordGate::NextFailureDelay(std::uint32_t address) const {
  return DelayFor(FailureCount(address) + 1);
}

std::uint64_t PasswordGate::ChecksRun() const {
  return checks_run_;
}

std::chrono::milliseconds PasswordGate::DelayFor(int failures) const {
  if (failures <= 0) return std::chrono::milliseconds(0);
  auto delay = settings_.auth_delay;
  for (int i = 1; i < failures && delay < settings_.auth_delay_cap; ++i) delay *= 2;
  return std::min(delay, settings_.auth_delay_cap);
}

asio::awaitable<CheckResult> Derive(service::TcpConnection& connection, PasswordGate& gate,
                                    std::string password) {
  bool queued = false;
  const std::optional<bool> match = co_await connection.Await<bool>(
      [&](std::function<void(bool)> deliver) {
        queued = gate.Submit(std::move(password), connection.address(), connection.executor(),
                             std::move(deliver));
        return queued;
      },
      std::nullopt);
  if (!queued) co_return CheckResult::queue_full;
  // Only Stop ends the wait without a result.
  if (!match) co_return CheckResult::unfinished;
  co_return *match ? CheckResult::match : CheckResult::mismatch;
}

}  // namespace quorvane::web
