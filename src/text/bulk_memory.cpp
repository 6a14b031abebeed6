#include "text/bulk_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace qv::text {

void advise_bulk_memory(void* begin, std::size_t size) {
#ifdef MADV_HUGEPAGE
  if (size < kBulkBytes) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(begin);
  const auto first = (start + page - 1) & ~(page - 1);
  const auto last = (start + size) & ~(page - 1);
  if (first < last) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)begin;
  (void)size;
#endif
}

void reserve_bulk(std::string& out, std::size_t capacity) { out.reserve(capacity); }

}  // namespace qv::text
