// The JSON form of a span's statistics, for the files that encode it.
#pragma once

#include "json/decode.h"
#include "performance/performance.h"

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
