// The document the crash test writes: a payload whose every byte is derived
// from the generation, so a torn or mixed document is detectable.
#pragma once

#include <cstdint>
#include <string>

#include "json/decode.h"

namespace qv::test {

struct CrashDoc {
  std::uint64_t generation = 0;
  std::string payload;
};

inline char payload_char(std::uint64_t generation) { return static_cast<char>('a' + generation % 26); }

inline CrashDoc crash_doc(std::uint64_t generation, std::size_t size) {
  return CrashDoc{generation, std::string(size, payload_char(generation))};
}

}  // namespace qv::test

template <>
struct qv::json::Codec<qv::test::CrashDoc> : qv::json::Record<qv::test::CrashDoc> {
  static constexpr std::string_view name = "CrashDoc";
  static constexpr auto fields = std::tuple{
      Field{"generation", &test::CrashDoc::generation},
      Field{"payload", &test::CrashDoc::payload},
  };
};
