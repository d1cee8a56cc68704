// Framing: a client's byte stream, cut into receives at arbitrary points,
// must yield exactly the units that the whole stream yields at once, and
// examining a unit must never read past the bytes that wait.
//
// Input: byte 0 = number of cuts (0..15); then two bytes per cut (a stream
// offset, little-endian); the rest is the stream.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "protocol/wire.hpp"

#include "check.hpp"

namespace {

using quorvane::wire::Accumulator;
using quorvane::wire::Examine;
using quorvane::wire::Unit;
using quorvane::wire::UnitType;

struct Found {
  UnitType type;
  std::size_t length;
  std::uint8_t kind;
  std::int8_t target;
  std::vector<std::uint8_t> message;  // the relayed bytes (complete units)

  bool operator==(const Found&) const = default;
};

// Examines the front of [data, data + size) from an exactly sized heap copy,
// so that the address sanitizer sees any read past the waiting bytes.
Unit ExamineExact(const std::uint8_t* data, std::size_t size) {
  auto copy = std::make_unique<std::uint8_t[]>(size);
  std::memcpy(copy.get(), data, size);
  return Examine(copy.get(), size);
}

Found Record(const Unit& unit, const std::uint8_t* front) {
  Found f{unit.type, unit.length, unit.kind, unit.target, {}};
  if (unit.type == UnitType::kPlain || unit.type == UnitType::kEnvelope) {
    f.message.assign(front + unit.inner_offset, front + unit.inner_offset + unit.inner_length);
  }
  return f;
}

// The whole stream at once: the units in order, up to a quit or a bad kind.
std::vector<Found> Whole(const std::uint8_t* data, std::size_t size, std::size_t* rest) {
  std::vector<Found> units;
  std::size_t pos = 0;
  while (size - pos >= quorvane::wire::kExamineThreshold) {
    const Unit unit = Examine(data + pos, size - pos);
    if (unit.type == UnitType::kIncomplete) {
      Check(unit.length > size - pos);
      break;
    }
    // The same answer from exactly the first four bytes when the unit is
    // decided by them, and from exactly the unit's own bytes.
    const Unit four = ExamineExact(data + pos, quorvane::wire::kExamineThreshold);
    Check(four.type == unit.type || four.type == UnitType::kIncomplete);
    if (unit.type == UnitType::kPlain || unit.type == UnitType::kEnvelope) {
      Check(unit.length >= 2 && unit.length <= quorvane::wire::kMaxUnitLength);
      Check(unit.inner_offset + unit.inner_length == unit.length);
      // Units shorter than four bytes are examined only with bytes behind them.
      if (unit.length >= quorvane::wire::kExamineThreshold) {
        const Unit own = ExamineExact(data + pos, unit.length);
        Check(Record(own, data + pos) == Record(unit, data + pos));
      }
      if (unit.length > quorvane::wire::kExamineThreshold) {
        const Unit shorter = ExamineExact(data + pos, unit.length - 1);
        Check(shorter.type == UnitType::kIncomplete && shorter.length == unit.length);
      }
    }
    units.push_back(Record(unit, data + pos));
    if (unit.type == UnitType::kQuit || unit.type == UnitType::kBadKind) break;
    pos += unit.length;
  }
  *rest = size - pos;
  return units;
}

// The session loop's way: receives of at most the receive capacity, each
// piece ending at the next cut; every complete unit handled at once.
std::vector<Found> Pieces(const std::uint8_t* data, std::size_t size, std::vector<std::size_t> cuts,
                          std::size_t* rest) {
  std::vector<Found> units;
  Accumulator acc;
  cuts.push_back(size);
  std::sort(cuts.begin(), cuts.end());
  std::size_t pos = 0;
  bool ended = false;
  for (const std::size_t cut : cuts) {
    while (!ended && pos < cut) {
      const std::size_t room = acc.ReceiveCapacity();
      Check(room > 0);  // a full buffer with no complete unit would stall the session
      const std::size_t n = std::min(room, cut - pos);
      std::memcpy(acc.ReceiveArea(), data + pos, n);
      acc.Commit(n);
      pos += n;
      for (;;) {
        const Unit unit = acc.Front();
        if (unit.type == UnitType::kIncomplete) break;
        units.push_back(Record(unit, acc.FrontData()));
        if (unit.type == UnitType::kQuit || unit.type == UnitType::kBadKind) {
          ended = true;
          break;
        }
        acc.Consume(unit.length);
      }
      acc.Compact();
    }
  }
  *rest = ended ? 0 : acc.Waiting();
  return units;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cut_count = data[0] % 16;
  const std::size_t header = 1 + 2 * cut_count;
  if (size < header) return 0;
  const std::uint8_t* stream = data + header;
  const std::size_t length = size - header;
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < cut_count; ++i) {
    const std::size_t at = data[1 + 2 * i] | static_cast<std::size_t>(data[2 + 2 * i]) << 8;
    if (length > 0) cuts.push_back(at % (length + 1));
  }
  // The stream at its exact size: a read past its end is a heap overflow.
  auto exact = std::make_unique<std::uint8_t[]>(length);
  std::memcpy(exact.get(), stream, length);
  std::size_t whole_rest = 0, pieces_rest = 0;
  const auto whole = Whole(exact.get(), length, &whole_rest);
  const auto pieces = Pieces(exact.get(), length, cuts, &pieces_rest);
  Check(whole == pieces);
  const bool ended = !whole.empty() && (whole.back().type == UnitType::kQuit ||
                                        whole.back().type == UnitType::kBadKind);
  if (!ended) Check(whole_rest == pieces_rest);
  return 0;
}
