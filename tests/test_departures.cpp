// Every way a connection that holds a slot ends: the event-log row that
// names the reason, what the players left receive, and the reason counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "protocol/wire.hpp"
#include "support.hpp"

namespace quorvane::test {
namespace {

// Queues n server texts for slot in one handler, with no write in between.
void Flood(TestServer& s, int slot, int n) {
  const auto text = wire::MakeServerText("flood", 5);
  s.Run([&] {
    for (int i = 0; i < n; ++i) {
      s.server().SendToUser(slot, text.data(), static_cast<int>(text.size()));
    }
    return 0;
  });
}

TEST(Departure, EachCauseNamesItsReasonInTheRowAndIsCounted) {
  const Bytes departure{2, 9};
  const Bytes shutdown(wire::kShutdownNotice.begin(), wire::kShutdownNotice.end());
  struct Case {
    const char* name;
    bool registers;  // Bob registers in slot 2 before the cause
    std::function<void(ServerLimits&)> limit;
    // What ends Bob; a newcomer it connects lives until the checks are done.
    std::function<void(TestServer&, Client& bob, std::optional<Client>& newcomer)> cause;
    std::string line;         // the event-log line the end writes
    Bytes watcher_gets;       // what the registered player in slot 1 receives
    DropReason counted;       // the reason counted
    std::uint64_t count = 1;  // how many times
  } cases[] = {
      {"quit", true, nullptr,
       [](TestServer&, Client& bob, auto&) {
         bob.Write({'/', 'q', 'u', 'i'});
       },
       "Bob (User: 2) kicked. (quit)", departure, DropReason::kQuit},
      {"closed by the client", true, nullptr,
       [](TestServer&, Client& bob, auto&) { bob.socket().close(); },
       "Bob (User: 2) kicked. (closed by the client)", departure, DropReason::kClosed},
      {"protocol error", true, nullptr,
       [](TestServer&, Client& bob, auto&) {
         bob.Write({1, 200, 0, 0});
       },
       "Bob (User: 2) kicked. (protocol error)", departure, DropReason::kProtocolError},
      {"kicked", true, nullptr,
       [](TestServer& s, Client&, auto&) {
         EXPECT_EQ(s.Run([&] { return s.server().DropUser(2); }), 0);
       },
       "Bob (User: 2) kicked. (kicked by the operator)", departure, DropReason::kKicked},
      {"banned", true, nullptr,
       [](TestServer& s, Client&, auto&) {
         EXPECT_EQ(s.Run([&] { return s.server().DropUser(2, DropReason::kBanned); }), 0);
       },
       "Bob (User: 2) kicked. (banned)", departure, DropReason::kBanned},
      {"over the memory cap", true, [](ServerLimits& l) { l.output_limit = 200; },
       [](TestServer& s, Client&, auto&) { Flood(s, 2, 4); },
       "Bob (User: 2) kicked. (over the memory cap)", departure, DropReason::kOutputLimit},
      {"too slow", true, [](ServerLimits& l) { l.max_lag = std::chrono::milliseconds(100); },
       [](TestServer& s, Client&, auto&) {
         Flood(s, 2, 40000);
       },  // far more than the kernel buffers
       "Bob (User: 2) kicked. (too slow)", departure, DropReason::kLag},
      {"registration failed", false, nullptr,
       [](TestServer&, Client& bob, auto&) { bob.Write(VersionBytes(0x3F800000)); },
       " (User: 2) kicked. (registration failed)", departure, DropReason::kRegistrationFailed},
      {"registration timed out", false,
       [](ServerLimits& l) { l.registration_deadline = std::chrono::milliseconds(200); },
       [](TestServer&, Client&, auto&) {}, " (User: 2) kicked. (registration timed out)", departure,
       DropReason::kRegistrationTimedOut},
      {"taken over",
       false,
       [](ServerLimits& l) { l.stall_time = std::chrono::milliseconds(100); },
       [](TestServer& s, Client&, std::optional<Client>& newcomer) {
         newcomer.emplace(s.port);  // the table is full: it takes the silent exchange's slot
         EXPECT_EQ(newcomer->Read(1), Bytes{2});
       },
       "Registering User 2 failed: no step completed for 100 ms; its slot went to a newcomer.",
       {},
       DropReason::kTakenOver},
      // Program end writes no row: every registered player gets the notice.
      {"shut down", true, nullptr, [](TestServer& s, Client&, auto&) { s.Shutdown(); }, "",
       shutdown, DropReason::kShutdown, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerLimits limits = TestServer::DefaultLimits();
    if (c.limit) c.limit(limits);
    TestServer s(2, limits);
    Client watcher(s.port);
    ASSERT_EQ(watcher.Register("W"), 1);
    Client bob(s.port, 4096);
    if (c.registers) {
      ASSERT_EQ(bob.Register("Bob"), 2);
      ASSERT_EQ(watcher.Read(66).size(), 66u);  // Bob's connect notice
    } else {
      ASSERT_EQ(bob.Read(1), Bytes{2});
    }
    std::optional<Client> newcomer;
    c.cause(s, bob, newcomer);
    if (!c.line.empty()) {
      EXPECT_TRUE(s.report.WaitFor(c.line, 5s));
    }
    if (!c.watcher_gets.empty()) {
      EXPECT_EQ(watcher.Read(c.watcher_gets.size()), c.watcher_gets);
    }
    const auto events = s.report.Events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string& e) { return e.find(" kicked.") != e.npos; }),
              c.line.find(" kicked. (") != std::string::npos ? 1 : 0);
    const CoreCounters counters = s.Run([&] { return s.server().Counters(); });
    for (std::size_t r = 0; r < counters.drops.size(); ++r) {
      EXPECT_EQ(counters.drops[r], r == static_cast<std::size_t>(c.counted) ? c.count : 0u)
          << "counted as " << DropReasonLabel(static_cast<DropReason>(r));
    }
  }
}

}  // namespace
}  // namespace quorvane::test
