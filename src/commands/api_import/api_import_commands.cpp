#include "commands/api_import/api_import_commands.h"

#include "apiclient/import_codec.h"
#include "apiclient/import_store.h"
#include "errors/error_mapping.h"
#include "json/decode.h"
#include "json/json.h"
#include "shell/app.h"
#include "state/app_state.h"

namespace qv {
namespace {

ApiClientStore& api_store(CommandContext& context) {
  AppState& state = context.state();
  if (!state.get<ApiClientStore>()) throw internal_error("armazenamento do cliente de API não inicializado");
  return *state.get<ApiClientStore>();
}

}  // namespace

void register_api_import_commands(CommandTable& table) {
  table.add("api_preview_import", CommandMode::Sync, [](CommandContext&, const json::CommandArgs& args) -> Json {
    const auto path = args.get<std::string>("path");
    return json::encode(build_api_import_preview(preview_api_import(path)));
  });

  table.add("api_apply_import", CommandMode::Sync, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto path = args.get<std::string>("path");
    const auto expected_sha256 = args.get<std::string>("expectedSha256");
    return json::encode(apply_api_import(api_store(context), path, expected_sha256));
  });

  table.add("api_import_collection", CommandMode::Sync,
            [](CommandContext& context, const json::CommandArgs& args) -> Json {
              const auto path = args.get<std::string>("path");
              return json::encode(import_native_collection_file(api_store(context), path));
            });

  table.add("api_export_collection", CommandMode::Sync,
            [](CommandContext& context, const json::CommandArgs& args) -> Json {
              const auto id = args.get<std::string>("id");
              const auto path = args.get<std::string>("path");
              export_api_collection(api_store(context), id, path);
              return nullptr;
            });

  table.add("api_import_curl", CommandMode::Sync, [](CommandContext&, const json::CommandArgs& args) -> Json {
    const auto command = args.get<std::string>("command");
    return json::encode(parse_curl_command(command));
  });
}

}  // namespace qv
