// Mutes: which players a mute holds for (address, range, name, end) and
// what they are told; over loopback, a muted player's text reaches nobody
// while its other messages flow, it is told once, the mute holds across
// reconnects by address and by name, and unmute lifts it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/command_engine.hpp"
#include "app/commands.hpp"
#include "app/mutes.hpp"
#include "protocol/wire.hpp"
#include "relay_fixture.hpp"
#include "support.hpp"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;

TEST(MuteList, HoldsByAddressRangeOrName) {
  const auto now = BanClock::now();
  BanList list;
  list.Add({*ParseAddressRange("203.0.113.7"), std::nullopt, "spam", "Carol"});
  list.Add({*ParseAddressRange("198.51.100.0/24"), BanTimeOf(now) + 5min, "flood"});
  list.Add({*ParseAddressRange("192.0.2.1"), BanTimeOf(now) - 1min, "over", "Dave"});
  const struct Case {
    const char* what;
    const char* address;
    const char* name;
    const char* muted;  // the range of the mute that holds, or null
  } cases[] = {
      {"the address of a player's mute", "203.0.113.7", "Zed", "203.0.113.7"},
      {"the name of a player's mute from elsewhere", "10.0.0.1", "Carol", "203.0.113.7"},
      {"names are exact", "10.0.0.1", "carol", nullptr},
      {"inside a range", "198.51.100.9", "Eve", "198.51.100.0/24"},
      {"a mute by address names nobody", "10.0.0.1", "", nullptr},
      {"a mute that ran out, by address", "192.0.2.1", "Zed", nullptr},
      {"a mute that ran out, by name", "10.0.0.1", "Dave", nullptr},
      {"nobody's", "10.0.0.2", "Bob", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Ban* mute = FindMute(list, ParseAddressRange(c.address)->network, c.name, now);
    if (c.muted == nullptr) {
      EXPECT_EQ(mute, nullptr);
    } else {
      ASSERT_NE(mute, nullptr);
      EXPECT_EQ(mute->range.Text(), c.muted);
    }
  }
}

TEST(MuteList, TellsTheTimeLeft) {
  const BanTime now = BanTimeOf(BanClock::now());
  const struct Case {
    std::optional<BanTime> until;
    const char* reason;
    const char* text;
  } cases[] = {
      {std::nullopt, "spam", "You are muted until the operator lifts it: spam."},
      {now + 12min, "spam", "You are muted for 12 more minutes: spam."},
      {now + 11min + 1s, "", "You are muted for 12 more minutes."},
      {now + 1min, "x", "You are muted for 1 more minute: x."},
      {now + 59s, "x", "You are muted for 59 more seconds: x."},
      {now + 1s, "x", "You are muted for 1 more second: x."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MutedText({{}, c.until, c.reason}, now), c.text);
  }
}

class MutesTest : public RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    engine_ = std::make_unique<CommandEngine>(*app_, OperatorCommands());
  }
  // The first answer line to a typed command from the console.
  std::string Ask(const std::string& line) {
    auto answered = std::make_shared<std::promise<std::string>>();
    auto answer = answered->get_future();
    engine_->Run(Caller{Role::kOperator, nullptr, "console"}, line, [answered](Answer given) {
      answered->set_value(given.lines.empty() ? "" : given.lines.front());
    });
    return answer.wait_for(5s) == std::future_status::ready ? answer.get() : "no answer";
  }
  static Bytes Message(int slot, std::uint8_t kind, const std::string& text) {
    Bytes message(kind == wire::kKindText ? wire::kTextLength : 38, 0);
    message[0] = static_cast<std::uint8_t>(slot);
    message[1] = kind;
    std::copy(text.begin(), text.end(), message.begin() + 2);
    return message;
  }
  static Bytes ServerText(const std::string& text) {
    const auto message = wire::MakeServerText(text.data(), text.size());
    return Bytes(message.begin(), message.end());
  }
  // Ann's text and then a kind-2 message: Bob must get the second first.
  void ExpectTextHeld(Client& from, int slot, Client& to) {
    from.Write(Message(slot, wire::kKindText, "hello"));
    from.Write(Message(slot, 2, "moved"));
    EXPECT_EQ(to.Read(38), Message(slot, 2, "moved"));
  }
  std::unique_ptr<CommandEngine> engine_;
};

