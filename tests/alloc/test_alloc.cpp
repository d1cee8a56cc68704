// Steady-state relaying allocates nothing per message. The counter sits at
// the allocator itself: this executable replaces malloc, calloc, realloc,
// aligned_alloc, posix_memalign, memalign, valloc and pvalloc (on top of
// glibc's own __libc_* entry points) and every form of the global operator
// new, so an allocation is seen whichever path takes it (Asio's handler
// memory goes through aligned_alloc). Only allocations on the server's I/O
// thread are counted. (A separate executable: replacing the allocator is
// process-wide.)
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <future>
#include <new>

#include "../support.hpp"
#include "app/chat_budget.hpp"
#include "app/relay_app.hpp"
#include "ui/chat/chat_commands.hpp"

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);
void __libc_free(void* p);
}

namespace {
std::atomic<long long> g_allocations{0};
// Set on the threads whose allocations count (the server's I/O thread).
// Constant-initialised and in the executable's static TLS, so reading it
// inside malloc never allocates.
thread_local bool t_counted = false;

inline void Count() {
  if (t_counted) g_allocations.fetch_add(1, std::memory_order_relaxed);
}

bool IsPowerOfTwo(std::size_t n) {
  return n != 0 && (n & (n - 1)) == 0;
}
}  // namespace

// --- The C allocator -------------------------------------------------------

