#include "performance/performance.h"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "logging/log.h"
#include "runtime/sync.h"

namespace qv {
namespace {

constexpr std::size_t kRingCapacity = 256;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

struct SpanAccumulator {
  // Grows to the capacity, then `next` marks the oldest sample to overwrite.
  std::vector<std::uint64_t> samples;
  std::size_t next = 0;
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  std::uint64_t calls = 0;
  std::uint64_t estimated_round_trips = 0;

  void push(std::uint64_t sample) {
    if (samples.size() < kRingCapacity) {
      samples.push_back(sample);
    } else {
      samples[next] = sample;
      next = (next + 1) % kRingCapacity;
    }
  }
};

using SpanTable = std::unordered_map<std::string_view, SpanAccumulator>;

std::size_t rank_index(std::size_t n, std::size_t percent) {
  const std::size_t rank = (n * percent + 99) / 100;  // ceil(n * p / 100)
  return std::min(rank == 0 ? 0 : rank - 1, n - 1);
}

}  // namespace

struct PerformanceRecorder::Table {
  Guarded<SpanTable> spans{"lock de performance envenenado"};
};

PerformanceRecorder::PerformanceRecorder() : table_(std::make_unique<Table>()) {}
PerformanceRecorder::~PerformanceRecorder() = default;

void PerformanceRecorder::record(std::string_view span, std::uint64_t elapsed_ms, std::uint64_t bytes,
                                 std::uint64_t calls, std::uint64_t estimated_round_trips) {
  {
    bool poisoned = false;
    auto guard = table_->spans.lock_even_if_poisoned(poisoned);
    if (!poisoned) {
      SpanAccumulator& accumulator = (*guard)[span];
      accumulator.count = saturating_add(accumulator.count, 1);
      accumulator.bytes = saturating_add(accumulator.bytes, bytes);
      accumulator.calls = saturating_add(accumulator.calls, calls);
      accumulator.estimated_round_trips = saturating_add(accumulator.estimated_round_trips, estimated_round_trips);
      accumulator.push(elapsed_ms);
    }
  }
  if (log::enabled(log::Level::Debug)) {
    log::debug(log::kPerformance, "span de performance sanitizado",
               {{"span", span},
                {"elapsed_ms", elapsed_ms},
                {"bytes", bytes},
                {"calls", calls},
                {"estimated_round_trips", estimated_round_trips}});
  }
}

std::vector<SpanStats> PerformanceRecorder::snapshot() {
  bool poisoned = false;
  auto guard = table_->spans.lock_even_if_poisoned(poisoned);
  std::vector<SpanStats> rows;
  if (poisoned) return rows;
  rows.reserve(guard->size());
  std::vector<std::uint64_t> sorted;
  for (const auto& [name, accumulator] : *guard) {
    SpanStats row;
    row.span = std::string(name);
    row.count = accumulator.count;
    row.bytes = accumulator.bytes;
    row.calls = accumulator.calls;
    row.estimated_round_trips = accumulator.estimated_round_trips;
    sorted = accumulator.samples;
    std::sort(sorted.begin(), sorted.end());
    if (!sorted.empty()) {
      row.p50_ms = sorted[rank_index(sorted.size(), 50)];
      row.p95_ms = sorted[rank_index(sorted.size(), 95)];
      row.max_ms = sorted.back();
    }
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end(), [](const SpanStats& a, const SpanStats& b) { return a.span < b.span; });
  return rows;
}

void PerformanceRecorder::reset() {
  bool poisoned = false;
  auto guard = table_->spans.lock_even_if_poisoned(poisoned);
  if (!poisoned) guard->clear();
}

void PerformanceRecorder::poison_for_test() {
  try {
    auto guard = table_->spans.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace qv
