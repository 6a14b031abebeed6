// Buffers of many megabytes: kept areas used again and again (a key
// derivation's memory) and buffers filled once (a request line carrying a
// document, a file's bytes, their base64 text).
#pragma once

#include <cstddef>
#include <string>

namespace qv::text {

// From this size up a kept area is worth the huge-page hint below.
inline constexpr std::size_t kBulkBytes = 4 * 1024 * 1024;

// Asks the kernel to back the whole pages inside [begin, begin + size) with
// huge pages where it offers them on request: for an area that is kept and
// used again, where fewer page-table entries speed every pass over it. Only
// a hint: a kernel without it or a refusal leaves ordinary pages, and a
// range below kBulkBytes is left alone. Finding huge pages may make the
// kernel compact memory inside the page fault, so a buffer filled once is
// not hinted (reserve_bulk).
void advise_bulk_memory(void* begin, std::size_t size);

// `out.reserve(capacity)` for a buffer of many megabytes that is filled
// once, in ordinary pages. Few huge pages lie free on a machine whose memory
// holds its page cache, and the kernel's default "madvise" defrag finds more
// by compacting memory inside the page fault: there, filling 64 MiB took a
// median 195 ms with the huge-page hint against 47 ms without it, and 11 MiB
// anywhere from 1.7 to 250 ms with it against 7 to 30 ms without.
void reserve_bulk(std::string& out, std::size_t capacity);

// Room made ahead in the calling thread's heap for about `bytes` of small
// allocations that follow at once (the records of a long file being read):
// the memory is taken from the heap in blocks now, its pages made in one
// call for each stretch of them, and handed back to the heap for those
// allocations to be carved from. Grown on demand instead, a thread's heap
// in glibc takes one mprotect call and one page fault for every page.
// The block at the top stays taken until the room goes, so that the heap
// keeps the room meanwhile rather than giving it back to the system at
// once; what is left unused then may go back. Only a hint: memory that
// cannot be had leaves less room, or none.
class HeapRoom {
 public:
  explicit HeapRoom(std::size_t bytes);
  ~HeapRoom();
  HeapRoom(const HeapRoom&) = delete;
  HeapRoom& operator=(const HeapRoom&) = delete;

 private:
  void* top_ = nullptr;
};

}  // namespace qv::text
