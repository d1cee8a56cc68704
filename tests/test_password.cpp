// The status page's password: the cryptography interface (libgcrypt) held
// to published vectors, and the stored form that the settings file keeps.
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

#include "platform/crypto.hpp"
#include "ui/web/password.hpp"

namespace quorvane::web {
namespace {

using platform::HmacSha256;
using platform::Pbkdf2Sha256;
using platform::Sha256;

template <typename Bytes>
std::string Hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

TEST(Sha256, PublishedVectors) {
  struct Case {
    std::string message;
    const char* digest;
  } cases[] = {
      // FIPS 180-2 appendix B: one block, two blocks, a million bytes.
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(Sha256(c.message)), c.digest) << c.message.size();
  // An empty view with no storage behind it.
  EXPECT_EQ(Hex(Sha256(std::string_view())), cases[3].digest);
}

TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    std::string key, data;
    const char* mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // Case 6: a key longer than the block is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(HmacSha256(c.key, c.data)), c.mac) << c.data;
}

TEST(Pbkdf2Sha256, PublishedVectors) {
  struct Case {
    std::string password, salt;
    std::uint32_t iterations;
    std::size_t length;
    const char* key;
  } cases[] = {
      // RFC 7914 section 11 (64 bytes: two blocks).
      {"passwd", "salt", 1, 64,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
      {"Password", "NaCl", 80000, 64,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
       "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
      // The RFC 6070 inputs with HMAC-SHA256: more rounds, and a key cut
      // short of a block.
      {"password", "salt", 1, 32,
       "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {"password", "salt", 2, 32,
       "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
      {"password", "salt", 4096, 20, "c5e478d59288c841aa530db6845c4c8d962893a0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(Pbkdf2Sha256(c.password, c.salt, c.iterations, c.length)), c.key)
        << c.password << " " << c.iterations;
  }
}

TEST(RandomBytes, FillsEveryByteDifferentlyEachTime) {
  // 32 random bytes: all zero, or two draws alike, has odds of 2^-256.
  using Bytes = std::array<std::uint8_t, 32>;
  std::set<Bytes> seen;
  for (int i = 0; i < 8; ++i) {
    Bytes bytes{};
    platform::RandomBytes(bytes);
    EXPECT_NE(bytes, Bytes{});
    EXPECT_TRUE(seen.insert(bytes).second);
  }
}

TEST(Password, RoundTrip) {
  const std::string stored = HashPassword("correct horse", 1000);
  EXPECT_EQ(stored.rfind("pbkdf2-sha256$1000$", 0), 0u) << stored;
  EXPECT_TRUE(CheckPassword("correct horse", stored));
  for (const char* wrong : {"", "correct hors", "correct horse ", "Correct horse"}) {
    EXPECT_FALSE(CheckPassword(wrong, stored)) << wrong;
  }
  // A fresh salt each time: the same password never gives the same value.
  EXPECT_NE(HashPassword("correct horse", 1000), stored);
  // A value written by the program's earlier, hand-written PBKDF2 still
  // verifies: settings files written before keep working.
  const std::string earlier =
      "pbkdf2-sha256$1000$ieK1reOA9dZGF8P5DPA9XA==$4AZFw39MDCJ9aTAROwkh+pXRWs5pi833caCy1npndG0=";
  EXPECT_TRUE(CheckPassword("old code's password", earlier));
  EXPECT_FALSE(CheckPassword("old code's passwore", earlier));
  // The default strength.
  const std::string strong = HashPassword("pw");
  EXPECT_EQ(strong.rfind("pbkdf2-sha256$" + std::to_string(kPasswordIterations) + "$", 0), 0u);
  EXPECT_TRUE(CheckPassword("pw", strong));
}

TEST(Password, MalformedStoredValuesNeverMatch) {
  // A valid value for "pw" with 2 rounds: salt "saltsaltsaltsalt".
  const std::string salt = "c2FsdHNhbHRzYWx0c2FsdA==";
  const auto key = Pbkdf2Sha256("pw", "saltsaltsaltsalt", 2, 32);
  std::string key64;  // base64 of the key, by the test's own hand
  {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < key.size(); i += 3) {
      const std::uint32_t v = (static_cast<std::uint32_t>(key[i]) << 16) |
                              (i + 1 < key.size() ? key[i + 1] << 8 : 0) |
                              (i + 2 < key.size() ? key[i + 2] : 0);
      key64 += kAlphabet[(v >> 18) & 63];
      key64 += kAlphabet[(v >> 12) & 63];
      key64 += i + 1 < key.size() ? kAlphabet[(v >> 6) & 63] : '=';
      key64 += i + 2 < key.size() ? kAlphabet[v & 63] : '=';
    }
  }
  const std::string good = "pbkdf2-sha256$2$" + salt + "$" + key64;
  ASSERT_TRUE(CheckPassword("pw", good));

  const std::string cases[] = {
      "",
      "pw",
      "pbkdf2-sha256",
      "pbkdf2-sha256$$$",
      "pbkdf2-sha1$2$" + salt + "$" + key64,
      "PBKDF2-SHA256$2$" + salt + "$" + key64,
      "pbkdf2-sha256$0$" + salt + "$" + key64,
      "pbkdf2-sha256$02$" + salt + "$" + key64,
      "pbkdf2-sha256$-2$" + salt + "$" + key64,
      "pbkdf2-sha256$+2$" + salt + "$" + key64,
      "pbkdf2-sha256$2x$" + salt + "$" + key64,
      "pbkdf2-sha256$ 2$" + salt + "$" + key64,
      "pbkdf2-sha256$10000001$" + salt + "$" + key64,        // over the ceiling
      "pbkdf2-sha256$99999999999999$" + salt + "$" + key64,  // over 32 bits
      "pbkdf2-sha256$2$$" + key64,
      "pbkdf2-sha256$2$" + salt + "$",
      "pbkdf2-sha256$2$" + salt,
      "pbkdf2-sha256$2$c2FsdA==$" + key64,                    // salt of four bytes: too short
      "pbkdf2-sha256$2$" + salt.substr(0, 22) + "$" + key64,  // not padded
      "pbkdf2-sha256$2$c2FsdHNhbHRzYWx0c2FsdB==$" + key64,    // stray bits before the padding
      "pbkdf2-sha256$2$c2Fsd!Nhb HRzYWx0c2FsdA==$" + key64,
      "pbkdf2-sha256$2$" + salt + "$" + key64.substr(4),  // key too short
      "pbkdf2-sha256$2$" + salt + "$" + key64 + "AAAA",   // key too long
      "pbkdf2-sha256$2$" + salt + "$" + key64 + "$",      // a fifth part
      "pbkdf2-sha256$2$" + salt + "$" + key64 + "\n",
      std::string("pbkdf2-sha256$2$") + salt + "$" + key64.substr(0, 4) + std::string(1, '\0') +
          key64.substr(5),
  };
  for (const auto& stored : cases) EXPECT_FALSE(CheckPassword("pw", stored)) << stored;
}

TEST(PasswordChecker, RemembersOnlyTheMatch) {
  PasswordChecker checker(HashPassword("pw", 1000));
  for (int round = 0; round < 2; ++round) {  // the second round is answered from memory
    EXPECT_TRUE(checker.Check("pw"));
    EXPECT_FALSE(checker.Check("pW"));
    EXPECT_FALSE(checker.Check(""));
  }
  PasswordChecker broken("not a stored value");
  EXPECT_FALSE(broken.Check("not a stored value"));
  EXPECT_FALSE(broken.Check(""));
}

TEST(ConstantTimeEqual, Cases) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"xbc", "abc", false},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {std::string(64, 'f'), std::string(64, 'f'), true},
  };
  for (const auto& c : cases) EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal) << c.a << "|" << c.b;
}

}  // namespace
}  // namespace quorvane::web
