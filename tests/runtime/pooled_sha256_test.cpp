#include "runtime/pooled_sha256.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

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

// Pages a hasher reads, kept unreadable so that every first read of them
// after a guard is raised is seen (and then let through, so that one broken
// read does not end the test run).
struct GuardedPages {
  static inline std::atomic<char*> start{nullptr};
  static inline std::atomic<std::size_t> length{0};
  static inline std::atomic<int> reads{0};

  static void on_fault(int, siginfo_t* info, void*) {
    char* at = static_cast<char*>(info->si_addr);
    char* begin = start.load();
    if (begin && at >= begin && at < begin + length.load()) {
      reads.fetch_add(1);
      mprotect(begin, length.load(), PROT_READ);
      return;
    }
    signal(SIGSEGV, SIG_DFL);  // any other fault ends the run as it would have
  }
  static void guard() {
    reads = 0;
    ASSERT_EQ(mprotect(start.load(), length.load(), PROT_NONE), 0);
  }
};

// Given up while it hashes a piece with more waiting, the hasher reads none
// of them once it is gone: their memory can go at once.
TEST(PooledSha256, AHasherGivenUpReadsNothingAfterItIsGone) {
  constexpr std::size_t kBytes = 8 << 20;
  constexpr std::size_t kPiece = 1 << 20;
  void* mapped = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  char* pages = static_cast<char*>(mapped);
  const std::string pattern = bytes_of(kBytes);
  std::memcpy(pages, pattern.data(), kBytes);

  struct sigaction handler {}, previous{};
  handler.sa_sigaction = GuardedPages::on_fault;
  handler.sa_flags = SA_SIGINFO;
  sigemptyset(&handler.sa_mask);
  ASSERT_EQ(sigaction(SIGSEGV, &handler, &previous), 0);
  GuardedPages::length = kBytes;
  GuardedPages::start = pages;

  int read_after_gone = 0;
  for (int round = 0; round < 10; ++round) {
    GuardedPages::guard();
    {
      PooledSha256 hasher;
      for (std::size_t at = 0; at < kBytes; at += kPiece) hasher.update(std::string_view(pages + at, kPiece));
      // Given up only once its thread is inside the first piece.
      while (GuardedPages::reads.load() == 0) std::this_thread::yield();
    }
    GuardedPages::guard();
    // Long enough for a thread still at the pieces to read on.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    read_after_gone += GuardedPages::reads.load();
  }
  GuardedPages::start = nullptr;
  sigaction(SIGSEGV, &previous, nullptr);
  munmap(pages, kBytes);
  EXPECT_EQ(read_after_gone, 0) << "pieces were read after their hasher was gone";

  // Still hashing as before once the given-up ones are gone.
  PooledSha256 after;
  after.update(pattern);
  EXPECT_EQ(after.finish_hex(), text::sha256_hex(pattern));
}

}  // namespace
}  // namespace qv
