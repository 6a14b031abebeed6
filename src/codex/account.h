// The signed-in account, the model catalogue and the usage of the Codex
// program, read leniently from its answers: a member of another JSON type
// counts as missing and an unusable entry is left out. The command bodies
// here select the runtime, ask it and answer with compact-ready JSON.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_fwd.h"

namespace qv {

class CodexManager;
class CodexConnection;

// ---- account and status ----
struct CodexAccount {
  std::string kind;
  std::optional<std::string> email;
  std::optional<std::string> plan_type;
};

struct CodexStatus {
  std::string runtime_version;
  std::optional<CodexAccount> account;
  bool requires_openai_auth = true;
  std::string default_workspace;
};

// A non-empty object with a text "type"; none otherwise (also for nullptr).
std::optional<CodexAccount> read_codex_account(const Json* account);
// The status an "account/read" answer gives, with the runtime's version.
CodexStatus read_codex_status(const Json& answer, std::string runtime_version);
Json codex_status_json(const CodexStatus& status);
// The user's documents folder, else the home folder, else "/"; never created.
std::string codex_default_workspace();

// "account/read" on the session: the account key of whoever is signed in, or
// auth_failed when nobody is.
std::string ensure_codex_account(CodexConnection& connection);

// ---- models ----
struct CodexReasoningEffortOption {
  std::string reasoning_effort;
  std::string description;
};

struct CodexServiceTier {
  std::string id;
  std::string name;
  std::string description;
};

struct CodexModel {
  std::string id;
  std::string model;
  std::string display_name;
  std::string description;
  std::vector<CodexReasoningEffortOption> supported_reasoning_efforts;
  std::string default_reasoning_effort;
  std::vector<CodexServiceTier> service_tiers;
  std::optional<std::string> default_service_tier;
  bool is_default = false;
};

std::optional<CodexModel> read_codex_model(const Json& entry);
std::optional<CodexReasoningEffortOption> read_reasoning_effort_option(const Json& entry);
std::optional<CodexServiceTier> read_service_tier(const Json& entry);
Json codex_model_list_json(const std::vector<CodexModel>& models);

// ---- usage ----
struct CodexRateLimitWindow {
  double used_percent = 0;
  std::optional<std::uint64_t> window_duration_mins;
  std::optional<std::uint64_t> resets_at;
  std::optional<std::string> observed_tokens;
};

struct CodexRateLimit {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> plan_type;
  std::optional<CodexRateLimitWindow> primary;
  std::optional<CodexRateLimitWindow> secondary;
  std::optional<std::string> credit_balance;
  bool unlimited_credits = false;
};

struct CodexUsage {
  std::optional<std::string> lifetime_tokens;
  std::optional<std::string> peak_daily_tokens;
  std::optional<std::string> today_tokens;
  std::vector<CodexRateLimit> rate_limits;
};

// A text as it is; an integer of 64 bits as its decimal digits; else none.
std::optional<std::string> token_count_text(const Json* value);
// The tokens of the latest ceil(minutes / 1440) valid daily buckets, summed
// in 128 bits; none for a window shorter than a day, an overflow or zero.
std::optional<std::string> observed_window_tokens(const Json& buckets, std::optional<std::uint64_t> window_minutes);
CodexRateLimit read_codex_rate_limit(const Json& snapshot);
std::optional<CodexRateLimitWindow> read_rate_limit_window(const Json& value);
// Either answer may be missing (nullptr).
CodexUsage build_codex_usage(const Json* usage, const Json* limits);
Json codex_usage_json(const CodexUsage& usage);

// ---- command bodies (runtime selected, then asked) ----
Json run_codex_status(CodexManager& manager);
Json run_codex_login(CodexManager& manager);
Json run_codex_logout(CodexManager& manager);
Json run_codex_models(CodexManager& manager);
Json run_codex_usage(CodexManager& manager);

}  // namespace qv
