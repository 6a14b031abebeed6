#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/memory.h"
#include "support/proc_files.h"

// The sanitizers bring an allocator of their own, without glibc's thread
// heaps: there is nothing of these heaps to check, so the tests are not built.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

namespace qv {
namespace {

long resident_kib() {
  const std::string status = test::read_proc_file("/proc/self/status");
  const auto at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// About 8 MiB of small blocks made on a worker thread, in its own heap, and
// freed one by one on the calling thread once the worker is gone, as a
// search's walk threads and the thread that sends their matches do. Returns
// the worker's mark when it took one.
std::vector<HeapTopMark> worker_burst(bool marked) {
  constexpr int kBlocks = 30000;
  std::vector<void*> kept(kBlocks, nullptr);
  std::vector<HeapTopMark> marks(1);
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
  return marks;
}

// Well below what one burst leaves resident without a mark.
constexpr long kAllowanceKib = 512;

class HeapRelease : public ::testing::Test {
 protected:
  void SetUp() override { configure_allocator(); }
};

TEST_F(HeapRelease, AWorkersHeapGivesItsFreeTopBackOnlyWithAMark) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const long before = resident_kib();
    auto marks = worker_burst(true);
    release_free_memory(marks);
    EXPECT_LT(resident_kib() - before, kAllowanceKib);
  }
  // Without a mark the heap's top stays resident: the case above is not met
  // by accident.
  const long before = resident_kib();
  auto marks = worker_burst(false);
  release_free_memory(marks);
  EXPECT_GT(resident_kib() - before, kAllowanceKib);
}

// Each step is measured against what was resident just before it: a burst
// may reuse pages an earlier one left resident in the same heap, and then
// adds little of its own.
TEST_F(HeapRelease, DeferredReleaseWaitsUntilNoBurstRanSinceItsTicket) {
  DeferredHeapRelease heaps;

  heaps.begin();
  heaps.keep(worker_burst(true));
  const std::uint64_t first = heaps.end();
  const long after_first = resident_kib();
  heaps.begin();
  heaps.release_if_idle(first);
  EXPECT_GT(resident_kib(), after_first - kAllowanceKib) << "given back while a burst runs";

  heaps.keep(worker_burst(true));
  const std::uint64_t second = heaps.end();
  const long after_second = resident_kib();
  heaps.release_if_idle(first);
  EXPECT_GT(resident_kib(), after_second - kAllowanceKib) << "given back on the ticket of an earlier end";

  heaps.release_if_idle(second);
  EXPECT_LT(resident_kib(), after_second - kAllowanceKib) << "kept once no burst ran since the last end";
}

}  // namespace
}  // namespace qv

#endif
