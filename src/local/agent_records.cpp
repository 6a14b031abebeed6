#include "local/agent_tools.h"

#include <optional>
#include <string>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/json.h"
#include "local/local_files.h"
#include "local/local_registry.h"

namespace qv {
namespace {

// The file a write would replace, as the read tool reads it; nothing when
// it cannot be read.
std::optional<std::string> local_file_text(const LocalRegistry& local, const Json& arguments) {
  const std::string* root = tool_text_argument(arguments, "root");
  const std::string* path = tool_text_argument(arguments, "path");
  if (!root || !path) return std::nullopt;
  try {
    return load_local_text_file(*local.roots, *root, join_tool_local_path(*root, *path)).content;
  } catch (const AppError&) {
    return std::nullopt;
  }
}

}  // namespace

AgentTools local_agent_tools(std::shared_ptr<LocalRegistry> local) {
  // The folders the user authorised in this run; every tool needs them.
  const auto registry = [local]() -> const LocalRegistry& {
    if (!local || !local->roots) throw internal_error("pastas locais indisponíveis para o Codex");
    return *local;
  };
  const auto root_path = [] { return tool_object_schema({{"root", "string"}, {"path", "string"}}, {"root", "path"}); };
  AgentTools tools;
  tools.push_back(AgentTool{
      .name = "local_list_roots",
      .description = "Lista somente as pastas locais que o usuário abriu e autorizou explicitamente no Quorvalent. Use "
                     "antes das demais ferramentas locais.",
      .schema = [] { return tool_object_schema({}, {}); },
      .run = [registry](const AgentToolCall&) { return run_local_list_roots(registry()); },
  });
  tools.push_back(AgentTool{
      .name = "local_list",
      .description = "Lista arquivos e subpastas dentro de uma raiz local autorizada (até 300 itens). root deve ser "
                     "exatamente um valor retornado por local_list_roots.",
      .schema = root_path,
      .run = [registry](const AgentToolCall& call) { return run_local_list(registry(), call); },
  });
  tools.push_back(AgentTool{
      .name = "local_read_text",
      .description = "Lê um arquivo de texto dentro de uma raiz local autorizada. Retorna no máximo 48 KB para não "
                     "consumir contexto excessivo.",
      .schema = root_path,
      .run = [registry](const AgentToolCall& call) { return run_local_read_text(registry(), call); },
  });
  tools.push_back(AgentTool{
      .name = "local_write_text",
      .description = "Cria ou substitui um arquivo de texto de até 2 MB dentro de uma raiz local autorizada. Em modos "
                     "que exigem aprovação, mostra destino e conteúdo antes de gravar.",
      .schema =
          [] {
            return tool_object_schema({{"root", "string"}, {"path", "string"}, {"content", "string"}},
                                      {"root", "path", "content"});
          },
      .run = [registry](const AgentToolCall& call) { return run_local_write_text(registry(), call); },
      .queues = agent_tool_always(),
      .approval = AgentToolApprovalRule{"path", "Permitir gravação no computador?",
                                        "O Codex quer criar ou substituir um arquivo dentro de uma "
                                        "pasta local autorizada no Quorvalent."},
      // Emptying a file throws its content away: that stays the user's call.
      .asks_in_full_mode_seen =
          [](const AgentToolCall& call, const AgentToolPreview& preview) {
            const std::string* content = tool_text_argument(call.arguments, "content");
            return content && content->empty() && preview.old_content && !preview.old_content->empty();
          },
      .preview =
          [local](const AgentToolCall& call, AgentToolPreview& preview) {
            if (local && local->roots) preview.old_content = local_file_text(*local, call.arguments);
          },
  });
  return tools;
}

}  // namespace qv
