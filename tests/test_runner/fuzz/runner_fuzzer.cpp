// The runners' outside bytes: process output cut into lines in chunks whose
// sizes the input's first byte sets, each line through both problem
// patterns; the same bytes as a cargo and a Vitest listing and as a task
// file. Each must answer or refuse with an AppError, never crash, and keep
// its caps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "errors/app_error.h"
#include "place/place.h"
#include "task_runner/output_lines.h"
#include "task_runner/problem_matcher.h"
#include "task_runner/task_config.h"
#include "task_runner/workspace_files.h"
#include "test_runner/test_discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  qv::OutputLines lines;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    for (const std::string& line : lines.push(bytes.substr(at, chunk))) {
      // A whole line may be longer only when its end came with the chunk.
      if (line.size() > qv::kMaxPendingLineBytes + chunk) std::abort();
      const std::string text = qv::decode_output_line(line);
      for (const auto kind : {qv::ProblemMatcherKind::Generic, qv::ProblemMatcherKind::Typescript}) {
        for (const bool remote : {false, true}) {
          const auto match = qv::match_problem_line(text, kind, "/w/proj", remote);
          if (match && (match->line == 0 || match->column == 0 || !qv::absolute_path_is_within("/w/proj", match->path))) {
            std::abort();
          }
        }
      }
    }
    if (lines.pending() >= qv::kMaxPendingLineBytes) std::abort();
  }

  for (const bool cargo : {true, false}) {
    try {
      const auto items = qv::parse_test_discovery(cargo, "a", bytes, "/w/proj", false);
      if (items.size() > qv::kMaxDiscoveredItems) std::abort();
      for (const auto& item : items) {
        if (item.path && !qv::absolute_path_is_within("/w/proj", *item.path)) std::abort();
      }
    } catch (const qv::AppError&) {
    }
  }
  try {
    auto tasks = qv::load_task_config_file(bytes);
    qv::validate_configured_tasks(tasks);
  } catch (const qv::AppError&) {
  }
  return 0;
}
