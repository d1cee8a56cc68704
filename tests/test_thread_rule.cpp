// The server core's entry points check that they run on its I/O thread.
// The check is active in debug and sanitizer builds only, so this test
// exists only there.
#include "server/io_thread.hpp"

#ifdef QUORVANE_RUNTIME_CHECKS

#include <gtest/gtest.h>

#include "support.hpp"

namespace quorvane::test {
namespace {

TEST(ThreadRuleDeathTest, EntryPointsAbortOutsideTheIoThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::uint8_t message[] = {0, 2};
  EXPECT_DEATH(
      {
        TestServer s(2);
        s.server().SendToAll(message, 2);
      },
      "CServer::SendToAll: called outside the server's I/O thread");
  EXPECT_DEATH(
      {
        TestServer s(2);
        s.server().DropUser(1);
      },
      "CServer::DropUser: called outside the server's I/O thread");
}

}  // namespace
}  // namespace quorvane::test

#endif  // QUORVANE_RUNTIME_CHECKS
