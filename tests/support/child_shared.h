// Memory that a test shares with the processes it forks to race or watch a
// call: a T made in place in an anonymous shared mapping.
#pragma once

#include <sys/mman.h>

#include <new>

namespace qv::test {

// The T, or none when there is no such memory.
template <class T>
T* map_shared_with_children() {
  void* at = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return at == MAP_FAILED ? nullptr : new (at) T{};
}

template <class T>
void unmap_shared(T* at) {
  if (at) ::munmap(at, sizeof(T));
}

}  // namespace qv::test
