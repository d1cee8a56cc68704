// The PROXY header reader: whatever bytes arrive, it reads only those it is
// given, and a reader that takes exactly the bytes it asks for reaches the
// same answer as one given everything at once, without taking a byte past
// the header.
//
// Input: the bytes a connection sends first.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "protocol/proxy_header.hpp"

#include "check.hpp"

namespace {

namespace ph = quorvane::proxy_header;

bool Same(const ph::Header& a, const ph::Header& b) {
  return a.status == b.status && a.length == b.length && a.source == b.source &&
         a.address == b.address && a.port == b.port && std::strcmp(a.why, b.why) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the input: a read past it is caught by the sanitizer.
  const std::vector<std::uint8_t> bytes(data, data + size);
  const std::span<const std::uint8_t> all(bytes);
  const ph::Header whole = ph::Parse(all);
  switch (whole.status) {
    case ph::Status::kGood:
      Check(whole.length >= 15 && whole.length <= size);
      Check(whole.length <= ph::kBinaryFixedLength + ph::kMaxBinaryBody);
      // The header alone reads the same as the header with what follows.
      Check(Same(ph::Parse(all.first(whole.length)), whole));
      Check(ph::StartsLikeHeader(all));
      break;
    case ph::Status::kIndeterminate:
      Check(whole.length > size);
      Check(whole.length <= ph::kBinaryFixedLength + ph::kMaxBinaryBody);
      Check(size == 0 || ph::StartsLikeHeader(all));
      break;
    case ph::Status::kBad:
      Check(whole.why != nullptr && whole.why[0] != '\0');
      break;
  }

  // The server's reader: parse what it has, read exactly what is asked.
  std::size_t have = 0;
  ph::Header step = ph::Parse(all.first(0));
  while (step.status == ph::Status::kIndeterminate && step.length <= size) {
    Check(step.length > have);
    have = step.length;
    step = ph::Parse(all.first(have));
  }
  if (step.status == ph::Status::kIndeterminate) {
    Check(whole.status == ph::Status::kIndeterminate || whole.status == ph::Status::kBad);
  } else {
    Check(step.status == whole.status);
    if (step.status == ph::Status::kGood) Check(Same(step, whole));
    Check(have <= size);
  }
  return 0;
}
