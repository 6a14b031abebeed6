// Process-wide statistics of named, timed steps ("ssh.file.write",
// "db.query.classify"). Recording is cheap enough for hot paths: one lock, a
// few additions and a ring append; span names are static literals and are
// never copied.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/decode.h"

namespace qv {

// `span` must be a string literal (or otherwise live for the whole process).
void record_performance_span(std::string_view span, std::uint64_t elapsed_ms, std::uint64_t bytes,
                             std::uint64_t calls, std::uint64_t estimated_round_trips);

struct SpanStats {
  std::string span;
  std::uint64_t count = 0;
  std::uint64_t p50_ms = 0;
  std::uint64_t p95_ms = 0;
  std::uint64_t max_ms = 0;
  std::uint64_t bytes = 0;
  std::uint64_t calls = 0;
  std::uint64_t estimated_round_trips = 0;
  friend bool operator==(const SpanStats&, const SpanStats&) = default;
};

// One row per span, sorted by name in byte order; percentiles by nearest rank
// over the last 256 samples.
std::vector<SpanStats> snapshot_performance_spans();
void reset_performance_spans();

// Marks the recorder's lock as failed, as a holder that failed would. For tests.
void poison_performance_recorder_for_test();

}  // namespace qv

template <>
struct qv::json::Codec<qv::SpanStats> : qv::json::Record<qv::SpanStats> {
  static constexpr std::string_view name = "SpanStats";
  static constexpr auto fields = std::tuple{
      Field{"span", &SpanStats::span},
      Field{"count", &SpanStats::count},
      Field{"p50Ms", &SpanStats::p50_ms},
      Field{"p95Ms", &SpanStats::p95_ms},
      Field{"maxMs", &SpanStats::max_ms},
      Field{"bytes", &SpanStats::bytes},
      Field{"calls", &SpanStats::calls},
      Field{"estimatedRoundTrips", &SpanStats::estimated_round_trips},
  };
};
