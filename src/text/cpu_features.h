// What the processor offers beyond the baseline the build targets: routines
// that scan megabytes take a wider path where it is there.
#pragma once

namespace qv::text {

// Whether the processor runs AVX2 instructions; asked of it once.
inline bool cpu_has_avx2() {
#if defined(__x86_64__)
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
#else
  return false;
#endif
}

}  // namespace qv::text
