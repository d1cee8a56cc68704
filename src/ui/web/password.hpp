#pragma once
// The status page's password as the settings file keeps it: never the
// password itself but a salted PBKDF2-HMAC-SHA256 key,
//   pbkdf2-sha256$<iterations>$<salt, base64>$<key, base64>
// and the constant-time comparisons that check a password or a token.
//
// Pure functions (HashPassword draws a random salt); any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto.hpp"

namespace quorvane::web {

// Rounds for a new hash: about 23 ms of CPU time on the development
// machine in a release build (hand measurement, see password.cpp): slow for
// a guesser; PasswordChecker spares the server that cost on every request.
inline constexpr std::uint32_t kPasswordIterations = 150000;

// A settings value for `password`, with a fresh random 16-byte salt.
std::string HashPassword(std::string_view password, std::uint32_t iterations = kPasswordIterations);

// True when `password` matches `stored` (a HashPassword value). False for
// any malformed stored value: the settings file is outside input. Costs a
// whole derivation (`iterations` rounds, at most kMaxPasswordIterations).
bool CheckPassword(std::string_view password, std::string_view stored);
inline constexpr std::uint32_t kMaxPasswordIterations = 10'000'000;

// Standard base64 (RFC 4648) decoded strictly: padded to a multiple of four,
// no other characters, no stray bits in the last character; nothing for
// anything else.
std::optional<std::string> FromBase64(std::string_view text);

// True when a and b hold the same bytes. The time taken depends on the
// length only, never on where they differ (a length is no secret here:
// tokens and derived keys have a fixed length).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Checks passwords against one stored value, remembering the password that
// last matched (as a keyed hash under a random key of its own, never in the
// clear), so that a browser repeating it on every request costs one HMAC,
// not a whole derivation. Any other password takes the whole derivation
// (Check here, or CheckPassword elsewhere and then Remember).
// Thread rule: one thread at a time (the page's I/O thread).
class PasswordChecker {
 public:
  explicit PasswordChecker(std::string stored);
  // CheckPassword(password, stored), fast for the last password that matched.
  bool Check(std::string_view password);
  // True when `password` is the one that last matched (one HMAC, no derivation).
  bool Remembers(std::string_view password) const;
  // Remembers `password` as the one that last matched (the caller checked it).
  void Remember(std::string_view password);

 private:
  platform::Sha256Digest Mac(std::string_view password) const;

  std::string stored_;
  std::array<std::uint8_t, 32> key_;                // random, for the remembered hash
  std::optional<platform::Sha256Digest> accepted_;  // HMAC of the last match
};

}  // namespace quorvane::web
