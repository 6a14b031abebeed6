#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/memory.h"
#include "support/proc_files.h"

namespace qv {
namespace {

long resident_kib() {
  const std::string status = test::read_proc_file("/proc/self/status");
  const auto at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// A worker thread fills its own heap with small blocks that the calling
// thread frees after the worker is gone, as a search's walk threads do with
// the matches they make; the worker takes a mark when it is done or not.
// Returns how much more is resident once everything is freed.
long resident_growth_after_a_worker(bool marked) {
  constexpr int kBlocks = 30000;
  std::vector<void*> kept(kBlocks, nullptr);
  std::vector<HeapTopMark> marks(1);
  const long before = resident_kib();
  std::thread worker([&] {
    for (int i = 0; i < kBlocks; ++i) {
      const std::size_t size = 24 + static_cast<std::size_t>(i * 37 % 480);
      kept[i] = std::malloc(size);
      std::memset(kept[i], 1, size);
    }
    if (marked) marks[0] = HeapTopMark::take();
  });
  worker.join();
  for (void* block : kept) std::free(block);
  release_free_memory(marks);
  return resident_kib() - before;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif

TEST(HeapTopMark, AWorkersHeapGivesItsFreeTopBackOnlyWithAMark) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator has no thread heaps";
  configure_allocator();
  // About 8 MiB of blocks, freed one by one: without a mark nearly all of it
  // stays resident in the worker's heap.
  constexpr long kAllowanceKib = 512;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_LT(resident_growth_after_a_worker(true), kAllowanceKib);
  }
  // The same work without a mark leaves the heap's top resident: the case
  // above is not met by accident.
  EXPECT_GT(resident_growth_after_a_worker(false), kAllowanceKib);
}

}  // namespace
}  // namespace qv
