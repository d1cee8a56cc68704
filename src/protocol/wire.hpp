#pragma once
// Session-phase wire format: the kind-to-length table, the framing of a
// client's byte stream into units, and the messages the server makes itself.
//
// The functions are pure, on byte ranges: no I/O, no allocation, no shared
// state, safe to call from any thread. The Accumulator (a session's buffer)
// allocates its 32 KiB once, when it is made.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace quorvane::wire {

// Longest unit on the wire: a 66-byte text message inside a 2-byte envelope.
inline constexpr std::size_t kMaxUnitLength = 68;
// A unit is examined only once at least this many bytes wait.
inline constexpr std::size_t kExamineThreshold = 4;
// Bytes taken from the socket per receive call, and the accumulation buffer.
inline constexpr std::size_t kReceiveChunk = 1024;
inline constexpr std::size_t kAccumulationSize = 32768;

inline constexpr std::uint8_t kEnvelopeByte = 47;  // '/'
inline constexpr std::uint8_t kQuitByte = 113;     // 'q'
inline constexpr std::uint8_t kKindText = 24;
inline constexpr std::uint8_t kKindDeparture = 9;
inline constexpr std::size_t kTextLength = 66;

// Total length of a message of this kind (slot and kind byte included), or
// nothing for kind bytes 32..255.
std::optional<std::size_t> KindLength(std::uint8_t kind);

// True for the kinds that carry the sender's position (1 and 8).
constexpr bool IsPositionKind(std::uint8_t kind) {
  return kind == 1 || kind == 8;
}
// True for the kinds delivered only to players within range (3, 5, 12).
constexpr bool IsRangeLimitedKind(std::uint8_t kind) {
  return kind == 3 || kind == 5 || kind == 12;
}
// Distance within which the range-limited kinds reach other players.
inline constexpr double kRangeLimit = 350.0;

enum class UnitType {
  kQuit,        // '/' 'q': the sender asks to leave
  kBadKind,     // kind byte above 31: protocol error
  kIncomplete,  // the unit needs more bytes than wait
  kPlain,       // a complete plain message
  kEnvelope,    // a complete directed envelope
};

struct Unit {
  UnitType type = UnitType::kIncomplete;
  std::size_t length = 0;  // whole unit length (kPlain, kEnvelope, kIncomplete: needed)
  std::uint8_t kind = 0;   // kind byte (inner kind for envelopes; offending byte for kBadKind)
  std::int8_t target = 0;  // envelope target slot, signed
  std::size_t inner_offset = 0;  // where the relayed message starts within the unit (0 or 2)
  std::size_t inner_length = 0;  // length of the relayed message
};

// Examines the unit at the front of `data`. Precondition: size >= 4 (the
// caller holds smaller amounts back). Never reads past data[size - 1] and
// never beyond data[3] before the unit's length is known.
Unit Examine(const std::uint8_t* data, std::size_t size);

// Position bytes within a position message (x, y, z, four raw bytes each).
inline constexpr std::size_t kPositionOffset = 2;

// The connect notice for a new user: a kind-24 message from slot 0 whose
// text "User <slot> connected." starts at byte 2. Bytes after the text's
// terminating zero are zero.
std::array<std::uint8_t, kTextLength> MakeConnectNotice(int slot);

// A text message from slot 0 carrying `text` (cut to 63 bytes, zero
// terminated, zero padded).
std::array<std::uint8_t, kTextLength> MakeServerText(const char* text, std::size_t length);

// Departure notice: the low 8 bits of the slot, then kind 9.
std::array<std::uint8_t, 2> MakeDepartureNotice(int slot);

// Shutdown notice sent to every registered client at program end.
inline constexpr std::array<std::uint8_t, 4> kShutdownNotice = {47, 113, 117, 105};  // "/qui"

// The per-session accumulation buffer: received bytes are appended behind
// the waiting ones; units are examined at the front once at least four
// bytes wait. Not thread-safe: one owner at a time.
class Accumulator {
 public:
  Accumulator();
  // Where the next receive may write, and how many bytes (at most 1024).
  std::uint8_t* ReceiveArea() { return buffer_.get() + end_; }
  std::size_t ReceiveCapacity() const;
  // Counts n received bytes (n <= ReceiveCapacity()).
  void Commit(std::size_t n) { end_ += n; }
  // The unit at the front (kIncomplete while fewer than four bytes wait).
  Unit Front() const;
  // The first byte of the front unit.
  const std::uint8_t* FrontData() const { return buffer_.get() + begin_; }
  // Removes n bytes from the front (a handled unit).
  void Consume(std::size_t n) { begin_ += n; }
  // Moves the waiting bytes to the start of the buffer, keeping their order.
  void Compact();
  // Number of bytes waiting.
  std::size_t Waiting() const { return end_ - begin_; }

 private:
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace quorvane::wire
