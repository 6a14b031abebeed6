#include "commands/color_profiles/color_profiles_commands.h"

#include "color_profiles/import_export.h"
#include "color_profiles/store.h"
#include "commands/color_profiles/user_files.h"
#include "errors/error_mapping.h"
#include "json/decode.h"
#include "json/json.h"
#include "keybindings/import_export.h"
#include "keybindings/store.h"
#include "shell/app.h"
#include "text/utf8.h"

namespace qv {
namespace {

ColorProfileStore& colors(CommandContext& context) { return *context.state().get<ColorProfileStore>(); }
KeybindingStore& keybindings(CommandContext& context) { return *context.state().get<KeybindingStore>(); }

void register_color_commands(CommandTable& table) {
  table.add("list_color_profiles", CommandMode::Sync, [](CommandContext& context, const json::CommandArgs&) {
    return json::encode(list_color_profiles(colors(context)));
  });
  table.add("get_active_color_profile", CommandMode::Sync, [](CommandContext& context, const json::CommandArgs&) {
    return json::encode(get_active_color_profile(colors(context)));
  });
  table.add("set_active_color_profile", CommandMode::Sync, [](CommandContext& context, const json::CommandArgs& args) {
    ColorProfileStore& store = colors(context);
    const auto id = args.get<std::string>("id");
    return json::encode(set_active_color_profile(store, id));
  });
  table.add("reset_color_profile", CommandMode::Sync, [](CommandContext& context, const json::CommandArgs&) {
    return json::encode(reset_color_profile(colors(context)));
  });
  table.add("create_color_profile", CommandMode::Sync, [](CommandContext& context, const json::CommandArgs& args) {
    ColorProfileStore& store = colors(context);
    const auto input = args.get<ColorProfileInput>("input");
    return json::encode(create_color_profile(store, input));
  });
  table.add("update_color_profile", CommandMode::Sync, [](CommandContext& context, const json::CommandArgs& args) {
    ColorProfileStore& store = colors(context);
    const auto id = args.get<std::string>("id");
    const auto input = args.get<ColorProfileInput>("input");
    return json::encode(update_color_profile(store, id, input));
  });
  table.add("duplicate_color_profile", CommandMode::Sync, [](CommandContext& context, const json::CommandArgs& args) {
    ColorProfileStore& store = colors(context);
    const auto id = args.get<std::string>("id");
    const auto name = args.get<std::optional<std::string>>("name");
    return json::encode(duplicate_color_profile(store, id, name));
  });
  table.add("delete_color_profile", CommandMode::Sync, [](CommandContext& context, const json::CommandArgs& args) {
    ColorProfileStore& store = colors(context);
    const auto id = args.get<std::string>("id");
    delete_color_profile(store, id);
    return Json(nullptr);
  });
  table.add("export_color_profile", CommandMode::Sync, [](CommandContext& context, const json::CommandArgs& args) {
    ColorProfileStore& store = colors(context);
    const auto id = args.get<std::string>("id");
    return json::encode(export_color_profile(store, id));
  });
  table.add("write_color_profile_export_file", CommandMode::Sync, [](CommandContext&, const json::CommandArgs& args) {
    const auto path = args.get<std::string>("path");
    const auto contents = args.get<std::string>("contents");
    replace_user_file(path, contents);
    return Json(nullptr);
  });
  table.add("read_color_profile_import_file", CommandMode::Inline, [](CommandContext&, const json::CommandArgs& args) {
    const auto path = args.get<std::string>("path");
    const std::optional<std::string> bytes = read_user_file(path, kMaxColorProfileImportBytes);
    if (!bytes) throw color_profile_file_too_large_error();
    return json::encode(parse_color_profile_import(*bytes));
  });
  table.add("import_color_profile", CommandMode::Sync, [](CommandContext& context, const json::CommandArgs& args) {
    ColorProfileStore& store = colors(context);
    const auto file = args.get<ColorProfileExportFile>("file");
    return json::encode(import_color_profile(store, file));
  });
}

void register_keybinding_commands(CommandTable& table) {
  table.add("keybindings_snapshot", CommandMode::Sync, [](CommandContext& context, const json::CommandArgs&) {
    return json::encode(keybindings_snapshot(keybindings(context)));
  });
  table.add("keybindings_set", CommandMode::Sync, [](CommandContext& context, const json::CommandArgs& args) {
    KeybindingStore& store = keybindings(context);
    const auto expected_revision = args.get<std::uint64_t>("expectedRevision");
    const auto scope = args.get<KeybindingScope>("scope");
    const auto command_id = args.get<std::string>("commandId");
    const auto binding = args.get<std::optional<std::string>>("binding");
    return json::encode(keybindings_set(store, expected_revision, scope, command_id, binding));
  });
  table.add("keybindings_reset", CommandMode::Sync, [](CommandContext& context, const json::CommandArgs& args) {
    KeybindingStore& store = keybindings(context);
    const auto expected_revision = args.get<std::uint64_t>("expectedRevision");
    const auto scope = args.get<KeybindingScope>("scope");
    const auto command_id = args.get<std::string>("commandId");
    return json::encode(keybindings_reset(store, expected_revision, scope, command_id));
  });
  table.add("keybindings_reset_scope", CommandMode::Sync, [](CommandContext& context, const json::CommandArgs& args) {
    KeybindingStore& store = keybindings(context);
    const auto expected_revision = args.get<std::uint64_t>("expectedRevision");
    const auto scope = args.get<KeybindingScope>("scope");
    return json::encode(keybindings_reset_scope(store, expected_revision, scope));
  });
  table.add("keybindings_export", CommandMode::Sync, [](CommandContext& context, const json::CommandArgs&) {
    return Json(keybindings_export(keybindings(context)));
  });
  table.add("keybindings_write_export_file", CommandMode::Sync, [](CommandContext&, const json::CommandArgs& args) {
    const auto path = args.get<std::string>("path");
    const auto contents = args.get<std::string>("contents");
    if (contents.size() > kMaxKeybindingsFileBytes) throw keybindings_export_too_large_error();
    replace_user_file(path, contents);
    return Json(nullptr);
  });
  table.add("keybindings_read_import_file", CommandMode::Sync, [](CommandContext&, const json::CommandArgs& args) {
    const auto path = args.get<std::string>("path");
    std::optional<std::string> text = read_user_file(path, kMaxKeybindingsFileBytes);
    if (!text) throw keybindings_import_too_large_error();
    if (!text::is_valid_utf8(*text)) {
      throw app_error_from_io(io_error(IoErrorKind::Other, "stream did not contain valid UTF-8"));
    }
    return Json(std::move(*text));
  });
  table.add("keybindings_import", CommandMode::Sync, [](CommandContext& context, const json::CommandArgs& args) {
    KeybindingStore& store = keybindings(context);
    const auto expected_revision = args.get<std::uint64_t>("expectedRevision");
    const auto contents = args.get<std::string>("contents");
    const auto mode = args.get<KeybindingImportMode>("mode");
    return json::encode(keybindings_import(store, expected_revision, contents, mode));
  });
}

}  // namespace

void register_color_profiles_commands(CommandTable& table) {
  register_color_commands(table);
  register_keybinding_commands(table);
}

}  // namespace qv
