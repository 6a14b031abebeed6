// The process's heap as a whole.
#pragma once

namespace qv {

// Sets the allocator up for this program's load; called first in main.
// Transfers hand pieces of a few hundred KiB from thread to thread. With the
// allocator's defaults the arena of a pool thread gave the free top of its
// heap back to the system after nearly every such piece, and the next piece
// faulted every page in again: more than half of an upload's CPU went there.
// Pieces of that size now stay in the heap, whose free top goes back only
// beyond 2 MiB (at 1 MiB the faults start again).
void configure_allocator();

// Gives the free pages inside the heaps back to the system (each thread
// heap's free top beyond the threshold above goes back by itself). For the
// end of work that allocated much and has let it all go (a search's matches).
void release_free_memory();

}  // namespace qv
