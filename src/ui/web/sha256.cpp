/*
 * Computes SHA-256 incrementally and builds HMAC and PBKDF2 on top of it. Sha256 buffers input in
 * block_, runs Compress on each full 64-byte block and pads the message in Finish. KeyedStates
 * absorbs the padded key once into two Sha256 objects, and each Mac continues from copies of them,
 * so the key is never hashed again. Pbkdf2Sha256 chains those MACs for each output block and XORs
 * them together.
 */
#include "ui/web/sha256.hpp"

#include <algorithm>
#include <cstring>

namespace quorvane::web {
namespace {

constexpr std::array<std::uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint32_t Rotr(std::uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

constexpr std::size_t kBlock = 64;

// HMAC's two keyed hash states: the inner one has absorbed key ^ ipad, the
// outer one key ^ opad. Each MAC under the key starts from copies of them.
struct KeyedStates {
  Sha256 inner, outer;

  explicit KeyedStates(std::string_view key) {
    std::array<std::uint8_t, kBlock> k{};
    // A key longer than one block is replaced by its 32-byte digest. Shorter keys, and that
    // digest, fill k from the front; the rest stays zero from k{}.
    if (key.size() > kBlock) {
      const Sha256Digest d = Sha256Of(key);
      std::copy(d.begin(), d.end(), k.begin());
    } else {
      std::memcpy(k.data(), key.data(), key.size());
    }
    std::array<std::uint8_t, kBlock> pad;
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<std::uint8_t>(k[i] ^ 0x36);
    inner.Update(pad.data(), pad.size());
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<std::uint8_t>(k[i] ^ 0x5c);
    outer.Update(pad.data(), pad.size());
  }

  Sha256Digest Mac(const std::uint8_t* data, std::size_t size, const std::uint8_t* more = nullptr,
                   std::size_t more_size = 0) const {
    // Works on copies, so the keyed states stay untouched for the next MAC and Mac can be const.
    Sha256 in = inner;
    in.Update(data, size);
    // more lets PBKDF2 add its block index after the salt without building a joined buffer.
    if (more_size > 0) in.Update(more, more_size);
    const Sha256Digest inner_digest = in.Finish();
    Sha256 out = outer;
    out.Update(inner_digest.data(), inner_digest.size());
    return out.Finish();
  }
};

const std::uint8_t* Bytes(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

}  // namespace

Sha256::Sha256()
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

void Sha256::Compress(const std::uint8_t* block) {
  std::uint32_t w[64];
  for (int i = 0; i < 16; ++i) {
    // Bytes are read big-endian: block bytes 0 to 3 become w[0], with byte 0 highest.
    w[i] = static_cast<std::uint32_t>(block[4 * i]) << 24 |
           static_cast<std::uint32_t>(block[4 * i + 1]) << 16 |
           static_cast<std::uint32_t>(block[4 * i + 2]) << 8 | block[4 * i + 3];
  }
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t s1 = Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25);
    const std::uint32_t ch = (e & f) ^ (~e & g);
    const std::uint32_t t1 = h + s1 + ch + kRound[static_cast<std::size_t>(i)] + w[i];
    const std::uint32_t s0 = Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22);
    const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    const std::uint32_t t2 = s0 + maj;
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Adding the working variables back into state_ chains this block onto the ones before it.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
  state_[5] += f;
  state_[6] += g;
  state_[7] += h;
}

void Sha256::Update(const std::uint8_t* data, std::size_t size) {
  length_ += size;
  while (size > 0) {
    // With nothing buffered, whole blocks are compressed straight from the input, with no copy
    // into block_.
    if (block_used_ == 0 && size >= kBlock) {
      Compress(data);
      data += kBlock;
      size -= kBlock;
      continue;
    }
    const std::size_t n = std::min(size, kBlock - block_used_);
    std::memcpy(block_.data() + block_used_, data, n);
    block_used_ += n;
    data += n;
    size -= n;
    if (block_used_ == kBlock) {
      Compress(block_.data());
      block_used_ = 0;
    }
  }
}

void Sha256::Update(std::string_view bytes) {
  Update(Bytes(bytes), bytes.size());
}

Sha256Digest Sha256::Finish() {
  // Taken before padding, because the Update calls below add the padding to length_ as well.
  const std::uint64_t bits = length_ * 8;
  // Padding: 0x80, zeros up to 56 bytes in the block, the length in bits.
  static constexpr std::uint8_t kPad[kBlock] = {0x80};
  // Pads to 56 bytes modulo 64, leaving 8 for the length. 10 bytes buffered take 46 pad bytes and
  // end one block. 60 buffered take 60, reaching 120, and the length ends a second block at 128.
  // pad is at most 64, the size of kPad.
  const std::size_t pad = block_used_ < 56 ? 56 - block_used_ : 120 - block_used_;
  Update(kPad, pad);
  std::uint8_t length[8];
  // The bit count is written big-endian, most significant byte first, and the digest below is
  // taken from state_ the same way.
  for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  Update(length, sizeof length);
  Sha256Digest digest;
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t j = 0; j < 4; ++j) {
      digest[4 * i + j] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * j));
    }
  }
  return digest;
}

Sha256Digest Sha256Of(std::string_view bytes) {
  Sha256 hash;
  hash.Update(bytes);
  return hash.Finish();
}

Sha256Digest HmacSha256(std::string_view key, std::string_view message) {
  return KeyedStates(key).Mac(Bytes(message), message.size());
}

std::vector<std::uint8_t> Pbkdf2Sha256(std::string_view password, std::string_view salt,
                                       std::uint32_t iterations, std::size_t length) {
  // The password is keyed once, and every MAC of every block starts from these states.
  const KeyedStates prf(password);
  std::vector<std::uint8_t> out;
  out.reserve(length);
  // Blocks are numbered from 1, and each gives 32 bytes: a length of 40 takes blocks 1 and 2,
  // keeping 32 bytes and then 8.
  for (std::uint32_t block = 1; out.size() < length; ++block) {
    const std::uint8_t index[4] = {
        static_cast<std::uint8_t>(block >> 24), static_cast<std::uint8_t>(block >> 16),
        static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block)};
    Sha256Digest u = prf.Mac(Bytes(salt), salt.size(), index, sizeof index);
    Sha256Digest t = u;
    // Each round MACs the previous round's output and XORs it into t. With iterations set to 0 or
    // 1, t is the first MAC alone.
    for (std::uint32_t i = 1; i < iterations; ++i) {
      u = prf.Mac(u.data(), u.size());
      for (std::size_t j = 0; j < t.size(); ++j) t[j] ^= u[j];
    }
    // The last block is cut to what length still needs.
    const std::size_t n = std::min(t.size(), length - out.size());
    out.insert(out.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return out;
}

}  // namespace quorvane::web
