#include "commands/local/local_commands.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/decode.h"
#include "json/json.h"
#include "local/local_entries.h"
#include "local/local_files.h"
#include "local/local_import.h"
#include "local/local_listing.h"
#include "local/local_paths.h"
#include "local/local_registry.h"
#include "shell/app.h"
#include "spreadsheet/write/blank_workbook.h"

namespace qv {
namespace {

// The job keeps its own handle, so the registry outlives any state change.
std::shared_ptr<AuthorizedLocalRoots> roots_of(CommandContext& context) {
  return context.state().get<LocalRegistry>()->roots;
}

}  // namespace

void register_local_commands(CommandTable& table) {
  table.add("local_authorize_root", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto root = args.get<std::string>("root");
    auto roots = roots_of(ctx);
    return Json(authorize_local_root(*roots, root));
  });

  table.add("local_list_dir", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto root = args.get<std::string>("root");
    auto path = args.get<std::string>("path");
    auto roots = roots_of(ctx);
    return json::encode(list_local_dir(*roots, root, path));
  });

  table.add("local_read_file", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto root = args.get<std::string>("root");
    auto path = args.get<std::string>("path");
    auto roots = roots_of(ctx);
    return json::encode(load_local_text_file(*roots, root, path));
  });

  table.add("local_read_binary_file", CommandMode::Async,
            [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
              auto root = args.get<std::string>("root");
              auto path = args.get<std::string>("path");
              auto roots = roots_of(ctx);
              return json::encode(load_local_binary_file(*roots, root, path));
            });

  table.add("local_write_file", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto root = args.get<std::string>("root");
    auto path = args.get<std::string>("path");
    auto content = args.get<std::string>("content");
    auto allow_empty_overwrite = args.get<bool>("allowEmptyOverwrite");
    auto expected_hash = args.get<std::string>("expectedHash");
    const auto local = ctx.state().get<LocalRegistry>();
    return json::encode(
        save_local_file_checked(*local->roots, *local->saves, root, path, content, allow_empty_overwrite, expected_hash));
  });

  table.add("local_write_files_transaction", CommandMode::Async,
            [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
              auto root = args.get<std::string>("root");
              auto writes = args.get<std::vector<FileTransactionWrite>>("writes");
              const auto local = ctx.state().get<LocalRegistry>();
              return json::encode(write_local_files_transaction(*local->roots, *local->saves, root, writes));
            });

  table.add("local_create_file", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto root = args.get<std::string>("root");
    auto parent = args.get<std::string>("parent");
    auto name = args.get<std::string>("name");
    auto roots = roots_of(ctx);
    return Json(create_local_file(*roots, root, parent, name, blank_workbook_for));
  });

  table.add("local_create_dir", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto root = args.get<std::string>("root");
    auto parent = args.get<std::string>("parent");
    auto name = args.get<std::string>("name");
    auto roots = roots_of(ctx);
    return Json(create_local_dir(*roots, root, parent, name));
  });

  table.add("local_rename_path", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto root = args.get<std::string>("root");
    auto path = args.get<std::string>("path");
    auto new_name = args.get<std::string>("newName");
    auto roots = roots_of(ctx);
    return Json(rename_local_path(*roots, root, path, new_name));
  });

  table.add("local_delete_path", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto root = args.get<std::string>("root");
    auto path = args.get<std::string>("path");
    auto roots = roots_of(ctx);
    delete_local_path(*roots, root, path);
    return Json(nullptr);
  });

  table.add("local_import_external_path", CommandMode::Async,
            [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
              auto root = args.get<std::string>("root");
              auto source = args.get<std::string>("source");
              auto destination_dir = args.get<std::string>("destinationDir");
              auto target_name = args.get<std::optional<std::string>>("targetName");
              auto replace = args.get<bool>("replace");
              auto roots = roots_of(ctx);
              return Json(import_external_path(*roots, root, source, destination_dir, target_name, replace));
            });

  table.add("local_list_archive", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto root = args.get<std::string>("root");
    auto path = args.get<std::string>("path");
    auto roots = roots_of(ctx);
    return json::encode(list_local_archive(*roots, root, path));
  });

  table.add("local_search", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto root = args.get<std::string>("root");
    auto query = args.get<std::string>("query");
    auto contents = args.get<bool>("contents");
    auto roots = roots_of(ctx);
    return json::encode(search_local_files(*roots, root, query, contents));
  });

  table.add("local_path_sizes", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto paths = args.get<std::vector<std::string>>("paths");
    auto roots = roots_of(ctx);
    return json::encode(measure_local_paths(*roots, paths));
  });
}

}  // namespace qv
