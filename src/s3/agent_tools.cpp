#include "s3/agent_tools.h"

#include <string>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/decode.h"
#include "json/json.h"
#include "profiles/profile_store.h"
#include "s3/browser.h"
#include "s3/config.h"

namespace qv {
namespace {

// The profile's bucket, region and keys, checked in the order kind, bucket,
// region, Access Key ID, secret; requests go to the test endpoint when one
// is set. Touches no network. Throws AppError.
S3ConnectionConfig ensure_s3_profile_for_agent(const AgentS3Sources& sources, std::string_view profile_id) {
  if (!sources.profiles) throw internal_error("perfis indisponíveis para o Codex");
  // The kind first, in the agent's own words; the S3 loader checks the rest
  // in the same order.
  if (sources.profiles->get_profile(profile_id).kind != ProfileKind::S3) {
    throw validation_error("Este perfil não é uma conexão S3.");
  }
  S3ConnectionConfig config = load_s3_profile(*sources.profiles, profile_id);
  if (sources.test_endpoint) {
    if (const auto endpoint = sources.test_endpoint()) config.test_endpoint = *endpoint;
  }
  return config;
}

// The object's whole text as the read tool takes it: the profile's checks,
// then at most kToolObjectReadCap bytes of UTF-8 (file_too_large and
// binary_file otherwise). A write's approval shows it as the content being
// replaced. A token, when given, stops the read at its current wait. Throws
// AppError.
std::string read_bucket_object_text(const AgentS3Sources& sources, std::string_view profile_id, std::string_view key,
                                    const CancellationToken* cancel) {
  return read_s3_object_text(ensure_s3_profile_for_agent(sources, profile_id), key, kToolObjectReadCap, cancel);
}

Json run_bucket_list(const AgentS3Sources& sources, const AgentToolCall& call) {
  const std::string profile_id = require_tool_string_argument(call.arguments, "profileId");
  std::string prefix;
  if (const auto found = call.arguments.find("prefix"); found != call.arguments.end() && found->is_string()) {
    prefix = found->get<std::string>();
  }
  const S3ConnectionConfig config = ensure_s3_profile_for_agent(sources, profile_id);
  Json entries = Json::array();
  for (const S3ObjectEntry& entry : list_s3_entries(config, prefix, &call.cancel)) {
    entries.push_back(json::Codec<S3ObjectEntry>::encode(entry));
  }
  return cap_tool_list_result(std::move(entries));
}

Json run_bucket_read_text(const AgentS3Sources& sources, const AgentToolCall& call) {
  const std::string profile_id = require_tool_string_argument(call.arguments, "profileId");
  const std::string key = require_tool_string_argument(call.arguments, "key");
  const std::string text = read_bucket_object_text(sources, profile_id, key, &call.cancel);
  return build_tool_text_result("key", key, text, text.size());
}

Json run_bucket_write_text(const AgentS3Sources& sources, const AgentToolCall& call) {
  const std::string profile_id = require_tool_string_argument(call.arguments, "profileId");
  const std::string key = require_tool_string_argument(call.arguments, "key");
  const std::string content = require_tool_string_argument(call.arguments, "content");
  check_tool_write_size(content.size());
  const S3ConnectionConfig config = ensure_s3_profile_for_agent(sources, profile_id);
  put_s3_object_from_memory(config, key, content, &call.cancel);
  Json out = Json::object();
  out["size"] = content.size();
  out["written"] = key;
  return out;
}

Json run_bucket_delete_object(const AgentS3Sources& sources, const AgentToolCall& call) {
  const std::string profile_id = require_tool_string_argument(call.arguments, "profileId");
  const std::string key = require_tool_string_argument(call.arguments, "key");
  const S3ConnectionConfig config = ensure_s3_profile_for_agent(sources, profile_id);
  delete_s3_object(config, key, &call.cancel);
  Json out = Json::object();
  out["deleted"] = key;
  return out;
}

}  // namespace

AgentTools s3_agent_tools(AgentS3Sources sources) {
  const auto body = [sources](Json (*run)(const AgentS3Sources&, const AgentToolCall&)) {
    return [sources, run](const AgentToolCall& call) { return run(sources, call); };
  };
  const auto profile_key = [] { return tool_object_schema({{"profileId", "string"}, {"key", "string"}}, {"profileId", "key"}); };
  AgentTools tools;
  tools.push_back(AgentTool{
      .name = "bucket_list",
      .description =
          "Lista objetos e prefixos de um perfil S3 (até 300 itens por chamada; refine o prefixo para ver mais).",
      .schema =
          [] {
            Json props = Json::object();
            props["profileId"] = tool_typed("string");
            props["prefix"] = tool_typed("string");
            return tool_schema_with_properties(std::move(props), {"profileId"});
          },
      .run = body(&run_bucket_list),
  });
  tools.push_back(AgentTool{
      .name = "bucket_read_text",
      .description = "Lê um objeto textual de um perfil S3. Retorna no máximo 48 KB de conteúdo.",
      .schema = profile_key,
      .run = body(&run_bucket_read_text),
  });
  tools.push_back(AgentTool{
      .name = "bucket_write_text",
      .description = "Cria ou substitui com confirmação um objeto textual de até 2 MB num perfil S3.",
      .schema =
          [] {
            return tool_object_schema({{"profileId", "string"}, {"key", "string"}, {"content", "string"}},
                                      {"profileId", "key", "content"});
          },
      .run = body(&run_bucket_write_text),
      .queues = agent_tool_always(),
      .approval = AgentToolApprovalRule{"key", "Permitir gravação no bucket?",
                                        "O Codex quer criar ou substituir um objeto no bucket S3."},
      .asks_in_full_mode = agent_tool_always(),
      // The object being replaced, read as the read tool reads it; nothing
      // for a missing, binary or oversized object.
      .preview =
          [sources](const AgentToolCall& call, AgentToolPreview& preview) {
            const std::string* profile_id = tool_text_argument(call.arguments, "profileId");
            const std::string* key = tool_text_argument(call.arguments, "key");
            if (!profile_id || !key) {
              preview.old_content = std::nullopt;
              return;
            }
            try {
              preview.old_content = read_bucket_object_text(sources, *profile_id, *key, &call.cancel);
            } catch (const std::exception&) {
              preview.old_content = std::nullopt;
            }
          },
  });
  tools.push_back(AgentTool{
      .name = "bucket_delete_object",
      .description = "Exclui com confirmação um objeto de um perfil S3.",
      .schema = profile_key,
      .run = body(&run_bucket_delete_object),
      .queues = agent_tool_always(),
      .approval = AgentToolApprovalRule{"key", "Permitir exclusão no bucket?",
                                        "O Codex quer excluir permanentemente um objeto do bucket S3."},
      .asks_in_full_mode = agent_tool_always(),
  });
  return tools;
}

}  // namespace qv
