// Files sized against the 25 MiB read cap.
#pragma once

#include <cstddef>
#include <string>

namespace qv::test {

inline constexpr std::size_t kLimit = 26'214'400;

// A CSV of exactly `size` bytes: lines of "a,b" and padding in the last line.
inline std::string csv_of_size(std::size_t size) {
  std::string out;
  out.reserve(size);
  while (out.size() + 4 <= size - 8) out += "a,b\n";
  out.append(size - out.size() - 1, 'x');
  out.push_back('\n');
  return out;
}

}  // namespace qv::test
