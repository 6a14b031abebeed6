#include "runtime/memory.h"

#include <malloc.h>

namespace qv {
namespace {

// Blocks from this size up get a mapping of their own.
constexpr int kOwnMappingBytes = 4 << 20;
// Free space at the top of a heap beyond this goes back to the system.
constexpr int kTrimBytes = 2 << 20;

}  // namespace

void configure_allocator() {
  ::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
  ::mallopt(M_TRIM_THRESHOLD, kTrimBytes);
}

void release_free_memory() { ::malloc_trim(0); }

}  // namespace qv
