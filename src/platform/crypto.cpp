// The cryptography interface over libgcrypt; the same code for Linux and
// Windows. A libgcrypt call can fail only on misuse or when the library
// cannot start (no random source): both end the program, since a password
// check or a token without them would be worthless.
#include "platform/crypto.hpp"

#include <gcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace quorvane::platform {
namespace {

// The oldest libgcrypt this code is written against (Debian 12 has 1.10).
constexpr char kMinimumVersion[] = "1.8.0";

[[noreturn]] void Fail(const char* what, gcry_error_t error) {
  std::fprintf(stderr, "libgcrypt: %s failed: %s\n", what, gcry_strerror(error));
  std::abort();
}

// Initialises libgcrypt on first call, once for the whole process.
void EnsureInitialised() {
  static const bool initialised = [] {
    if (gcry_check_version(kMinimumVersion) == nullptr) {
      std::fprintf(stderr, "libgcrypt: version %s or newer needed, found %s\n", kMinimumVersion,
                   gcry_check_version(nullptr));
      std::abort();
    }
    // No secure memory: the only secrets are the page's password and the
    // checker's key, which live in ordinary memory anyway.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  (void)initialised;
}

// libgcrypt refuses a null pointer even for no bytes; an empty view may hold one.
const char* NonNull(std::string_view bytes) {
  return bytes.data() != nullptr ? bytes.data() : "";
}

}  // namespace

Sha256Digest Sha256(std::string_view bytes) {
  EnsureInitialised();
  Sha256Digest digest;
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), NonNull(bytes), bytes.size());
  return digest;
}

Sha256Digest HmacSha256(std::string_view key, std::string_view message) {
  EnsureInitialised();
  gcry_md_hd_t handle = nullptr;
  if (const auto error = gcry_md_open(&handle, GCRY_MD_SHA256, GCRY_MD_FLAG_HMAC)) {
    Fail("gcry_md_open", error);
  }
  if (const auto error = gcry_md_setkey(handle, NonNull(key), key.size())) {
    gcry_md_close(handle);
    Fail("gcry_md_setkey", error);
  }
  gcry_md_write(handle, NonNull(message), message.size());
  Sha256Digest mac;
  const unsigned char* result = gcry_md_read(handle, GCRY_MD_SHA256);
  std::copy(result, result + mac.size(), mac.begin());
  gcry_md_close(handle);
  return mac;
}

std::vector<std::uint8_t> Pbkdf2Sha256(std::string_view password, std::string_view salt,
                                       std::uint32_t iterations, std::size_t length) {
  EnsureInitialised();
  std::vector<std::uint8_t> key(length);
  if (const auto error =
          gcry_kdf_derive(NonNull(password), password.size(), GCRY_KDF_PBKDF2, GCRY_MD_SHA256,
                          NonNull(salt), salt.size(), iterations, key.size(), key.data())) {
    Fail("gcry_kdf_derive", error);
  }
  return key;
}

void RandomBytes(std::span<std::uint8_t> out) {
  EnsureInitialised();
  gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
}

}  // namespace quorvane::platform
