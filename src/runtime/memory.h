// The process's heap as a whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace qv {

// Sets the allocator up for this program's load; called first in main.
// Transfers hand pieces of a few hundred KiB from thread to thread. With the
// allocator's defaults the arena of a pool thread gave the free top of its
// heap back to the system after nearly every such piece, and the next piece
// faulted every page in again: more than half of an upload's CPU went there.
// Pieces of that size now stay in the heap, whose free top goes back only
// beyond 2 MiB (at 1 MiB the faults start again).
void configure_allocator();

// Makes room in `buffer` for `bytes` or more, keeping what it holds, for a
// text of megabytes about to be written into it. Fresh memory costs a page
// fault for every 4 KiB written, which for a few megabytes takes longer
// than laying out their text: the room is a mapping of its own on huge page
// bounds, which the system faults in 2 MiB at a time where it allows that
// (and 4 KiB at a time where it does not).
void reserve_in_huge_pages(std::vector<std::uint8_t>& buffer, std::size_t bytes);

// Gives the free pages inside the heaps back to the system (each thread
// heap's free top beyond the threshold above goes back by itself). For the
// end of work that allocated much and has let it all go (a search's matches).
void release_free_memory();

// Lets a burst of work on short-lived threads give their heaps' free tops
// back (see release_free_memory below). Each thread that allocates gets a heap of its own (reused by later
// threads); the free top of such a heap stays resident up to the threshold
// above, and the allocator shrinks it only while a block is freed into it,
// never through release_free_memory. A search's walk threads would each leave
// up to 2 MiB behind that way, for good.
// A thread takes a mark when its share of the work is done: a block just
// beyond the threshold, placed on top of all the work allocated in that heap.
// Dropped once everything the work allocated is freed as well, it joins the
// heap's free top and takes it over the threshold, so the allocator gives the
// whole top back at once but for a small pad. If something still lives above
// it, nothing happens beyond the block's own return.
class HeapTopMark {
 public:
  HeapTopMark() = default;
  ~HeapTopMark();
  HeapTopMark(HeapTopMark&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  HeapTopMark& operator=(HeapTopMark&& other) noexcept;
  HeapTopMark(const HeapTopMark&) = delete;
  HeapTopMark& operator=(const HeapTopMark&) = delete;

  // The mark of the calling thread's heap.
  static HeapTopMark take();

 private:
  void* block_ = nullptr;
};

// Gives the free top of the calling thread's heap back at once but for a
// small pad: a mark taken and dropped right away. For a long-lived thread
// (a connection's I/O, a stream's reader) once the traffic it carried has
// paused: the pieces it held are freed by then, and its heap would otherwise
// keep up to the threshold above resident until the thread ends.
void release_thread_heap_top();

// For the end of such a burst: release_free_memory(), then the marks are
// dropped. In that order the pad each heap keeps lies on pages already given
// back.
void release_free_memory(std::vector<HeapTopMark>& marks);

// The end of such bursts put off until the work pauses: bursts in a row (a
// search per keystroke) reuse the pages the last one freed instead of
// faulting them in again, and once none has run for a while everything goes
// back. Safe to use from any thread.
class DeferredHeapRelease {
 public:
  // A burst starts: nothing goes back while it runs.
  void begin();
  // The marks of a burst that is ending. Only the latest burst's are kept:
  // later work lies above the older ones, which are dropped here.
  void keep(std::vector<HeapTopMark> marks);
  // A burst ended. The ticket is for release_if_idle after the pause.
  std::uint64_t end();
  // release_free_memory with the kept marks, unless a burst has run since
  // the end that gave `ticket` (its own end asks again).
  void release_if_idle(std::uint64_t ticket);

 private:
  std::mutex mutex_;
  std::vector<HeapTopMark> marks_;
  unsigned running_ = 0;
  std::uint64_t ends_ = 0;
};

}  // namespace qv
