#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qv::text {

// A random (version 4, RFC 4122 variant) UUID from the operating system's
// cryptographic generator, as 36 lower-case characters:
// xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx.
std::string new_uuid_v4();

// Fills `bytes` from the operating system's cryptographic generator; throws
// std::runtime_error when it fails (never a weaker fallback).
void random_bytes(std::span<std::uint8_t> bytes);

// True only for that exact form: lower-case hexadecimal, hyphens in place,
// version 4 and the RFC 4122 variant.
bool is_uuid_v4_text(std::string_view text);

}  // namespace qv::text
