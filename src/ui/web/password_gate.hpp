#pragma once
// PasswordGate: the status page's Gatekeeper. It keeps each address's wrong
// passwords and penalty time (auth_delay after the first, doubling per
// failure up to auth_delay_cap; the 1024 addresses idle longest are
// remembered at most), the password that last matched (PasswordChecker:
// one HMAC), and runs key derivations on its PasswordWorker, one per
// address at a time.
//
// Thread rule: every member on the page's I/O thread. The worker thread
// touches nothing here (see PasswordWorker); results come back as handlers
// posted to the executor given to Submit.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/asio.hpp"
#include "ui/service/tcp_connection.hpp"
#include "ui/web/page_handler.hpp"
#include "ui/web/password.hpp"
#include "ui/web/password_worker.hpp"

namespace quorvane::web {

struct GateSettings {
  std::string password_hash;                        // empty: no password
  std::chrono::milliseconds auth_delay{1000};       // the penalty after the first wrong one
  std::chrono::milliseconds auth_delay_cap{30000};  // the longest penalty time
  std::size_t queue_limit = 8;                      // derivations waiting for the worker
  double cpu_share = 0.25;                          // share of one core for derivations
};

class PasswordGate final : public Gatekeeper {
 public:
  // The worker's thread starts with the first Submit.
  explicit PasswordGate(GateSettings settings);

  // Gatekeeper (page_handler.hpp), over the state kept here.
  bool PasswordSet() const override;
  Penalty PenaltyOf(std::uint32_t address) const override;
  bool Checking(std::uint32_t address) const override;
  bool Remembers(std::string_view password) const override;
  void Remember(std::string_view password) override;
  int CountFailure(std::uint32_t address) override;
  void Forgive(std::uint32_t address) override;

  // Queues a derivation of `password` for `address` (Checking is true for
  // it until the handlers done(match) queues have run); done(match) is
  // posted to `executor`. False,
  // done dropped, when the worker's queue is full.
  bool Submit(std::string password, std::uint32_t address, Executor executor,
              std::function<void(bool match)> done);
  // Wrong passwords from the address since its last success.
  int FailureCount(std::uint32_t address) const;
  // The penalty time the address's next wrong password would start.
  std::chrono::milliseconds NextFailureDelay(std::uint32_t address) const;
  // Derivations handed to the worker so far.
  std::uint64_t ChecksRun() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Failures {
    int count = 0;
    Clock::time_point not_before{};  // the end of the penalty time
    Clock::time_point last{};
  };
  std::chrono::milliseconds DelayFor(int failures) const;

  GateSettings settings_;
  std::unordered_map<std::uint32_t, Failures> failures_;  // by address
  // Addresses with a derivation at the worker; shared with the posted
  // results, which may outlive the gate.
  std::shared_ptr<std::unordered_set<std::uint32_t>> checking_;
  std::uint64_t checks_run_ = 0;
  PasswordChecker checker_;  // never matches when the hash is empty
  PasswordWorker worker_;    // declared last: destroyed first, its thread joined
};

// Runs the derivation of `password` for the connection's address on the
// gate's worker and waits for it: queue_full when the gate would not take
// it, unfinished when the connection stopped first. I/O thread.
asio::awaitable<CheckResult> Derive(service::TcpConnection& connection, PasswordGate& gate,
                                    std::string password);

}  // namespace quorvane::web
