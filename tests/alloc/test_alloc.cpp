// Steady-state relaying allocates nothing per message. Global operator new
// counts the allocations made on the server's I/O thread while players
// exchange messages after a warm-up. (A separate executable: replacing the
// global allocator is process-wide.)
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "../support.hpp"

namespace {
std::atomic<long long> g_io_allocations{0};
thread_local bool t_counted = false;  // set on the server's I/O thread
}  // namespace

void* operator new(std::size_t size) {
  if (t_counted) g_io_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace quorvane::test {
namespace {

// Each round every player sends one 38-byte message and reads everyone
// else's. Returns the number of deliveries.
long long PlayRounds(std::vector<std::unique_ptr<Client>>& players, int rounds) {
  const std::size_t n = players.size();
  long long deliveries = 0;
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < n; ++i) {
      players[i]->Write(Message(static_cast<std::uint8_t>(i + 1), 2, 38));
    }
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(players[i]->Read(38 * (n - 1)).size(), 38 * (n - 1));
      deliveries += static_cast<long long>(n - 1);
    }
  }
  return deliveries;
}

TEST(Allocation, NonePerRelayedMessageInTheSteadyState) {
  TestServer s(32);
  s.Run([] {
    t_counted = true;
    return 0;
  });
  std::vector<std::unique_ptr<Client>> players;
  for (int i = 0; i < 16; ++i) {
    players.push_back(std::make_unique<Client>(s.port));
    ASSERT_EQ(players.back()->Register("P" + std::to_string(i)), i + 1);
  }
  for (std::size_t i = 0; i < players.size(); ++i) {
    players[i]->Read(66 * (players.size() - 1 - i));  // connect notices
  }
  PlayRounds(players, 200);  // warm-up: buffers reach their working size

  const long long before = g_io_allocations.load();
  const long long deliveries = PlayRounds(players, 500);
  const long long allocations = g_io_allocations.load() - before;
  const double per_delivery = static_cast<double>(allocations) / static_cast<double>(deliveries);
  std::printf("deliveries %lld, I/O-thread allocations %lld (%.5f per delivery)\n", deliveries,
              allocations, per_delivery);
  // Deliveries are batched into writes and reads carry several messages,
  // so even one allocation per socket operation would show up here.
  EXPECT_LT(per_delivery, 0.01);
}

}  // namespace
}  // namespace quorvane::test
