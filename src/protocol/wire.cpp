/*
 * Splits a client's byte stream into units using a kind-to-length table, builds the server's own
 * notices, and keeps one session's receive buffer. Received bytes are committed at the back, Front
 * examines the unit at the front, Consume drops it once it is handled, and Compact moves what is
 * left to the start to make room.
 */
#include "protocol/wire.hpp"

#include <cstdio>
#include <cstring>

namespace quorvane::wire {
namespace {

// Indexed by kind byte 0..31; each entry is the whole message length, slot and kind bytes
// included.
constexpr std::array<std::uint8_t, 32> kLengths = {22, 14, 38, 14, 3, 3,  6,  23, 14, 2, 3,
                                                   2,  6,  3,  3,  6, 23, 6,  5,  4,  6, 7,
                                                   7,  7,  66, 14, 7, 5,  14, 3,  22, 5};

}  // namespace

std::optional<std::size_t> KindLength(std::uint8_t kind) {
  if (kind >= kLengths.size()) return std::nullopt;
  return kLengths[kind];
}

Unit Examine(const std::uint8_t* data, std::size_t size) {
  Unit unit;
  // With fewer than four bytes, ask for four, the least that can show the unit's type and length.
  if (size < kExamineThreshold) {
    unit.type = UnitType::kIncomplete;
    unit.length = kExamineThreshold;
    return unit;
  }
  if (data[0] == kEnvelopeByte) {
    if (data[1] == kQuitByte) {
      unit.type = UnitType::kQuit;
      unit.length = 2;
      return unit;
    }
    // In an envelope, byte 1 is the target and the relayed message starts at byte 2, so its kind
    // is byte 3; kind 24 gives 66 + 2 = 68 bytes.
    unit.kind = data[3];
    const auto inner = KindLength(unit.kind);
    if (!inner) {
      unit.type = UnitType::kBadKind;
      return unit;
    }
    unit.target = static_cast<std::int8_t>(data[1]);
    unit.inner_offset = 2;
    unit.inner_length = *inner;
    unit.length = *inner + 2;
    unit.type = size >= unit.length ? UnitType::kEnvelope : UnitType::kIncomplete;
    return unit;
  }
  unit.kind = data[1];
  const auto length = KindLength(unit.kind);
  if (!length) {
    unit.type = UnitType::kBadKind;
    return unit;
  }
  unit.inner_offset = 0;
  unit.inner_length = *length;
  unit.length = *length;
  unit.type = size >= unit.length ? UnitType::kPlain : UnitType::kIncomplete;
  return unit;
}

std::array<std::uint8_t, kTextLength> MakeConnectNotice(int slot) {
  // Formatted as "  User %d connected." with the two leading blanks then
  // overwritten by the slot byte 0 and the kind 24.
  std::array<std::uint8_t, kTextLength> notice{};
  char text[kTextLength + 1] = {};
  // For slot 3 the text is "  User 3 connected."; the zeroed buffer leaves every byte after it
  // zero.
  std::snprintf(text, sizeof text, "  User %d connected.", slot);
  std::memcpy(notice.data(), text, kTextLength);
  notice[0] = 0;
  notice[1] = kKindText;
  return notice;
}

std::array<std::uint8_t, kTextLength> MakeServerText(const char* text, std::size_t length) {
  std::array<std::uint8_t, kTextLength> message{};
  message[1] = kKindText;
  // At most 63 text bytes fill bytes 2..64, so byte 65 always stays a zero terminator.
  const std::size_t n = length < kTextLength - 3 ? length : kTextLength - 3;
  if (n > 0) std::memcpy(message.data() + 2, text, n);
  return message;
}

std::array<std::uint8_t, 2> MakeDepartureNotice(int slot) {
  return {static_cast<std::uint8_t>(slot & 0xFF), kKindDeparture};
}

}  // namespace quorvane::wire

namespace quorvane::wire {

Accumulator::Accumulator() : buffer_(std::make_unique<std::uint8_t[]>(kAccumulationSize)) {}

std::size_t Accumulator::ReceiveCapacity() const {
  // This is zero once end_ reaches the buffer's end; only Compact gives back the consumed front.
  const std::size_t room = kAccumulationSize - end_;
  return room < kReceiveChunk ? room : kReceiveChunk;
}

Unit Accumulator::Front() const {
  return Examine(FrontData(), Waiting());
}

void Accumulator::Compact() {
  if (begin_ == 0) return;
  const std::size_t waiting = Waiting();
  // memmove, because the waiting bytes and the start of the buffer can overlap.
  if (waiting > 0) std::memmove(buffer_.get(), buffer_.get() + begin_, waiting);
  begin_ = 0;
  end_ = waiting;
}

}  // namespace quorvane::wire
