#include "runtime/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace qv {
namespace {

// Blocks from this size up get a mapping of their own.
constexpr int kOwnMappingBytes = 4 << 20;
// Free space at the top of a heap beyond this goes back to the system.
constexpr int kTrimBytes = 2 << 20;
// A mark's size: beyond the trim threshold by more than the smallest block
// whose release makes the allocator look at the heap's top (64 KiB), and
// below the size that gets a mapping of its own.
constexpr std::size_t kMarkBytes = std::size_t{kTrimBytes} + (128 << 10);
static_assert(kMarkBytes < std::size_t{kOwnMappingBytes});
constexpr std::size_t kPageBytes = 4096;
constexpr std::size_t kHugePageBytes = 2 << 20;
// What the allocator keeps in front of a block with a mapping of its own
// (16 bytes), with room to spare.
constexpr std::size_t kBlockHeaderBytes = 32;
// Linux 6.1's synchronous collapse into huge pages, which the C library's
// headers do not name yet; older systems refuse it, which changes nothing.
constexpr int kMadviseCollapse = 25;

}  // namespace

void reserve_in_huge_pages(std::vector<std::uint8_t>& buffer, std::size_t bytes) {
  if (buffer.capacity() >= bytes) return;
  // The block is asked for a whole number of huge pages but the allocator's
  // header, and beyond the own-mapping threshold: the mapping made for it is
  // then exactly those pages, which the system lays on huge page bounds.
  const std::size_t pages = std::max((bytes + kBlockHeaderBytes + kHugePageBytes - 1) / kHugePageBytes,
                                     std::size_t{kOwnMappingBytes} / kHugePageBytes + 1);
  std::vector<std::uint8_t> room;
  room.reserve(pages * kHugePageBytes - kBlockHeaderBytes);
  const auto start = reinterpret_cast<std::uintptr_t>(room.data()) & ~(kPageBytes - 1);
  const std::size_t length = pages * kHugePageBytes;
  ::madvise(reinterpret_cast<void*>(start), length, MADV_HUGEPAGE);
  // The allocator wrote its header on the first page before the advice, so
  // that page came in alone: the first huge page is made whole at once.
  if (start % kHugePageBytes == 0) ::madvise(reinterpret_cast<void*>(start), kHugePageBytes, kMadviseCollapse);
  room.insert(room.end(), buffer.begin(), buffer.end());
  buffer.swap(room);
}

void configure_allocator() {
  ::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
  ::mallopt(M_TRIM_THRESHOLD, kTrimBytes);
}

void release_free_memory() { ::malloc_trim(0); }

void release_free_memory(std::vector<HeapTopMark>& marks) {
  release_free_memory();
  marks.clear();
}

void DeferredHeapRelease::begin() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void DeferredHeapRelease::keep(std::vector<HeapTopMark> marks) {
  std::lock_guard lock(mutex_);
  marks_.swap(marks);
}

std::uint64_t DeferredHeapRelease::end() {
  std::lock_guard lock(mutex_);
  if (running_ > 0) --running_;
  return ++ends_;
}

void DeferredHeapRelease::release_if_idle(std::uint64_t ticket) {
  std::vector<HeapTopMark> marks;
  {
    std::lock_guard lock(mutex_);
    if (running_ > 0 || ends_ != ticket) return;
    marks.swap(marks_);
  }
  release_free_memory(marks);
}

void release_thread_heap_top() {
  // Through a volatile pointer, so that the compiler keeps the pair of calls.
  void* volatile block = std::malloc(kMarkBytes);
  std::free(block);
}

HeapTopMark::~HeapTopMark() { std::free(block_); }

HeapTopMark& HeapTopMark::operator=(HeapTopMark&& other) noexcept {
  std::free(std::exchange(block_, std::exchange(other.block_, nullptr)));
  return *this;
}

HeapTopMark HeapTopMark::take() {
  HeapTopMark mark;
  // Never written: only the block's bounds are touched, the pages between
  // them are not faulted in.
  mark.block_ = std::malloc(kMarkBytes);
  return mark;
}

}  // namespace qv