extern "C" {
void* malloc(std::size_t size) noexcept {
  Count();
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
  Count();
  return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) noexcept {
  Count();
  return __libc_realloc(p, size);
}
void* memalign(std::size_t alignment, std::size_t size) noexcept {
  Count();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  Count();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  Count();
  if (!IsPowerOfTwo(alignment) || alignment % sizeof(void*) != 0) return EINVAL;
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(std::size_t size) noexcept {
  Count();
  return __libc_valloc(size);
}
void* pvalloc(std::size_t size) noexcept {
  Count();
  return __libc_pvalloc(size);
}
void free(void* p) noexcept {
  __libc_free(p);
}
}

// --- Every global operator new and delete -----------------------------------
// They take their memory from the counted functions above, so each
// allocation is counted exactly once.

namespace {
void* NewOrThrow(std::size_t size) {
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* AlignedNewOrThrow(std::size_t size, std::align_val_t alignment) {
  const auto a = static_cast<std::size_t>(alignment);
  if (void* p = aligned_alloc(a < sizeof(void*) ? sizeof(void*) : a, size ? size : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) {
  return NewOrThrow(size);
}
void* operator new[](std::size_t size) {
  return NewOrThrow(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size ? size : 1);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return AlignedNewOrThrow(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return AlignedNewOrThrow(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return AlignedNewOrThrow(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return AlignedNewOrThrow(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace quorvane::test {
namespace {

// Keeps the compiler from dropping an allocation whose result is unused.
void* volatile g_sink = nullptr;
void* Keep(void* p) {
  g_sink = p;
  return p;
}

struct FormCase {
  const char* name;
  std::function<void()> allocate_and_release;
};

// Each allocation form is counted exactly once, and only on a counted
// thread: the counter would miss nothing the server could use.
TEST(Allocation, CounterSeesEveryAllocationForm) {
  const auto align = std::align_val_t{64};
  const FormCase cases[] = {
      {"malloc", [] { std::free(Keep(std::malloc(24))); }},
      {"calloc", [] { std::free(Keep(std::calloc(3, 8))); }},
      {"realloc of null", [] { std::free(Keep(std::realloc(nullptr, 24))); }},
      {"aligned_alloc", [] { std::free(Keep(aligned_alloc(64, 128))); }},
      {"posix_memalign",
       [] {
         void* p = nullptr;
         ASSERT_EQ(posix_memalign(&p, 64, 128), 0);
         std::free(Keep(p));
       }},
      {"memalign", [] { std::free(Keep(memalign(64, 128))); }},
      {"valloc", [] { std::free(Keep(valloc(128))); }},
      {"operator new", [] { ::operator delete(Keep(::operator new(24))); }},
      {"operator new[]", [] { ::operator delete[](Keep(::operator new[](24))); }},
      {"operator new nothrow", [] { ::operator delete(Keep(::operator new(24, std::nothrow))); }},
      {"operator new[] nothrow",
       [] { ::operator delete[](Keep(::operator new[](24, std::nothrow))); }},
      {"operator new aligned",
       [align] { ::operator delete(Keep(::operator new(24, align)), align); }},
      {"operator new[] aligned",
       [align] { ::operator delete[](Keep(::operator new[](24, align)), align); }},
      {"operator new aligned nothrow",
       [align] { ::operator delete(Keep(::operator new(24, align, std::nothrow)), align); }},
      {"operator new[] aligned nothrow",
       [align] { ::operator delete[](Keep(::operator new[](24, align, std::nothrow)), align); }},
      {"std::string", [] { Keep(std::string(100, 'x').data()); }},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    long long before = g_allocations.load();
    c.allocate_and_release();
    EXPECT_EQ(g_allocations.load() - before, 0) << "counted on an uncounted thread";

    std::thread counted([&] {
      t_counted = true;
      before = g_allocations.load();
      c.allocate_and_release();
      t_counted = false;
    });
    counted.join();
    EXPECT_EQ(g_allocations.load() - before, 1);
  }
}

// Each round every player sends one message of the kind (38 bytes of kind 2,
// or a 66-byte text message, which goes to everyone, the sender too) and
// reads what it receives. Returns the number of deliveries.
long long PlayRounds(std::vector<std::unique_ptr<Client>>& players, int rounds,
                     std::uint8_t kind = 2) {
  const std::size_t n = players.size();
  const std::size_t length = kind == wire::kKindText ? wire::kTextLength : 38;
  const std::size_t received = kind == wire::kKindText ? n : n - 1;
  long long deliveries = 0;
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < n; ++i) {
      players[i]->Write(Message(static_cast<std::uint8_t>(i + 1), kind, length, 'a'));
    }
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(players[i]->Read(length * received).size(), length * received);
      deliveries += static_cast<long long>(received);
    }
  }
  return deliveries;
}

// Registers 16 players on port, lets buffers reach their working size, and
// then counts the I/O thread's allocations over 500 rounds of kind (the
// caller has marked that thread counted).
long long AllocationsInRounds(std::uint16_t port, std::uint8_t kind) {
  std::vector<std::unique_ptr<Client>> players;
  for (int i = 0; i < 16; ++i) {
    players.push_back(std::make_unique<Client>(port));
    EXPECT_EQ(players.back()->Register("P" + std::to_string(i)), i + 1);
  }
  for (std::size_t i = 0; i < players.size(); ++i) {
    players[i]->Read(66 * (players.size() - 1 - i));  // connect notices
  }
  PlayRounds(players, 200, kind);  // warm-up: buffers reach their working size

  const long long before = g_allocations.load();
  const long long deliveries = PlayRounds(players, 500, kind);
  const long long allocations = g_allocations.load() - before;
  std::printf("kind %d: deliveries %lld, I/O-thread allocations %lld\n", kind, deliveries,
              allocations);
  return allocations;
}

// Text messages too, with the chat ring kept for the status page and the
// chat budget asked: each is copied into the ring and into the budget's
// ring of hashes, neither of which allocates once made.
TEST(Allocation, NonePerRelayedMessageInTheSteadyState) {
  for (const std::uint8_t kind : {std::uint8_t{2}, wire::kKindText}) {
    SCOPED_TRACE(static_cast<int>(kind));
    // The chat budget on, as a gate every text passes: on a clock that moves
    // 11 s per line, so every line is within the budget and relayed.
    std::unique_ptr<ChatBudget> budget;
    std::atomic<long long> seconds{0};
    TestServer s(32);
    s.Run([&] {
      s.server().KeepChat(true);
      budget = std::make_unique<ChatBudget>(
          s.server(), 8,
          [&seconds] { return ChatMeter::Time{} + std::chrono::seconds(seconds += 11); },
          [](const ChatStepEvent&) { ADD_FAILURE() << "a line was over the budget"; });
      s.server().AddTextGate(budget.get());
      t_counted = true;
      return 0;
    });
    EXPECT_EQ(AllocationsInRounds(s.port, kind), 0);
    if (kind == wire::kKindText) {
      EXPECT_EQ(s.Run([&s] { return s.server().Chat()->LastSeq(); }), 700u * 16u);
    }
  }
}

// With chat commands read, a text that is no command passes their gate
// without a copy: relaying it still allocates nothing.
TEST(Allocation, NonePerRelayedTextWithChatCommandsOn) {
  ServerLimits limits = TestServer::DefaultLimits();
  limits.bind_address = "127.0.0.1";
  RelayApp app(limits);
  std::promise<std::uint16_t> started;
  app.Post([&app, &started] {
    CServer server(app.io(), 0, 32, nullptr, app.limits());
    app.server().CopyFrom(server);
    app.server().SetUserCount(32);
    app.server().StartAccepting();
    ChatSettings settings;
    settings.commands = true;
    app.AddService(std::make_unique<chat::ChatCommands>(app, settings));
    t_counted = true;
    started.set_value(app.server().LocalPort());
  });
  EXPECT_EQ(AllocationsInRounds(started.get_future().get(), wire::kKindText), 0);
  app.Post([] { t_counted = false; });
  app.Shutdown();
}

}  // namespace
}  // namespace quorvane::test