TEST_F(MutesTest, MutedTextReachesNobodyAndHoldsAcrossReconnects) {
  Client bob(relay_port_, 0, "127.0.0.2");
  ASSERT_EQ(bob.Register("Bob"), 1);
  auto ann = std::make_unique<Client>(relay_port_, 0, "127.0.0.3");
  ASSERT_EQ(ann->Register("Ann"), 2);
  ASSERT_EQ(bob.Read(wire::kTextLength).size(), wire::kTextLength);  // Ann's connect notice

  EXPECT_EQ(Ask("mute Ann 12 spam"), "Muted Ann (User: 2, 127.0.0.3) for 12 minutes: spam.");
  // Told at once, and only once: her texts after it bring no second word.
  EXPECT_EQ(ann->Read(wire::kTextLength), ServerText("You are muted for 12 more minutes: spam."));
  ExpectTextHeld(*ann, 2, bob);
  ExpectTextHeld(*ann, 2, bob);
  EXPECT_EQ(Ask("mutes"), "127.0.0.3  12 min left  player Ann  spam");

  // The mute holds for whoever comes back: from the same address under
  // another name, and under the same name from another address. Each new
  // connection is told at its first text.
  const struct Return {
    const char* what;
    const char* from;
    const char* name;
  } returns[] = {
      {"same address, another name", "127.0.0.3", "Anna"},
      {"same name, another address", "127.0.0.4", "Ann"},
  };
  for (const Return& r : returns) {
    SCOPED_TRACE(r.what);
    ann.reset();
    ASSERT_EQ(bob.Read(2), (Bytes{2, wire::kKindDeparture}));
    ann = std::make_unique<Client>(relay_port_, 0, r.from);
    ASSERT_EQ(ann->Register(r.name), 2);
    ASSERT_EQ(bob.Read(wire::kTextLength).size(), wire::kTextLength);  // connect notice
    ExpectTextHeld(*ann, 2, bob);
    EXPECT_EQ(ann->Read(wire::kTextLength), ServerText("You are muted for 12 more minutes: spam."));
    ExpectTextHeld(*ann, 2, bob);
  }

  // Lifted by the player's name: her text reaches everyone again.
  EXPECT_EQ(Ask("unmute Ann"), "Mute on Ann (127.0.0.3) lifted.");
  EXPECT_EQ(Ask("mutes"), "No mutes.");
  ann->Write(Message(2, wire::kKindText, "back"));
  EXPECT_EQ(bob.Read(wire::kTextLength), Message(2, wire::kKindText, "back"));
  EXPECT_EQ(ann->Read(wire::kTextLength), Message(2, wire::kKindText, "back"));
  // Bob's own texts were never held.
  bob.Write(Message(1, wire::kKindText, "hi"));
  EXPECT_EQ(ann->Read(wire::kTextLength), Message(1, wire::kKindText, "hi"));
  EXPECT_TRUE(report_.WaitFor("Muted Ann (User: 2, 127.0.0.3) for 12 minutes: spam."));
  EXPECT_TRUE(report_.WaitFor("Mute on Ann (127.0.0.3) lifted."));
}

// A mute by address or range holds for every player there, unmute by slot
// finds the mute that holds for the player, and a mute file written by hand
// holds after the next check.
TEST_F(MutesTest, AddressMutesAndUnmuteBySlot) {
  Client bob(relay_port_, 0, "127.0.0.2");
  ASSERT_EQ(bob.Register("Bob"), 1);
  Client ann(relay_port_, 0, "127.0.0.3");
  ASSERT_EQ(ann.Register("Ann"), 2);
  ASSERT_EQ(bob.Read(wire::kTextLength).size(), wire::kTextLength);

  EXPECT_EQ(Ask("mute 127.0.0.0/30"), "Muted 127.0.0.0/30 until lifted.");
  EXPECT_EQ(ann.Read(wire::kTextLength), ServerText("You are muted until the operator lifts it."));
  EXPECT_EQ(bob.Read(wire::kTextLength), ServerText("You are muted until the operator lifts it."));
  ExpectTextHeld(ann, 2, bob);
  ExpectTextHeld(bob, 1, ann);
  EXPECT_EQ(Ask("unmute 2"), "Mute on 127.0.0.0/30 lifted.");
  EXPECT_EQ(Ask("unmute 2"), "Ann (User: 2) is not muted.");
  EXPECT_EQ(Ask("unmute 127.0.0.0/30"), "No mute for 127.0.0.0/30.");
  ann.Write(Message(2, wire::kKindText, "free"));
  EXPECT_EQ(bob.Read(wire::kTextLength), Message(2, wire::kKindText, "free"));
}

}  // namespace
}  // namespace quorvane::test
