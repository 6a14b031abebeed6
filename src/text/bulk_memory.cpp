#include "text/bulk_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace qv::text {

namespace {

// Gives `advice` for the whole pages inside [begin, end).
[[maybe_unused]] void advise_whole_pages(std::uintptr_t begin, std::uintptr_t end, int advice) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = end & ~(page - 1);
  if (first < last) (void)::madvise(reinterpret_cast<void*>(first), last - first, advice);
}

}  // namespace

void advise_bulk_memory(void* begin, std::size_t size) {
#ifdef MADV_HUGEPAGE
  if (size < kBulkBytes) return;
  const auto start = reinterpret_cast<std::uintptr_t>(begin);
  advise_whole_pages(start, start + size, MADV_HUGEPAGE);
#else
  (void)begin;
  (void)size;
#endif
}

void reserve_bulk(std::string& out, std::size_t capacity) { out.reserve(capacity); }

namespace {

// Under glibc's least threshold for giving an allocation a mapping of its
// own (128 KiB), so that every block comes from the heap itself.
constexpr std::size_t kRoomBlock = 120 * 1024;
// Less is not worth the calls.
constexpr std::size_t kLeastRoom = 1024 * 1024;

// Makes the whole pages of [begin, end) in one call; an older kernel
// without the call leaves them to be made on first use.
void make_pages(std::uintptr_t begin, std::uintptr_t end) {
#ifdef MADV_POPULATE_WRITE
  advise_whole_pages(begin, end, MADV_POPULATE_WRITE);
#else
  (void)begin;
  (void)end;
#endif
}

}  // namespace

HeapRoom::HeapRoom(std::size_t bytes) {
  if (bytes < kLeastRoom) return;
  std::vector<std::uintptr_t> blocks;
  blocks.reserve(bytes / kRoomBlock + 1);
  for (std::size_t taken = 0; taken < bytes; taken += kRoomBlock) {
    void* block = std::malloc(kRoomBlock);
    if (block == nullptr) break;
    blocks.push_back(reinterpret_cast<std::uintptr_t>(block));
  }
  if (blocks.empty()) return;
  std::sort(blocks.begin(), blocks.end());
  // Blocks that follow each other (a chunk's header apart) are one stretch.
  std::uintptr_t begin = blocks.front();
  std::uintptr_t end = begin + kRoomBlock;
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    if (blocks[i] - end > 64) {
      make_pages(begin, end);
      begin = blocks[i];
    }
    end = blocks[i] + kRoomBlock;
  }
  make_pages(begin, end);
  top_ = reinterpret_cast<void*>(blocks.back());
  blocks.pop_back();
  for (const std::uintptr_t block : blocks) std::free(reinterpret_cast<void*>(block));
}

HeapRoom::~HeapRoom() { std::free(top_); }

}  // namespace qv::text
