#include "commands/app/window_commands.h"

#include <climits>
#include <filesystem>

#include "desktop/cli_launcher.h"
#include "desktop/desktop_entry.h"
#include "errors/error_mapping.h"
#include "json/decode.h"
#include "json/json.h"
#include "local/local_paths.h"
#include "logging/log.h"
#include "profiles/profile_store.h"
#include "runtime/main_thread.h"
#include "shell/startup.h"
#include "ssh/session_registry.h"
#include "tray/tray.h"

namespace qv {
namespace {

constexpr double kWorkspaceWidth = 1280;
constexpr double kWorkspaceHeight = 800;
constexpr double kWorkspaceMinWidth = 760;
constexpr double kWorkspaceMinHeight = 640;
// The longest remote workspace path a window accepts, in bytes.
constexpr std::size_t kMaxRemoteWorkspacePath = 4096;

std::string titled(std::string_view name) { return fmt::format("{} — Quorvalent", name); }

int saturating_add(int value, int offset) {
  const long long sum = static_cast<long long>(value) + offset;
  return sum > INT_MAX ? INT_MAX : static_cast<int>(sum);
}

// Steps 3 to 5 shared by the commands: beside the calling window, focused.
void place_and_focus(CommandContext& context, const WindowContext& created) {
  call_on_main([&] {
    ShellHost& host = context.host();
    if (const auto source = host.window_outer_position(context.window_label())) {
      const auto [x, y] = placement_offset(*source);
      host.set_window_position(created.label, x, y);
    }
    if (!host.focus_window(created.label)) throw internal_error("não foi possível dar o foco à nova janela");
  });
}

}  // namespace

std::string path_window_title(const OpenPath& open_path) {
  std::filesystem::path path(open_path.path);
  if (!open_path.is_directory && path.has_parent_path() && path.has_relative_path()) path = path.parent_path();
  // Trailing separators do not make a name empty.
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::string name = std::filesystem::path(text).filename().string();
  if (name.empty() || name == "." || name == ".." || name == "/") return titled(text);
  return titled(name);
}

std::string workspace_window_title(App& app, const WindowContext& context) {
  if (context.selected_profile_id) {
    return titled(app.state->get<ProfileStore>()->get_profile(*context.selected_profile_id).name);
  }
  if (!context.open_path) return "Quorvalent";
  return path_window_title(*context.open_path);
}

std::pair<int, int> placement_offset(std::pair<int, int> source) {
  return {saturating_add(source.first, 32), saturating_add(source.second, 32)};
}

void create_workspace_window(App& app, const WindowContext& context) {
  std::string title;
  try {
    title = workspace_window_title(app, context);
  } catch (const AppError&) {
    remove_window_context(*app.windows, context.label);
    throw;
  }
  WindowSpec spec;
  spec.label = context.label;
  spec.title = std::move(title);
  spec.url = "index.html";
  spec.width = kWorkspaceWidth;
  spec.height = kWorkspaceHeight;
  spec.min_width = kWorkspaceMinWidth;
  spec.min_height = kWorkspaceMinHeight;
  spec.center = true;
  spec.devtools = false;
  const std::optional<std::string> failure = call_on_main([&] { return app.host().create_window(spec); });
  if (failure) {
    remove_window_context(*app.windows, context.label);
    throw internal_error(*failure);
  }
}

WindowContext create_local_path_window(App& app, OpenPath path) {
  WindowContext context = new_window_context(*app.windows, std::move(path), std::nullopt, std::nullopt);
  create_workspace_window(app, context);
  return context;
}

WindowContext create_remote_workspace_window(App& app, std::string profile_id, std::string remote_path) {
  WindowContext context =
      new_window_context(*app.windows, std::nullopt, std::move(profile_id), std::move(remote_path));
  create_workspace_window(app, context);
  return context;
}

bool is_valid_remote_workspace_path(std::string_view path) {
  return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos &&
         path.size() <= kMaxRemoteWorkspacePath;
}

std::optional<OpenPath> find_cli_open_path(const std::vector<std::string>& args) {
  return find_startup_open_path(args);
}

void open_cli_requested_window(App& app, const std::vector<std::string>& args, const std::string&) {
  const std::optional<OpenPath> path = find_cli_open_path(args);
  if (!path || !app.windows) return;
  try {
    create_local_path_window(app, *path);
  } catch (const AppError& error) {
    log::error(log::kLib, "não foi possível criar a janela solicitada pela CLI", {{"error", error.message}});
  }
}

void register_window_commands(CommandTable& table) {
  table.add("open_local_path_window", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) {
    const auto path = args.get<std::string>("path");
    const LocalPathArg checked = validate_local_path_arg(path);
    context.registry();
    const WindowContext created =
        create_local_path_window(context.app(), OpenPath{checked.path, checked.is_directory});
    place_and_focus(context, created);
    return Json(nullptr);
  });

