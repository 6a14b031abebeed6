// Statistics of named, timed steps ("ssh.file.write", "db.query.classify")
// for one application. Recording is cheap enough for hot paths: one lock, a
// few additions and a ring append; span names are static literals and are
// never copied. The recorder is a handle of the application state, given to
// everything that records into it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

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

class PerformanceRecorder {
 public:
  PerformanceRecorder();
  ~PerformanceRecorder();
  PerformanceRecorder(const PerformanceRecorder&) = delete;
  PerformanceRecorder& operator=(const PerformanceRecorder&) = delete;

  // `span` must be a string literal (or otherwise outlive the recorder).
  void record(std::string_view span, std::uint64_t elapsed_ms, std::uint64_t bytes, std::uint64_t calls,
              std::uint64_t estimated_round_trips);

  // One row per span, sorted by name in byte order; percentiles by nearest
  // rank over the last 256 samples.
  std::vector<SpanStats> snapshot();
  void reset();

  // Marks the lock as failed, as a holder that failed would. For tests.
  void poison_for_test();

 private:
  struct Table;
  std::unique_ptr<Table> table_;
};

}  // namespace qv
