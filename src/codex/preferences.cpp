#include "codex/preferences.h"

#include "agent_tools/sorted_json.h"
#include "errors/error_mapping.h"
#include "logging/log.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace qv {
namespace {

constexpr std::string_view kConfigTarget = "quorvalent::codex_config";

}  // namespace

void validate_codex_preferences(const CodexPreferences& preferences) {
  if (text::is_blank(preferences.model)) throw validation_error("Escolha um modelo do Codex.");
  if (text::is_blank(preferences.reasoning_effort)) throw validation_error("Escolha o nível de raciocínio do Codex.");
  if (preferences.service_tier && text::is_blank(*preferences.service_tier)) {
    throw validation_error("A velocidade selecionada é inválida.");
  }
  const std::string& mode = preferences.approval_mode;
  if (mode != "ask" && mode != "full" && mode != "balanced") {
    throw validation_error("O modo de aprovação selecionado é inválido.");
  }
}

void apply_thread_preference_overrides(Json& params, const CodexPreferences& preferences) {
  if (!params.is_object()) return;
  params["model"] = preferences.model;
  params["serviceTier"] = preferences.service_tier ? Json(*preferences.service_tier) : Json(nullptr);
  Json config = Json::object();
  config["model_reasoning_effort"] = preferences.reasoning_effort;
  config["model_reasoning_summary"] = "auto";
  params["config"] = std::move(config);
  params = sorted_json_members(params);
}

void apply_turn_preference_overrides(Json& params, const CodexPreferences& preferences) {
  if (!params.is_object()) return;
  params["model"] = preferences.model;
  params["effort"] = preferences.reasoning_effort;
  params["serviceTier"] = preferences.service_tier ? Json(*preferences.service_tier) : Json(nullptr);
  params = sorted_json_members(params);
}

void log_sanitized_runtime_config(std::string_view method, const std::optional<std::string>& thread_id,
                                  const CodexPreferences& preferences) {
  const std::string thread = thread_id ? std::string(text::first_scalars(text::utf8_lossy(*thread_id), 16)) : "new";
  log::info(kConfigTarget, "configuração sanitizada enviada ao runtime Codex",
            {{"event", "codex.turn.config"},
             {"stage", method},
             {"thread", thread},
             {"model", preferences.model},
             {"reasoning", preferences.reasoning_effort},
             {"service_tier", preferences.service_tier.value_or("default")},
             {"source", preferences.config_source.value_or("unknown")},
             {"revision", preferences.config_revision.value_or(0)}});
}

}  // namespace qv
