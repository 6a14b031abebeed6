// The user's runtime preferences for the agent (model, reasoning effort,
// service tier, approval mode): how they are checked, how they enter a
// request, and the one log record of what was sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/decode.h"

namespace qv {

struct CodexPreferences {
  std::string model;
  std::string reasoning_effort;
  std::optional<std::string> service_tier;
  std::string approval_mode;
  std::optional<std::uint64_t> config_revision;
  std::optional<std::string> config_source;
};

// Kind validation, in the fixed order: model, effort, tier, approval mode.
void validate_codex_preferences(const CodexPreferences& preferences);
// Only an object is written to.
void apply_thread_preference_overrides(Json& params, const CodexPreferences& preferences);
void apply_turn_preference_overrides(Json& params, const CodexPreferences& preferences);
// The one record of what configuration went to the program; nothing else of
// the request is logged.
void log_sanitized_runtime_config(std::string_view method, const std::optional<std::string>& thread_id,
                                  const CodexPreferences& preferences);

}  // namespace qv

template <>
struct qv::json::Codec<qv::CodexPreferences> : qv::json::Record<qv::CodexPreferences> {
  static constexpr std::string_view name = "CodexPreferences";
  static constexpr auto fields = std::tuple{Field{"model", &CodexPreferences::model},
                                            Field{"reasoningEffort", &CodexPreferences::reasoning_effort},
                                            Field{"serviceTier", &CodexPreferences::service_tier},
                                            Field{"approvalMode", &CodexPreferences::approval_mode},
                                            Field{"configRevision", &CodexPreferences::config_revision, kDefaulted},
                                            Field{"configSource", &CodexPreferences::config_source, kDefaulted}};
};