  table.add("open_profile_window", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) {
    AppState& state = context.state();
    const auto profile_id = args.get<std::string>("profileId");
    const std::string id = state.get<ProfileStore>()->get_profile(profile_id).id;
    WindowContext created = new_window_context(context.registry(), std::nullopt, id, std::nullopt);
    create_workspace_window(context.app(), created);
    place_and_focus(context, created);
    return Json(nullptr);
  });

  table.add("open_remote_workspace_window", CommandMode::Async,
            [](CommandContext& context, const json::CommandArgs& args) {
              AppState& state = context.state();
              const auto session_id = args.get<std::string>("sessionId");
              const auto path = args.get<std::string>("path");
              require_window_session(*state.get<SshSessionRegistry>(), session_id, context.window_label());
              std::optional<std::string> profile_id =
                  get_session_profile_id(*state.get<SshSessionRegistry>(), session_id);
              if (!profile_id) throw not_found_error("sessão SSH");
              if (!is_valid_remote_workspace_path(path)) {
                throw validation_error("O servidor retornou um caminho de workspace inválido.");
              }
              const WindowContext created = create_remote_workspace_window(context.app(), std::move(*profile_id), path);
              place_and_focus(context, created);
              return Json(nullptr);
            });

  table.add("hide_window_to_tray", CommandMode::Sync, [](CommandContext& context, const json::CommandArgs&) {
    hide_window_to_tray(context.host(), context.registry().hidden, context.window_label());
    return Json(nullptr);
  });

  table.add("take_startup_open_path", CommandMode::Sync, [](CommandContext& context, const json::CommandArgs&) {
    std::optional<OpenPath> taken;
    {
      auto pending = context.pending_open_path().path.lock();
      taken.swap(*pending);
    }
    if (!taken) return Json(nullptr);
    return json::encode(*taken);
  });

  table.add("install_cli_command", CommandMode::Sync, [](CommandContext&, const json::CommandArgs&) {
    return json::encode(install_cli_command(current_cli_locations()));
  });
  table.add("uninstall_cli_command", CommandMode::Sync, [](CommandContext&, const json::CommandArgs&) {
    return json::encode(uninstall_cli_command(current_cli_locations()));
  });
  table.add("cli_command_status", CommandMode::Sync, [](CommandContext&, const json::CommandArgs&) {
    return json::encode(cli_command_status(current_cli_locations()));
  });

  table.add("register_explorer_integration", CommandMode::Sync, [](CommandContext&, const json::CommandArgs&) {
    register_explorer_integration();
    return Json(nullptr);
  });
  table.add("unregister_explorer_integration", CommandMode::Sync, [](CommandContext&, const json::CommandArgs&) {
    unregister_explorer_integration();
    return Json(nullptr);
  });
  table.add("is_explorer_integration_registered", CommandMode::Sync,
            [](CommandContext&, const json::CommandArgs&) { return Json(is_explorer_integration_registered()); });
}

}  // namespace qv
