#include "runtime/pooled_sha256.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "text/digest.h"

namespace qv {
namespace {

std::string bytes_of(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t k = 0; k < size; ++k) bytes[k] = static_cast<char>(k * 131 + k / 7);
  return bytes;
}

// Pieces of every size, handed over while earlier ones are still being
// hashed, hash as their joined bytes; settle() lets the caller reuse them.
TEST(PooledSha256, PiecesHashInOrderAsTheirJoinedBytes) {
  const std::string bytes = bytes_of(3 << 20);
  PooledSha256 hasher;
  std::size_t at = 0;
  for (std::size_t piece = 1; at < bytes.size(); piece = piece * 3 + 1) {
    const std::size_t count = std::min(piece, bytes.size() - at);
    hasher.update(std::string_view(bytes).substr(at, count));
    at += count;
  }
  EXPECT_EQ(hasher.finish_hex(), text::sha256_hex(bytes));

  std::string reused = "abc";
  PooledSha256 again;
  again.update(reused);
  again.settle();
  reused = "xyz";  // the first piece is hashed: changing it changes nothing
  EXPECT_EQ(again.finish_hex(), text::sha256_hex("abc"));
  PooledSha256 empty;
  EXPECT_EQ(empty.finish_hex(), text::sha256_hex(""));
}

// Given up with pieces still waiting, the hasher reads none of them once it
// is gone: their memory can go at once (a sanitizer run would catch a read).
TEST(PooledSha256, AHasherGivenUpReadsNothingAfterItIsGone) {
  for (int round = 0; round < 20; ++round) {
    auto bytes = std::make_unique<std::string>(bytes_of(1 << 20));
    {
      PooledSha256 hasher;
      for (std::size_t at = 0; at < bytes->size(); at += 4096) hasher.update(std::string_view(*bytes).substr(at, 4096));
    }
    bytes.reset();
  }
}

}  // namespace
}  // namespace qv
