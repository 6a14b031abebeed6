// The support view's snapshot: build facts, the newest log's redacted tail,
// the agent connection's health and the resource use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "json/json_fwd.h"
#include "report/resources.h"

namespace qv {

inline constexpr std::size_t kLogExcerptBytes = 16'384;
inline constexpr std::size_t kLogExcerptLines = 120;

// The last lines of the newest "*.log" file of `log_dir`, redacted; nothing
// when there is none or it holds only blanks. Never fails.
std::optional<std::string> read_log_excerpt(const std::filesystem::path& log_dir);

// "release" or "debug", as this build was made.
std::string_view build_mode();

// The whole snapshot, keys in their order.
Json support_diagnostics_json(std::int64_t generated_at, std::string_view app_version,
                              const std::optional<std::string>& log_excerpt, Json codex_health,
                              const ResourceUsage& resources);

}  // namespace qv
