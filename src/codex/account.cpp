#include "codex/account.h"

#include <algorithm>
#include <optional>

#include "codex/codex_manager.h"
#include "codex/connection.h"
#include "codex/history_store.h"
#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/decode.h"
#include "json/json.h"
#include "json/members.h"
#include "platform/paths.h"
#include "runtime/named_thread.h"
#include "text/utf8.h"

// The answers of codex_status, codex_models and codex_usage; never read back.
template <>
struct qv::json::Codec<qv::CodexAccount> : qv::json::Record<qv::CodexAccount> {
  using T = qv::CodexAccount;
  static constexpr std::string_view name = "CodexAccount";
  static constexpr auto fields =
      std::tuple{Field{"kind", &T::kind}, Field{"email", &T::email}, Field{"planType", &T::plan_type}};
};

template <>
struct qv::json::Codec<qv::CodexStatus> : qv::json::Record<qv::CodexStatus> {
  using T = qv::CodexStatus;
  static constexpr std::string_view name = "CodexStatus";
  static constexpr auto fields = std::tuple{Field{"runtimeVersion", &T::runtime_version}, Field{"account", &T::account},
                                            Field{"requiresOpenaiAuth", &T::requires_openai_auth},
                                            Field{"defaultWorkspace", &T::default_workspace}};
};

template <>
struct qv::json::Codec<qv::CodexReasoningEffortOption> : qv::json::Record<qv::CodexReasoningEffortOption> {
  using T = qv::CodexReasoningEffortOption;
  static constexpr std::string_view name = "CodexReasoningEffortOption";
  static constexpr auto fields =
      std::tuple{Field{"reasoningEffort", &T::reasoning_effort}, Field{"description", &T::description}};
};

template <>
struct qv::json::Codec<qv::CodexServiceTier> : qv::json::Record<qv::CodexServiceTier> {
  using T = qv::CodexServiceTier;
  static constexpr std::string_view name = "CodexServiceTier";
  static constexpr auto fields =
      std::tuple{Field{"id", &T::id}, Field{"name", &T::name}, Field{"description", &T::description}};
};

template <>
struct qv::json::Codec<qv::CodexModel> : qv::json::Record<qv::CodexModel> {
  using T = qv::CodexModel;
  static constexpr std::string_view name = "CodexModel";
  static constexpr auto fields = std::tuple{Field{"id", &T::id},
                                            Field{"model", &T::model},
                                            Field{"displayName", &T::display_name},
                                            Field{"description", &T::description},
                                            Field{"supportedReasoningEfforts", &T::supported_reasoning_efforts},
                                            Field{"defaultReasoningEffort", &T::default_reasoning_effort},
                                            Field{"serviceTiers", &T::service_tiers},
                                            Field{"defaultServiceTier", &T::default_service_tier},
                                            Field{"isDefault", &T::is_default}};
};

template <>
struct qv::json::Codec<qv::CodexRateLimitWindow> : qv::json::Record<qv::CodexRateLimitWindow> {
  using T = qv::CodexRateLimitWindow;
  static constexpr std::string_view name = "CodexRateLimitWindow";
  static constexpr auto fields =
      std::tuple{Field{"usedPercent", &T::used_percent}, Field{"windowDurationMins", &T::window_duration_mins},
                 Field{"resetsAt", &T::resets_at}, Field{"observedTokens", &T::observed_tokens}};
};

template <>
struct qv::json::Codec<qv::CodexRateLimit> : qv::json::Record<qv::CodexRateLimit> {
  using T = qv::CodexRateLimit;
  static constexpr std::string_view name = "CodexRateLimit";
  static constexpr auto fields = std::tuple{Field{"id", &T::id},
                                            Field{"name", &T::name},
                                            Field{"planType", &T::plan_type},
                                            Field{"primary", &T::primary},
                                            Field{"secondary", &T::secondary},
                                            Field{"creditBalance", &T::credit_balance},
                                            Field{"unlimitedCredits", &T::unlimited_credits}};
};

template <>
struct qv::json::Codec<qv::CodexUsage> : qv::json::Record<qv::CodexUsage> {
  using T = qv::CodexUsage;
  static constexpr std::string_view name = "CodexUsage";
  static constexpr auto fields =
      std::tuple{Field{"lifetimeTokens", &T::lifetime_tokens}, Field{"peakDailyTokens", &T::peak_daily_tokens},
                 Field{"todayTokens", &T::today_tokens}, Field{"rateLimits", &T::rate_limits}};
};

