// What the probe and the lint share when they run a short-lived process:
// bounded reads (their time limit is the timer's TimeLimit).
#pragma once

#include <cstddef>
#include <string>

#include "runtime/timer.h"

namespace qv {

class ByteReader;

// Reads until the end of the stream or `limit` bytes. Throws what the reader
// throws.
std::string read_up_to(ByteReader& reader, std::size_t limit);

}  // namespace qv
