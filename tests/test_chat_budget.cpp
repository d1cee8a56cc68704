// The chat budget: lines over the rate or repeated too often climb a ladder
// per address (warning, mute, kick, ban) on simulated time, and are not
// relayed; over loopback each step is one event-log row and one server text
// to the player, and lines within the budget flow.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "app/chat_budget.hpp"
#include "app/player_messages.hpp"
#include "protocol/wire.hpp"
#include "relay_fixture.hpp"
#include "support.hpp"
#include "text_messages.hpp"

namespace quorvane::test {
namespace {

using Time = ChatMeter::Time;
constexpr auto kPass = ChatVerdict{};
constexpr auto kRate = ChatOver::kRate;
constexpr auto kRepeat = ChatOver::kRepeat;

// One line sent: when (ms from the start), what, by whom.
struct Sent {
  long long at_ms;
  std::string text;
  ChatVerdict verdict = kPass;  // what the meter says
  std::uint64_t connection = 1;
  std::uint32_t address = 0x7F000001;
  int slot = 1;
};

// n lines of distinct text from at_ms on, 1 ms apart, all within the budget.
std::vector<Sent> Lines(long long at_ms, int n, const std::string& prefix = "line") {
  std::vector<Sent> lines;
  for (int i = 0; i < n; ++i) lines.push_back({at_ms + i, prefix + std::to_string(i)});
  return lines;
}

std::vector<Sent> Then(std::vector<Sent> a, const std::vector<Sent>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ChatMeter, LadderOnSimulatedTime) {
  const ChatVerdict warn_rate{ChatStep::kWarn, kRate};
  const ChatVerdict mute_rate{ChatStep::kMute, kRate};
  const ChatVerdict kick_rate{ChatStep::kKick, kRate};
  const ChatVerdict ban_rate{ChatStep::kBan, kRate};
  const ChatVerdict warn_repeat{ChatStep::kWarn, kRepeat};
  // A burst of 8 lines is within the budget; the 9th is the step given.
  const auto burst = [](long long at_ms, ChatVerdict step) {
    return Then(Lines(at_ms, 8), {{at_ms + 8, "over", step}});
  };
  const struct Case {
    const char* what;
    std::vector<Sent> lines;
  } cases[] = {
      {"eight lines in 10 s pass, the ninth is warned", burst(0, warn_rate)},
      {"lines 10 s apart never fill the window",
       Then(Lines(0, 8), {{10'000, "a"}, {10'001, "b"}, {10'002, "c"}})},
      {"the same line three times passes, the fourth is warned",
       {{0, "hi"}, {1000, "hi"}, {2000, "hi"}, {3000, "hi", warn_repeat}}},
      {"a line repeated after 30 s counts afresh",
       {{0, "hi"}, {1000, "hi"}, {2000, "hi"}, {32'001, "hi"}, {32'002, "hi"}}},
      {"each step forgets the lines before it: the next needs a new overflow",
       Then(Then(burst(0, warn_rate), burst(20, mute_rate)),
            Then(burst(40, kick_rate), Then(burst(60, ban_rate), burst(80, ban_rate))))},
      {"ten quiet minutes put the address back at the warning",
       Then(Then(burst(0, warn_rate), burst(20, mute_rate)), burst(20 + 600'000, warn_rate))},
      {"a reconnect forgets the lines but not the ladder",
       Then(Then(Lines(0, 8), {{8, "over", warn_rate}}),
            Then(Lines(9, 7), {{20, "new connection", kPass, 2},
                               {21, "a", kPass, 2},
                               {22, "b", kPass, 2},
                               {23, "c", kPass, 2},
                               {24, "d", kPass, 2},
                               {25, "e", kPass, 2},
                               {26, "f", kPass, 2},
                               {27, "g", kPass, 2},
                               {28, "over", mute_rate, 2}}))},
      {"another address has a ladder of its own",
       Then(burst(0, warn_rate), {{20, "x0", kPass, 2, 0x7F000002, 2},
                                  {21, "x1", kPass, 2, 0x7F000002, 2},
                                  {22, "x1", kPass, 2, 0x7F000002, 2},
                                  {23, "x1", kPass, 2, 0x7F000002, 2},
                                  {24, "x1", warn_repeat, 2, 0x7F000002, 2}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChatMeter meter(8);
    const Time start{};
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      const Sent& line = c.lines[i];
      SCOPED_TRACE("line " + std::to_string(i) + " '" + line.text + "'");
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.text.data());
      EXPECT_EQ(meter.Judge(line.slot, line.connection, line.address, {bytes, line.text.size()},
                            start + std::chrono::milliseconds(line.at_ms)),
                line.verdict);
    }
  }
}

TEST(ChatMeter, StepTextsSayWhatComesNext) {
  const struct Case {
    ChatStep step;
    ChatOver over;
    std::string text;
  } cases[] = {
      {ChatStep::kWarn, kRate,
       "Slow down: at most 8 lines in 10 seconds. Next time you are muted."},
      {ChatStep::kWarn, kRepeat,
       "Slow down: the same line at most 3 times in 30 seconds. Next time you are muted."},
      {ChatStep::kMute, kRate,
       "You are muted for 60 seconds: too many lines. Next time you are kicked."},
      {ChatStep::kKick, kRepeat,
       "You are kicked: the same line again and again. Next time you are banned."},
      {ChatStep::kBan, kRate, "You are banned for 30 minutes: too many lines."},
  };
  for (const Case& c : cases) EXPECT_EQ(ChatStepText(c.step, c.over, 8, 60), c.text);
}

// The budget as a gate of a live relay, on a clock the test moves.
class ChatBudgetTest : public RelayTest {
 protected:
  void AddTextGates() override {
    ChatLimitSettings settings;
    settings.limit = true;
    settings.max_lines = 2;
    settings.mute_seconds = 60;
    app_->AddTextGate(std::make_unique<ChatBudget>(
        app_->server(), settings.max_lines,
        [this] { return Time{} + std::chrono::milliseconds(now_ms_.load()); },
        ChatLadderActions(*app_, settings)));
  }
  std::atomic<long long> now_ms_{0};
};

TEST_F(ChatBudgetTest, EachStepIsOneRowAndOneTextAndFloodsAreNotRelayed) {
  Client ann(relay_port_);
  ASSERT_EQ(ann.Register("Ann"), 1);
  Client bob(relay_port_, 0, "127.0.0.2");
  ASSERT_EQ(bob.Register("Bob"), 2);
  ASSERT_EQ(ann.Read(wire::kTextLength).size(), wire::kTextLength);  // Bob's connect notice

  // Each round Ann sends three lines 20 s after the last round: two fit the
  // budget of 2, the third is the ladder's next step.
  const struct Step {
    const char* row;
    std::string text;  // to Ann alone ("": not read, the kick closes)
    bool relayed;      // the two lines within the budget reach everyone
  } steps[] = {
      {"Chat limit: Ann (User: 1, 127.0.0.1) warned: too many lines.",
       ChatStepText(ChatStep::kWarn, kRate, 2, 60), true},
      {"Chat limit: Ann (User: 1, 127.0.0.1) muted for 60 seconds: too many lines.",
       ChatStepText(ChatStep::kMute, kRate, 2, 60), true},
      {"Chat limit: Ann (User: 1, 127.0.0.1) kicked: too many lines.", "", false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.row);
    now_ms_ += 20'000;
    for (const char* line : {"one", "two", "three"}) ann.Write(PlayerText(1, line));
    ASSERT_TRUE(report_.WaitFor(step.row));
    if (step.relayed) {
      for (Client* client : {&ann, &bob}) {
        EXPECT_EQ(client->Read(wire::kTextLength), PlayerText(1, "one"));
        EXPECT_EQ(client->Read(wire::kTextLength), PlayerText(1, "two"));
      }
    }
    for (const std::string& piece : PieceText(step.text)) {
      EXPECT_EQ(ann.Read(wire::kTextLength), ServerText(piece));
    }
  }
  EXPECT_TRUE(ann.WaitClosed());
  EXPECT_TRUE(report_.WaitFor("Ann (User: 1) kicked. (kicked for flooding the chat)"));
  // Bob gets Ann's departure next: nothing of what was over the budget, and
  // nothing she said while muted.
  EXPECT_EQ(bob.Read(2), (Bytes{1, wire::kKindDeparture}));
  const auto events = report_.Events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& e) { return e.find("Chat limit: ") == 0; }),
            3);

  // Back from the same address within the quiet time: the fourth step bans.
  Client again(relay_port_);
  ASSERT_EQ(again.Register("Ann"), 1);
  now_ms_ += 20'000;
  for (const char* line : {"one", "two", "three"}) again.Write(PlayerText(1, line));
  ASSERT_TRUE(report_.WaitFor(
      "Banned Ann (User: 1, 127.0.0.1) for 30 minutes: chat limit: too many lines."));
  EXPECT_TRUE(again.WaitClosed());
  EXPECT_EQ(bob.Read(wire::kTextLength).size(), wire::kTextLength);  // Ann's connect notice
  EXPECT_EQ(bob.Read(2), (Bytes{1, wire::kKindDeparture}));
}

}  // namespace
}  // namespace quorvane::test
