#include "s3/agent_tools.h"

#include <optional>
#include <string>

#include "json/json.h"

namespace qv {

AgentTools s3_agent_tools(AgentS3Sources sources) {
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
      .run = agent_tool_body(sources, &run_bucket_list),
  });
  tools.push_back(AgentTool{
      .name = "bucket_read_text",
      .description = "Lê um objeto textual de um perfil S3. Retorna no máximo 48 KB de conteúdo.",
      .schema = profile_key,
      .run = agent_tool_body(sources, &run_bucket_read_text),
  });
  tools.push_back(AgentTool{
      .name = "bucket_write_text",
      .description = "Cria ou substitui com confirmação um objeto textual de até 2 MB num perfil S3.",
      .schema =
          [] {
            return tool_object_schema({{"profileId", "string"}, {"key", "string"}, {"content", "string"}},
                                      {"profileId", "key", "content"});
          },
      .run = agent_tool_body(sources, &run_bucket_write_text),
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
      .run = agent_tool_body(sources, &run_bucket_delete_object),
      .queues = agent_tool_always(),
      .approval = AgentToolApprovalRule{"key", "Permitir exclusão no bucket?",
                                        "O Codex quer excluir permanentemente um objeto do bucket S3."},
      .asks_in_full_mode = agent_tool_always(),
  });
  return tools;
}

}  // namespace qv
