#include "commands/apiclient/apiclient_commands.h"

#include "apiclient/codec.h"
#include "apiclient/history.h"
#include "apiclient/http/http_state.h"
#include "apiclient/records.h"
#include "apiclient/store.h"
#include "errors/error_mapping.h"
#include "json/decode.h"
#include "json/json.h"
#include "shell/app.h"

namespace qv {

ApiClientStore& api_store(CommandContext& context) {
  AppState& state = context.state();
  if (!state.get<ApiClientStore>()) throw internal_error("armazenamento do cliente de API não inicializado");
  return *state.get<ApiClientStore>();
}

namespace {

using Args = json::CommandArgs;

std::string id_arg(const Args& args) { return args.get<std::string>("id"); }

void register_store_commands(CommandTable& table) {
  // The view's first read: the HTTP side gets ready after it, while the
  // answer goes out. Begun before, its loading of the library would share
  // the cores with the store's first read and hold up the threads it starts
  // (a thread's start waits for the loader).
  table.add("api_get_snapshot", CommandMode::Sync, [](CommandContext& context, const Args&) {
    ApiClientSnapshot snapshot = snapshot_api_client_store(api_store(context));
    api_http(context).prepare_in_background();
    return json::encode(std::move(snapshot));
  });
  table.add("api_set_active_environment", CommandMode::Sync, [](CommandContext& context, const Args& args) {
    set_active_api_environment(api_store(context), args.get<std::optional<std::string>>("id"));
    return Json(nullptr);
  });
}

void register_environment_commands(CommandTable& table) {
  table.add("api_create_environment", CommandMode::Sync, [](CommandContext& context, const Args& args) {
    return json::encode(create_api_environment(api_store(context), args.get<std::string>("name")));
  });
  table.add("api_update_environment", CommandMode::Sync, [](CommandContext& context, const Args& args) {
    const auto id = id_arg(args);
    const auto name = args.get<std::string>("name");
    auto variables = args.get<std::vector<ApiVariable>>("variables");
    return json::encode(update_api_environment(api_store(context), id, name, std::move(variables)));
  });
  table.add("api_duplicate_environment", CommandMode::Sync, [](CommandContext& context, const Args& args) {
    return json::encode(duplicate_api_environment(api_store(context), id_arg(args)));
  });
  table.add("api_delete_environment", CommandMode::Sync, [](CommandContext& context, const Args& args) {
    delete_api_environment(api_store(context), id_arg(args));
    return Json(nullptr);
  });
}

void register_collection_commands(CommandTable& table) {
  table.add("api_create_collection", CommandMode::Sync, [](CommandContext& context, const Args& args) {
    const auto name = args.get<std::string>("name");
    auto description = args.get<std::optional<std::string>>("description");
    return json::encode(create_api_collection(api_store(context), name, std::move(description)));
  });
  table.add("api_update_collection", CommandMode::Sync, [](CommandContext& context, const Args& args) {
    const auto id = id_arg(args);
    const auto name = args.get<std::string>("name");
    auto description = args.get<std::optional<std::string>>("description");
    auto auth = args.get<AuthConfig>("auth");
    auto headers = args.get<std::vector<KeyValueItem>>("headers");
    auto variables = args.get<std::vector<ApiVariable>>("variables");
    return json::encode(update_api_collection(api_store(context), id, name, std::move(description), std::move(auth),
                                              std::move(headers), std::move(variables)));
  });
  table.add("api_delete_collection", CommandMode::Sync, [](CommandContext& context, const Args& args) {
    delete_api_collection(api_store(context), id_arg(args));
    return Json(nullptr);
  });
}

void register_folder_commands(CommandTable& table) {
  table.add("api_create_folder", CommandMode::Sync, [](CommandContext& context, const Args& args) {
    const auto collection_id = args.get<std::string>("collectionId");
    const auto parent_id = args.get<std::optional<std::string>>("parentId");
    const auto name = args.get<std::string>("name");
    return json::encode(create_api_folder(api_store(context), collection_id, parent_id, name));
  });
  table.add("api_update_folder", CommandMode::Sync, [](CommandContext& context, const Args& args) {
    const auto id = id_arg(args);
    const auto name = args.get<std::string>("name");
    auto auth = args.get<AuthConfig>("auth");
    auto headers = args.get<std::vector<KeyValueItem>>("headers");
    return json::encode(update_api_folder(api_store(context), id, name, std::move(auth), std::move(headers)));
  });
  table.add("api_move_folder", CommandMode::Sync, [](CommandContext& context, const Args& args) {
    const auto id = id_arg(args);
    const auto parent_id = args.get<std::optional<std::string>>("parentId");
    return json::encode(move_api_folder(api_store(context), id, parent_id));
  });
  table.add("api_delete_folder", CommandMode::Sync, [](CommandContext& context, const Args& args) {
    delete_api_folder(api_store(context), id_arg(args));
    return Json(nullptr);
  });
}

void register_request_commands(CommandTable& table) {
  table.add("api_create_request", CommandMode::Sync, [](CommandContext& context, const Args& args) {
    return json::encode(create_api_request(api_store(context), args.get<ApiRequestInput>("input")));
  });
  table.add("api_update_request", CommandMode::Sync, [](CommandContext& context, const Args& args) {
    const auto id = id_arg(args);
    auto input = args.get<ApiRequestInput>("input");
    return json::encode(update_api_request(api_store(context), id, std::move(input)));
  });
  table.add("api_duplicate_request", CommandMode::Sync, [](CommandContext& context, const Args& args) {
    return json::encode(duplicate_api_request(api_store(context), id_arg(args)));
  });
  table.add("api_move_request", CommandMode::Sync, [](CommandContext& context, const Args& args) {
    const auto id = id_arg(args);
    const auto collection_id = args.get<std::string>("collectionId");
    const auto folder_id = args.get<std::optional<std::string>>("folderId");
    return json::encode(move_api_request(api_store(context), id, collection_id, folder_id));
  });
  table.add("api_delete_request", CommandMode::Sync, [](CommandContext& context, const Args& args) {
    delete_api_request(api_store(context), id_arg(args));
    return Json(nullptr);
  });
}

void register_history_commands(CommandTable& table) {
  table.add("api_list_history", CommandMode::Sync, [](CommandContext& context, const Args&) {
    std::vector<HistoryListItem> items = list_api_history(api_store(context));
    api_http(context).prepare_in_background();
    return json::encode(std::move(items));
  });
  // Runs as a task of its own (the command is asynchronous), so the body
  // file's read never holds up the main thread.
  table.add("api_get_history_entry", CommandMode::Async, [](CommandContext& context, const Args& args) {
    const auto id = id_arg(args);
    const auto load_id = args.get<std::string>("loadId");
    return json::encode(open_api_history_entry(api_store(context), id, load_id));
  });
  table.add("api_cancel_history_load", CommandMode::Sync, [](CommandContext& context, const Args& args) {
    return Json(api_store(context).history_loads().cancel_load(args.get<std::string>("loadId")));
  });
  table.add("api_set_history_favorite", CommandMode::Sync, [](CommandContext& context, const Args& args) {
    const auto id = id_arg(args);
    const auto favorite = args.get<bool>("favorite");
    set_api_history_favorite(api_store(context), id, favorite);
    return Json(nullptr);
  });
  table.add("api_delete_history_entry", CommandMode::Sync, [](CommandContext& context, const Args& args) {
    delete_api_history_entry(api_store(context), id_arg(args));
    return Json(nullptr);
  });
  table.add("api_clear_history", CommandMode::Sync, [](CommandContext& context, const Args&) {
    clear_api_history(api_store(context));
    return Json(nullptr);
  });
  table.add("api_set_history_retention", CommandMode::Sync, [](CommandContext& context, const Args& args) {
    const auto retention = args.get<HistoryRetention>("retention");
    return json::encode(set_api_history_retention(api_store(context), retention));
  });
  table.add("api_set_save_response_bodies", CommandMode::Sync, [](CommandContext& context, const Args& args) {
    set_api_save_response_bodies(api_store(context), args.get<bool>("enabled"));
    return Json(nullptr);
  });
  table.add("api_delete_old_history_bodies", CommandMode::Sync, [](CommandContext& context, const Args&) {
    delete_old_api_history_bodies(api_store(context));
    return Json(nullptr);
  });
}

}  // namespace

void register_apiclient_commands(CommandTable& table) {
  // Only tokens are fired: the executions end on their own threads.
  table.add_window_release(WindowReleaseStage::Immediate, release_window_api_executions);
  register_store_commands(table);
  register_environment_commands(table);
  register_collection_commands(table);
  register_folder_commands(table);
  register_request_commands(table);
  register_history_commands(table);
  register_api_http_commands(table);
  register_api_websocket_commands(table);
}

}  // namespace qv
