// What the core counts and what its snapshot shows, over loopback: the
// figures behind the metrics and the status page.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "protocol/wire.hpp"
#include "support.hpp"

namespace quorvane::test {
namespace {

std::uint64_t Registrations(const CoreCounters& c, RegistrationResult r) {
  return c.registrations[static_cast<std::size_t>(r)];
}

TEST(CoreCounters, RegistrationOutcomesMessagesAndDeliveries) {
  TestServer s(2);
  Client a(s.port);
  ASSERT_EQ(a.Register("A"), 1);
  ASSERT_TRUE(s.report.WaitFor("A logged in as User 1"));
  {
    Client refused(s.port);  // slot 2, wrong version
    ASSERT_EQ(refused.Read(1), Bytes{2});
    refused.Write(VersionBytes(0x3F800000));
    EXPECT_TRUE(refused.WaitClosed(3s));
  }
  ASSERT_TRUE(s.report.WaitFor("Registering User 2 failed."));
  EXPECT_EQ(a.Read(2), (Bytes{2, 9}));  // the failed slot's departure notice
  Client b(s.port);
  ASSERT_EQ(b.Register("B"), 2);
  const auto notice = wire::MakeConnectNotice(2);
  EXPECT_EQ(a.Read(notice.size()), Bytes(notice.begin(), notice.end()));
  Client full(s.port);
  EXPECT_EQ(full.Read(1), Bytes{255});
  ASSERT_TRUE(s.report.WaitFor("Server full."));

  // Two positions and a kind-6 message from A reach B.
  a.Write(Concat(
      {Position(1, 10, 20, 30), Position(1, 11, 21, 31, 8), Message(1, 6, *wire::KindLength(6))}));
  const std::size_t sent = 14 + 14 + *wire::KindLength(6);
  EXPECT_EQ(b.Read(sent).size(), sent);

  const ServerSnapshot snap = s.Run([&] { return s.server().Snapshot(); });
  const CoreCounters& c = snap.counters;
  EXPECT_EQ(Registrations(c, RegistrationResult::kRegistered), 2u);
  EXPECT_EQ(Registrations(c, RegistrationResult::kVersionMismatch), 1u);
  EXPECT_EQ(Registrations(c, RegistrationResult::kFailed), 0u);
  EXPECT_EQ(Registrations(c, RegistrationResult::kFull), 1u);
  EXPECT_EQ(c.connections_accepted, 4u);
  EXPECT_EQ(c.messages_in_by_kind[1], 1u);
  EXPECT_EQ(c.messages_in_by_kind[8], 1u);
  EXPECT_EQ(c.messages_in_by_kind[6], 1u);
  // Deliveries: the departure notice and B's connect notice to A, A's three
  // messages to B.
  EXPECT_EQ(c.deliveries, 5u);
  // Bytes of queued messages; the registration exchange's own are not counted.
  EXPECT_EQ(c.bytes_out, 2u + notice.size() + sent);
  EXPECT_GE(c.writes, 3u);

  EXPECT_TRUE(snap.running);
  EXPECT_EQ(snap.capacity, 2);
  EXPECT_EQ(snap.registered, 2u);
  ASSERT_EQ(snap.players.size(), 2u);
  const PlayerInfo& pa = snap.players[0];
  const PlayerInfo& pb = snap.players[1];
  EXPECT_EQ(pa.slot, 1);
  EXPECT_EQ(pa.name, "A");
  EXPECT_EQ(pa.address, 0x7F000001u);
  EXPECT_EQ(pa.messages_in, 3u);
  EXPECT_TRUE(pa.position_known);
  EXPECT_EQ(pa.x, 11);
  EXPECT_EQ(pa.y, 21);
  EXPECT_EQ(pa.z, 31);
  EXPECT_GT(pa.connected_since, 1700000000);
  EXPECT_EQ(pb.slot, 2);
  EXPECT_FALSE(pb.position_known) << "a player who never reported a position is not at 0, 0, 0";
  EXPECT_NE(pa.connection_id, pb.connection_id);
}

TEST(CoreCounters, OperatorKickIsCountedAsKickedAndSurvivesStopAndStart) {
  TestServer s(2);
  Client a(s.port);
  ASSERT_EQ(a.Register("A"), 1);
  ASSERT_TRUE(s.report.WaitFor("A logged in as User 1"));
  EXPECT_EQ(s.Run([&] { return s.server().DropUser(1); }), 0);
  ASSERT_TRUE(s.report.WaitFor("A (User: 1) kicked. (kicked by the operator)"));
  EXPECT_EQ(s.Run([&] { return s.server().DropUser(1); }), 1) << "a free slot is not counted";
  // Counters belong to the live server object, not to one start.
  s.Run([&] {
    s.server().Stop();
    CServer again(s.io(), 0, 2, &s.report, TestServer::DefaultLimits());
    s.server().CopyFrom(again);
    return 0;
  });
  const CoreCounters c = s.Run([&] { return s.server().Counters(); });
  EXPECT_EQ(c.drops[static_cast<std::size_t>(DropReason::kKicked)], 1u);
  EXPECT_EQ(Registrations(c, RegistrationResult::kRegistered), 1u);
}

}  // namespace
}  // namespace quorvane::test
