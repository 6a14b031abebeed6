// Problems recognised in task output lines: a file inside the workspace, a
// line, a column and, when the line names one, a severity word. Two fixed
// patterns (a generic "file:line:column:" form and the TypeScript compiler's
// "file(line,column): error" form), compiled once and shared by every run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "task_runner/task_config.h"

namespace qv {

inline constexpr std::string_view kGenericProblemPattern =
    R"(^(.+?):(\d+):(\d+):\s*(?:(error|warning|info)[^:]*:\s*)?(.+)$)";
inline constexpr std::string_view kTypescriptProblemPattern =
    R"(^(.+)\((\d+),(\d+)\):\s*(error|warning)\s*(?:TS\d+\s*:\s*)?(.+)$)";

struct ProblemMatch {
  std::string path;
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  std::optional<std::string> severity;
  friend bool operator==(const ProblemMatch&, const ProblemMatch&) = default;
};

// The match of one decoded line against the run's matcher, its path
// resolved against `root` (a relative path joined to it, an absolute one
// taken as written) and kept only when it lies inside the root, compared
// byte for byte. A line the pattern cannot settle within its match limit is
// no match. Never fails.
std::optional<ProblemMatch> match_problem_line(std::string_view text, ProblemMatcherKind kind, std::string_view root,
                                               bool remote);

}  // namespace qv
