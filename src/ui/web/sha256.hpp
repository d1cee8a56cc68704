#pragma once
// SHA-256 (FIPS 180-4), HMAC-SHA256 (RFC 2104) and PBKDF2-HMAC-SHA256
// (RFC 8018), for the status page's password. Written here because no
// Debian crypto library cross-builds for the mingw Windows program; the
// unit tests hold it to the published test vectors.
//
// Pure functions and a value type; any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvane::web {

using Sha256Digest = std::array<std::uint8_t, 32>;

// An incremental SHA-256 computation. Copyable: a copy continues from the
// same state (HMAC keeps its keyed states that way).
class Sha256 {
 public:
  Sha256();
  // Adds bytes to the message.
  void Update(const std::uint8_t* data, std::size_t size);
  void Update(std::string_view bytes);
  // The digest of everything added; the object is spent afterwards.
  Sha256Digest Finish();

 private:
  void Compress(const std::uint8_t* block);

  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> block_{};
  std::size_t block_used_ = 0;
  std::uint64_t length_ = 0;  // message bytes so far
};

// SHA-256 of `bytes`.
Sha256Digest Sha256Of(std::string_view bytes);

// HMAC-SHA256 of `message` under `key`.
Sha256Digest HmacSha256(std::string_view key, std::string_view message);

// PBKDF2 with HMAC-SHA256: `length` bytes derived from `password` and `salt`
// with `iterations` rounds (at least 1).
std::vector<std::uint8_t> Pbkdf2Sha256(std::string_view password, std::string_view salt,
                                       std::uint32_t iterations, std::size_t length);

}  // namespace quorvane::web
