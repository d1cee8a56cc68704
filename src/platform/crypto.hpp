#pragma once
// SHA-256, HMAC-SHA256, PBKDF2-HMAC-SHA256 and random bytes, from libgcrypt
// on every platform (Debian's libgcrypt20-dev on Linux, the static
// libgcrypt-mingw-w64-dev for the Windows program). Nothing here is our own
// cryptography: this is the one place the program reaches the library.
//
// Thread rule: every function may be called from any thread at any time.
// libgcrypt is initialised once, on first use, inside a function-local
// static (thread-safe in C++11 and later); the library itself is
// thread-safe after that.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quorvane::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 of `bytes`.
Sha256Digest Sha256(std::string_view bytes);

// HMAC-SHA256 of `message` under `key` (any length).
Sha256Digest HmacSha256(std::string_view key, std::string_view message);

// PBKDF2 with HMAC-SHA256: `length` bytes (at least 1) derived from
// `password` and `salt` with `iterations` rounds (at least 1).
std::vector<std::uint8_t> Pbkdf2Sha256(std::string_view password, std::string_view salt,
                                       std::uint32_t iterations, std::size_t length);

// Fills `out` from the library's strong random generator (salts, keys, tokens).
void RandomBytes(std::span<std::uint8_t> out);

}  // namespace quorvane::platform