namespace qv {
namespace {

constexpr std::string_view kSignInMessage = "Entre com sua conta do ChatGPT para usar o Codex.";
constexpr std::uint64_t kModelPageLimit = 100;
constexpr int kModelPageRequests = 20;
constexpr std::uint64_t kMinutesPerDay = 1440;

using u128 = unsigned __int128;

const Json* member(const Json* object, std::string_view name) {
  if (!object || !object->is_object()) return nullptr;
  const auto found = object->find(std::string(name));
  return found == object->end() ? nullptr : &*found;
}

std::optional<std::string> text_of(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A non-negative integer that fits 64 bits.
std::optional<std::uint64_t> unsigned_of(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

std::string u128_text(u128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// Digits with at most one leading "+", below 2^128.
std::optional<u128> u128_of(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  const u128 max = ~u128{0};
  u128 value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<unsigned>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The bucket's "startDate" when it is a non-empty object with a text one.
std::string_view start_date_of(const Json& bucket) {
  if (!is_non_empty_object(&bucket)) return {};
  const Json* date = member(&bucket, "startDate");
  return date && date->is_string() ? std::string_view(date->get_ref<const std::string&>()) : std::string_view();
}

// The answer of codex_login; neither value is logged: the address signs the
// user in.
struct CodexLoginStart {
  std::string login_id;
  std::string auth_url;
};

struct CodexLoginStartForm {
  static constexpr std::string_view name = "CodexLoginStart";
  static constexpr auto fields = std::tuple{json::Field{"loginId", &CodexLoginStart::login_id},
                                            json::Field{"authUrl", &CodexLoginStart::auth_url}};
};

Json account_read_params() {
  Json params = Json::object();
  params["refreshToken"] = false;
  return params;
}

}  // namespace

// ---- account and status ----

std::optional<CodexAccount> read_codex_account(const Json* account) {
  if (!is_non_empty_object(account)) return std::nullopt;
  auto kind = text_of(member(account, "type"));
  if (!kind) return std::nullopt;
  return CodexAccount{std::move(*kind), text_of(member(account, "email")), text_of(member(account, "planType"))};
}

CodexStatus read_codex_status(const Json& answer, std::string runtime_version) {
  CodexStatus status;
  status.runtime_version = std::move(runtime_version);
  if (is_non_empty_object(&answer)) {
    status.account = read_codex_account(member(&answer, "account"));
    const Json* requires_auth = member(&answer, "requiresOpenaiAuth");
    status.requires_openai_auth = requires_auth && requires_auth->is_boolean() ? requires_auth->get<bool>() : true;
  }
  status.default_workspace = codex_default_workspace();
  return status;
}

Json codex_status_json(const CodexStatus& status) { return json::encode(status); }

std::string codex_default_workspace() { return text::utf8_lossy(platform::documents_dir().string()); }

std::string ensure_codex_account(CodexConnection& connection) {
  const Json answer = send_codex_request(connection, "account/read", account_read_params());
  const auto account = read_codex_account(member(&answer, "account"));
  if (!account) throw AppError(AppErrorKind::AuthFailed, std::string(kSignInMessage));
  return codex_account_key(account->kind, account->email);
}

// ---- models ----

std::optional<CodexReasoningEffortOption> read_reasoning_effort_option(const Json& entry) {
  if (!is_non_empty_object(&entry)) return std::nullopt;
  auto effort = text_of(member(&entry, "reasoningEffort"));
  if (!effort) return std::nullopt;
  return CodexReasoningEffortOption{std::move(*effort), text_of(member(&entry, "description")).value_or("")};
}

std::optional<CodexServiceTier> read_service_tier(const Json& entry) {
  if (!is_non_empty_object(&entry)) return std::nullopt;
  auto id = text_of(member(&entry, "id"));
  auto name = text_of(member(&entry, "name"));
  if (!id || !name) return std::nullopt;
  return CodexServiceTier{std::move(*id), std::move(*name), text_of(member(&entry, "description")).value_or("")};
}

std::optional<CodexModel> read_codex_model(const Json& entry) {
  if (!is_non_empty_object(&entry)) return std::nullopt;
  const Json* hidden = member(&entry, "hidden");
  if (hidden && hidden->is_boolean() && hidden->get<bool>()) return std::nullopt;
  auto id = text_of(member(&entry, "id"));
  auto model = text_of(member(&entry, "model"));
  auto display_name = text_of(member(&entry, "displayName"));
  if (!id || !model || !display_name) return std::nullopt;
  CodexModel out;
  out.id = std::move(*id);
  out.model = std::move(*model);
  out.display_name = std::move(*display_name);
  out.description = text_of(member(&entry, "description")).value_or("");
  if (const Json* efforts = member(&entry, "supportedReasoningEfforts"); efforts && efforts->is_array()) {
    for (const Json& element : *efforts) {
      if (auto option = read_reasoning_effort_option(element)) out.supported_reasoning_efforts.push_back(*option);
    }
  }
  out.default_reasoning_effort = text_of(member(&entry, "defaultReasoningEffort")).value_or("medium");
  if (const Json* tiers = member(&entry, "serviceTiers"); tiers && tiers->is_array()) {
    for (const Json& element : *tiers) {
      if (auto tier = read_service_tier(element)) out.service_tiers.push_back(*tier);
    }
  }
  out.default_service_tier = text_of(member(&entry, "defaultServiceTier"));
  const Json* is_default = member(&entry, "isDefault");
  out.is_default = is_default && is_default->is_boolean() && is_default->get<bool>();
  return out;
}

Json codex_model_list_json(const std::vector<CodexModel>& models) { return json::encode(models); }

// ---- usage ----

std::optional<std::string> token_count_text(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  if (value->is_number_unsigned()) return std::to_string(value->get<std::uint64_t>());
  if (value->is_number_integer()) return std::to_string(value->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::string> observed_window_tokens(const Json& buckets, std::optional<std::uint64_t> window_minutes) {
  if (!window_minutes || *window_minutes < kMinutesPerDay || !buckets.is_array()) return std::nullopt;
  std::vector<std::pair<std::string_view, u128>> kept;
  for (const Json& bucket : buckets) {
    if (!is_non_empty_object(&bucket)) continue;
    const Json* date = member(&bucket, "startDate");
    if (!date || !date->is_string()) continue;
    const auto tokens_text = token_count_text(member(&bucket, "tokens"));
    if (!tokens_text) continue;
    const auto tokens = u128_of(*tokens_text);
    if (!tokens) continue;
    kept.emplace_back(date->get_ref<const std::string&>(), *tokens);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::uint64_t days = *window_minutes / kMinutesPerDay + (*window_minutes % kMinutesPerDay != 0 ? 1 : 0);
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(days, kept.size()));
  u128 sum = 0;
  for (std::size_t i = kept.size() - count; i < kept.size(); ++i) {
    if (sum > ~u128{0} - kept[i].second) return std::nullopt;
    sum += kept[i].second;
  }
  if (sum == 0) return std::nullopt;
  return u128_text(sum);
}

std::optional<CodexRateLimitWindow> read_rate_limit_window(const Json& value) {
  if (!is_non_empty_object(&value)) return std::nullopt;
  const Json* used = member(&value, "usedPercent");
  if (!used || !used->is_number()) return std::nullopt;
  CodexRateLimitWindow window;
  window.used_percent = used->get<double>();
  window.window_duration_mins = unsigned_of(member(&value, "windowDurationMins"));
  window.resets_at = unsigned_of(member(&value, "resetsAt"));
  return window;
}

CodexRateLimit read_codex_rate_limit(const Json& snapshot) {
  CodexRateLimit limit;
  if (!is_non_empty_object(&snapshot)) return limit;
  limit.id = text_of(member(&snapshot, "limitId"));
  limit.name = text_of(member(&snapshot, "limitName"));
  limit.plan_type = text_of(member(&snapshot, "planType"));
  if (const Json* primary = member(&snapshot, "primary")) limit.primary = read_rate_limit_window(*primary);
  if (const Json* secondary = member(&snapshot, "secondary")) limit.secondary = read_rate_limit_window(*secondary);
  const Json* credits = member(&snapshot, "credits");
  if (is_non_empty_object(credits)) {
    const Json* balance = member(credits, "balance");
    limit.credit_balance = balance && balance->is_string() ? balance->get<std::string>() : token_count_text(balance);
    const Json* unlimited = member(credits, "unlimited");
    limit.unlimited_credits = unlimited && unlimited->is_boolean() && unlimited->get<bool>();
  }
  return limit;
}

CodexUsage build_codex_usage(const Json* usage, const Json* limits) {
  CodexUsage out;
  const Json* buckets = nullptr;
  if (is_non_empty_object(usage)) {
    const Json* summary = member(usage, "summary");
    if (is_non_empty_object(summary)) {
      out.lifetime_tokens = token_count_text(member(summary, "lifetimeTokens"));
      out.peak_daily_tokens = token_count_text(member(summary, "peakDailyTokens"));
    }
    const Json* daily = member(usage, "dailyUsageBuckets");
    if (daily && daily->is_array()) {
      buckets = daily;
      if (!daily->empty()) {
        // The greatest start date; the later of equal ones.
        const Json* latest = &(*daily)[0];
        for (const Json& bucket : *daily) {
          if (start_date_of(bucket) >= start_date_of(*latest)) latest = &bucket;
        }
        if (is_non_empty_object(latest)) out.today_tokens = token_count_text(member(latest, "tokens"));
      }
    }
  }
  if (is_non_empty_object(limits)) {
    const Json* by_id = member(limits, "rateLimitsByLimitId");
    if (is_non_empty_object(by_id)) {
      std::vector<std::pair<std::string_view, const Json*>> snapshots;
      for (auto it = by_id->begin(); it != by_id->end(); ++it) snapshots.emplace_back(it.key(), &it.value());
      std::stable_sort(snapshots.begin(), snapshots.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [name, snapshot] : snapshots) out.rate_limits.push_back(read_codex_rate_limit(*snapshot));
    }
    if (out.rate_limits.empty()) {
      if (const Json* single = member(limits, "rateLimits")) out.rate_limits.push_back(read_codex_rate_limit(*single));
    }
  }
  if (buckets) {
    for (CodexRateLimit& limit : out.rate_limits) {
      for (auto* window : {&limit.primary, &limit.secondary}) {
        if (*window) (*window)->observed_tokens = observed_window_tokens(*buckets, (*window)->window_duration_mins);
      }
    }
  }
  return out;
}

Json codex_usage_json(const CodexUsage& usage) { return json::encode(usage); }

// ---- command bodies ----

Json run_codex_status(CodexManager& manager) {
  const auto connection = select_codex_runtime(manager);
  const Json answer = send_codex_request(*connection, "account/read", account_read_params());
  return codex_status_json(read_codex_status(answer, connection->version));
}

Json run_codex_login(CodexManager& manager) {
  const auto connection = select_codex_runtime(manager);
  Json params = Json::object();
  params["appBrand"] = "codex";
  params["type"] = "chatgpt";
  params["useHostedLoginSuccessPage"] = true;
  const Json answer = send_codex_request(*connection, "account/login/start", std::move(params));
  CodexLoginStart started{require_codex_string_field(answer, "loginId"), require_codex_string_field(answer, "authUrl")};
  return json::Record<CodexLoginStart, CodexLoginStartForm>::encode(std::move(started));
}

Json run_codex_logout(CodexManager& manager) {
  const auto connection = select_codex_runtime(manager);
  (void)send_codex_request(*connection, "account/logout", nullptr);
  return nullptr;
}

Json run_codex_models(CodexManager& manager) {
  const auto connection = select_codex_runtime(manager);
  std::vector<CodexModel> models;
  Json cursor = nullptr;
  for (int requests = 1;; ++requests) {
    Json params = Json::object();
    params["cursor"] = cursor;
    params["includeHidden"] = false;
    params["limit"] = kModelPageLimit;
    const Json answer = send_codex_request(*connection, "model/list", std::move(params));
    const Json* data = member(&answer, "data");
    if (!data || !data->is_array()) throw retry_or_restart_hint("O Codex não retornou o catálogo de modelos.");
    for (const Json& entry : *data) {
      if (auto model = read_codex_model(entry)) models.push_back(std::move(*model));
    }
    const Json* next = member(&answer, "nextCursor");
    if (!next || !next->is_string() || requests >= kModelPageRequests) break;
    cursor = *next;
  }
  if (models.empty()) throw retry_or_restart_hint("Nenhum modelo Codex está disponível para esta conta.");
  return codex_model_list_json(models);
}

Json run_codex_usage(CodexManager& manager) {
  const auto connection = select_codex_runtime(manager);
  std::optional<Json> limits;
  std::optional<AppError> limits_error;
  {
    // Both requests are in flight together; the rate limits on a thread of
    // their own, joined before the answers are read.
    NamedThread limits_request("codex-rate-limits", [&] {
      try {
        limits = send_codex_request(*connection, "account/rateLimits/read", nullptr);
      } catch (const AppError& error) {
        limits_error = error;
      } catch (const std::exception& failure) {
        limits_error = internal_error(failure);
      }
    });
    std::optional<Json> usage;
    std::optional<AppError> usage_error;
    try {
      usage = send_codex_request(*connection, "account/usage/read", nullptr);
    } catch (const AppError& error) {
      usage_error = error;
    }
    limits_request.join();
    // Both failing is a failure, not an account without usage.
    if (usage_error && limits_error) throw *usage_error;
    return codex_usage_json(build_codex_usage(usage ? &*usage : nullptr, limits ? &*limits : nullptr));
  }
}

}  // namespace qv
