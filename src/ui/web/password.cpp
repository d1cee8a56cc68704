// The iteration count (kPasswordIterations) is a hand measurement of
// 2026-12-13 on the 2-core Debian 12 development machine: with libgcrypt
// 1.10, HashPassword took 16 ms of thread CPU time for 100000 rounds,
// 23 ms for 150000, 31 ms for 200000 (best of five; -O2; a ten-line program
// timing HashPassword with clock_gettime(CLOCK_THREAD_CPUTIME_ID), compiled
// with password.cpp and platform/crypto.cpp, -lgcrypt). The count was set
// when our own PBKDF2 took about 75 ms for it; a guesser's cost per guess
// depends on the guesser's code, not ours, so it stays.
#include "ui/web/password.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto.hpp"

namespace quorvane::web {
namespace {

// The first field of every stored value; CheckPassword refuses any other scheme.
constexpr std::string_view kScheme = "pbkdf2-sha256";
// HashPassword always writes 16 bytes of salt, while CheckPassword accepts any salt of 8 to 64
// bytes.
constexpr std::size_t kSaltBytes = 16;
// The derived key length, both written and required on a check.
constexpr std::size_t kKeyBytes = 32;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Encodes three bytes as four characters and pads a short last group with '='. A 16-byte salt is 5
// full groups plus one byte, giving 24 characters that end in "=="; a 32-byte key gives 44
// characters that end in one '='. Empty input gives an empty string.
std::string Base64(const std::uint8_t* data, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; i += 3) {
    // n is 1, 2 or 3: the bytes left in this group.
    const std::size_t n = std::min<std::size_t>(3, size - i);
    std::uint32_t v = static_cast<std::uint32_t>(data[i]) << 16;
    if (n > 1) v |= static_cast<std::uint32_t>(data[i + 1]) << 8;
    if (n > 2) v |= data[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    // With one byte left, its 8 bits fill the first sextet and two bits of the second; the third
    // and fourth places become '='.
    out.push_back(n > 1 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(n > 2 ? kAlphabet[v & 63] : '=');
  }
  return out;
}

// A view over the vector's bytes, valid only while the vector lives.
std::string_view Bytes(const std::vector<std::uint8_t>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

}  // namespace

std::optional<std::string> FromBase64(std::string_view text) {
  // Refusing empty text and lengths that are not a multiple of four means every group has exactly
  // four characters.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t v = 0;
    int pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      std::uint32_t sextet = 0;
      // '=' counts only in the last group's third or fourth place; anywhere else it falls to the
      // alphabet search and fails.
      if (c == '=' && last && j >= 2) {
        ++pad;
      } else {
        // For example, "AA=A" is refused.
        if (pad > 0) return std::nullopt;  // data after padding
        const auto* p = std::char_traits<char>::find(kAlphabet, 64, c);
        if (p == nullptr) return std::nullopt;
        sextet = static_cast<std::uint32_t>(p - kAlphabet);
      }
      v = (v << 6) | sextet;
    }
    // Two pads leave 12 bits for one byte, so the low 4 bits of the second sextet must be zero;
    // one pad leaves 18 bits for two bytes, so the low 2 bits of the third must be zero. "AB==" is
    // refused, while "AA==" decodes to one zero byte.
    if ((pad == 2 && (v & 0xFFFF) != 0) || (pad == 1 && (v & 0xFF) != 0)) return std::nullopt;
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

std::string HashPassword(std::string_view password, std::uint32_t iterations) {
  // 0 becomes 1 and counts above the maximum are lowered, so CheckPassword accepts every count
  // this writes.
  iterations = std::clamp<std::uint32_t>(iterations, 1, kMaxPasswordIterations);
  std::array<std::uint8_t, kSaltBytes> salt;
  platform::RandomBytes(salt);
  const std::string_view salt_bytes(reinterpret_cast<const char*>(salt.data()), salt.size());
  const auto key = platform::Pbkdf2Sha256(password, salt_bytes, iterations, kKeyBytes);
  return std::string(kScheme) + "$" + std::to_string(iterations) + "$" +
         Base64(salt.data(), salt.size()) + "$" + Base64(key.data(), key.size());
}

bool CheckPassword(std::string_view password, std::string_view stored) {
  // scheme $ iterations $ salt $ key
  std::string_view parts[4];
  // Splits at the first three '$'; everything after the third, any further '$' included, is the
  // key, and FromBase64 refuses a '$'.
  for (int i = 0; i < 3; ++i) {
    const auto dollar = stored.find('$');
    if (dollar == std::string_view::npos) return false;
    parts[i] = stored.substr(0, dollar);
    stored.remove_prefix(dollar + 1);
  }
  parts[3] = stored;
  if (parts[0] != kScheme) return false;
  std::uint32_t iterations = 0;
  const auto* end = parts[1].data() + parts[1].size();
  const auto [ptr, ec] = std::from_chars(parts[1].data(), end, iterations);
  // Refuses an empty count, trailing characters, 32-bit overflow, any leading zero (so "0" and
  // "0150000") and counts over the maximum, all before any derivation is paid.
  if (ec != std::errc() || ptr != end || parts[1].empty() || parts[1][0] == '0' ||
      iterations > kMaxPasswordIterations) {
    return false;
  }
  const auto salt = FromBase64(parts[2]);
  const auto key = FromBase64(parts[3]);
  // The stored key must be exactly kKeyBytes long, matching the derived length compared below.
  if (!salt || !key || salt->size() < 8 || salt->size() > 64 || key->size() != kKeyBytes) {
    return false;
  }
  const auto derived = platform::Pbkdf2Sha256(password, *salt, iterations, kKeyBytes);
  // Compared in constant time, so the time taken does not show how many leading bytes of the key
  // matched.
  return ConstantTimeEqual(Bytes(derived), *key);
}

// Each checker draws its own random key, so its remembered HMAC matches nothing under another
// checker.
PasswordChecker::PasswordChecker(std::string stored) : stored_(std::move(stored)) {
  platform::RandomBytes(key_);
}

platform::Sha256Digest PasswordChecker::Mac(std::string_view password) const {
  return platform::HmacSha256({reinterpret_cast<const char*>(key_.data()), key_.size()}, password);
}

bool PasswordChecker::Remembers(std::string_view password) const {
  // Until something has matched, every password needs the whole derivation.
  if (!accepted_) return false;
  const platform::Sha256Digest mac = Mac(password);
  return ConstantTimeEqual({reinterpret_cast<const char*>(mac.data()), mac.size()},
                           {reinterpret_cast<const char*>(accepted_->data()), accepted_->size()});
}

bool PasswordChecker::Check(std::string_view password) {
  // The remembered password costs one HMAC; any other password pays CheckPassword's whole
  // derivation.
  if (Remembers(password)) return true;
  if (!CheckPassword(password, stored_)) return false;
  // Replaces any earlier remembered password: only the latest match is kept.
  Remember(password);
  return true;
}

void PasswordChecker::Remember(std::string_view password) {
  accepted_ = Mac(password);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Different lengths return at once; a length is not treated as secret here.
  if (a.size() != b.size()) return false;
  unsigned difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // ORs together every byte difference so that the loop never branches on the content.
    difference |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  }
  // volatile: keeps the compiler from turning the loop into an early exit.
  volatile unsigned result = difference;
  return result == 0;
}

}  // namespace quorvane::web
