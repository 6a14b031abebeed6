#include "text/digest.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::text {
namespace {

TEST(Sha256, MatchesKnownVectors) {
  struct Case {
    std::string message;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the padding spills into a second block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // A zero byte is data, not the end of the message.
      {std::string(1, '\0'), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sha256_hex(c.message), c.hex) << c.message;
    // Given in pieces of every size, across block boundaries.
    for (std::size_t piece = 1; piece <= 7; piece += 3) {
      Sha256 digest;
      for (std::size_t at = 0; at < c.message.size(); at += piece) digest.update(c.message.substr(at, piece));
      EXPECT_EQ(digest.hex(), c.hex) << c.message << " in pieces of " << piece;
    }
  }
}

TEST(Sha256, RawBytesAreTheDigestInOrder) {
  std::string hex;
  for (const std::uint8_t b : sha256_bytes("abc")) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha512, MatchesKnownVectors) {
  struct Case {
    std::string message;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {"",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
       "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {"abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex_lower(sha512_bytes(c.message)), c.hex) << c.message;
  }
}

TEST(HmacSha256, MatchesRfc4231Vectors) {
  struct Case {
    std::string key;
    std::string data;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex_lower(hmac_sha256(c.key, c.data)), c.hex) << c.data;
  }
}

}  // namespace
}  // namespace qv::text
