// The remote console's packet side: whatever bytes a client sends, read in
// pieces of any size through the PacketReader and answered by the
// RconSession, nothing reads out of bounds or throws, a packet is taken
// only whole, no command runs before a password matched, every packet the
// session sends encodes to at most the largest size and reads back the same,
// an unreadable packet closes the connection, and every log row is one line.
//
// Input: byte 0 sets the gate (bit 0 a check runs, bit 1 a penalty time,
// bit 2 the guess is the remembered password, bits 3-4 how a derivation
// ends); byte 1 the size of the pieces (1-256); the rest is the
// connection's byte stream.

#include <cstdint>
#include <string>
#include <string_view>

#include "ui/rcon/rcon_packet.hpp"
#include "ui/rcon/rcon_session.hpp"

#include "check.hpp"
#include "fuzz_setup.hpp"

namespace {

namespace rcon = quorvane::rcon;
namespace web = quorvane::web;

void CheckReplies(const rcon::Step& step) {
  for (const rcon::Packet& packet : step.replies) {
    const std::string bytes = rcon::Encode(packet);
    Check(bytes.size() <= 4 + rcon::kMaxPacketSize);
    rcon::PacketReader reader;
    std::size_t used = 0;
    Check(reader.Feed(bytes, used) == rcon::PacketReader::Result::good);
    Check(used == bytes.size());
    Check(reader.packet().id == packet.id && reader.packet().body == packet.body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Harness harness(data, size,
                        {.password_set = 0, .checking = 1, .penalty = 2, .remembers = 4});
  if (!harness.valid()) return 0;
  const auto [flags, piece, stream] = harness.input();
  rcon::RconSession session(0x7F000001, harness.gate(), harness.log());
  const auto check_result = static_cast<web::CheckResult>((flags >> 3) & 3u);

  std::string held;
  std::size_t next = 0;
  bool open = true;
  while (open && (next < stream.size() || !held.empty())) {
    const std::size_t n = std::min(piece, stream.size() - next);
    held.append(stream.substr(next, n));
    next += n;
    rcon::PacketReader reader;
    std::size_t used = 0;
    const auto result = reader.Feed(held, used);
    Check(used <= held.size());
    if (result == rcon::PacketReader::Result::indeterminate) {
      Check(held.size() < 4 + rcon::kMaxPacketSize);
      if (n == 0) break;  // the stream ended inside a packet
      continue;
    }
    if (result == rcon::PacketReader::Result::bad) {
      const rcon::Step step = session.Unreadable(reader.why());
      Check(step.close && step.replies.empty());
      break;
    }
    held.erase(0, used);
    const bool before = session.authenticated();
    rcon::Step step = session.Handle(reader.packet());
    for (;;) {
      CheckReplies(step);
      Check(int{step.password.has_value()} + int{step.command.has_value()} + int{step.close} <= 1);
      if (step.close) {
        open = false;
        break;
      }
      if (step.command) {
        Check(before && session.authenticated());
        quorvane::Answer answer;
        answer.lines = {std::string(3000, 'a'), std::string(5000, 'b'), "c"};
        step = session.Answered(step.id, answer);
        Check(step.replies.size() >= 3);
        continue;
      }
      if (step.password) {
        step = session.Checked(step.id, *step.password, check_result);
        continue;
      }
      break;
    }
  }
  Check(harness.clean());
  return 0;
}
