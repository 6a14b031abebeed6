// Buffers of many megabytes that are filled once (a request line carrying a
// document, a file's bytes, their base64 text).
#pragma once

#include <cstddef>
#include <string>

namespace qv::text {

// From this size up a buffer is worth the huge-page hint below.
inline constexpr std::size_t kBulkBytes = 4 * 1024 * 1024;

// Asks the kernel to back the whole pages inside [begin, begin + size) with
// huge pages where it offers them on request. Filling many megabytes page by
// page costs a fault for each 4 KiB, which on some virtual machines costs
// more than the copying itself (a 64 MiB buffer: ~0.4 s against ~15 ms).
// Only a hint: a kernel without it or a refusal leaves ordinary pages, and a
// range below kBulkBytes is left alone.
void advise_bulk_memory(void* begin, std::size_t size);

// `out.reserve(capacity)`, and the hint above over the fresh room when the
// buffer grew to a bulk size. Call it before writing the bytes: the hint
// only helps pages not touched yet.
void reserve_bulk(std::string& out, std::size_t capacity);

}  // namespace qv::text
