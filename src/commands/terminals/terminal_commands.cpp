#include "commands/terminals/terminal_commands.h"

#include <cstdint>
#include <memory>
#include <string>

#include "commands/session/session_state.h"
#include "commands/workspace_trust/trust_state.h"
#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/json.h"
#include "local/local_registry.h"
#include "place/handle.h"
#include "shell/app.h"
#include "ssh/session_registry.h"
#include "state/app_state.h"
#include "terminals/local_terminal.h"
#include "terminals/ssh_terminal_channel.h"
#include "workspace_trust/lease.h"
#include "workspace_trust/store.h"

namespace qv {
namespace {

std::shared_ptr<LocalTerminalRegistry> terminals_of(AppState& state) {
  if (!state.get<LocalRegistry>() || !state.get<LocalRegistry>()->terminals)
    throw internal_error("registro de terminais locais ausente");
  return state.get<LocalRegistry>()->terminals;
}

// Ownership, then the workspace, then its live lease: input and resize act
// only while the terminal's workspace is still trusted.
std::shared_ptr<LocalTerminalRegistry> checked_terminal(CommandContext& ctx, const std::string& terminal_id) {
  auto terminals = terminals_of(ctx.state());
  terminals->get_window_terminal(terminal_id, ctx.window_label());
  const std::string workspace_key = terminals->get_workspace_key(terminal_id);
  if (!ctx.state().get<WorkspaceTrustStore>() ||
      !find_workspace_lease(*ctx.state().get<WorkspaceTrustStore>(), workspace_key)) {
    throw workspace_untrusted_error();
  }
  return terminals;
}

}  // namespace

void register_terminal_commands(CommandTable& table) {
  table.add_window_release(WindowReleaseStage::Immediate, release_window_local_terminals);
  table.add("open_terminal_channel", CommandMode::Async,
            [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
              auto session_id = args.get<std::string>("sessionId");
              auto workspace_path = args.get<std::string>("workspacePath");
              AppState& state = ctx.state();
              require_ssh_sessions(state);
              return open_ssh_terminal_channel(state.get<SshSessionRegistry>(), require_trust_store(state),
                                               ctx.app().event_sink(), ctx.window_label(), session_id, workspace_path);
            });

  table.add("terminal_channel_ready", CommandMode::Async,
            [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
              auto session_id = args.get<std::string>("sessionId");
              auto channel_id = args.get<std::string>("channelId");
              ssh_terminal_channel_ready(require_ssh_sessions(ctx.state()), require_trust_store(ctx.state()),
                                         ctx.window_label(), session_id, channel_id);
              return nullptr;
            });

  table.add("terminal_resize", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto session_id = args.get<std::string>("sessionId");
    auto channel_id = args.get<std::string>("channelId");
    auto cols = args.get<std::uint32_t>("cols");
    auto rows = args.get<std::uint32_t>("rows");
    ssh_terminal_resize(require_ssh_sessions(ctx.state()), require_trust_store(ctx.state()), ctx.window_label(),
                        session_id, channel_id, cols, rows);
    return nullptr;
  });

  table.add("terminal_input", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto session_id = args.get<std::string>("sessionId");
    auto channel_id = args.get<std::string>("channelId");
    auto data = args.get<std::string>("data");
    ssh_terminal_input(require_ssh_sessions(ctx.state()), require_trust_store(ctx.state()), ctx.window_label(),
                       session_id, channel_id, std::move(data));
    return nullptr;
  });

  table.add("close_terminal_channel", CommandMode::Async,
            [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
              auto session_id = args.get<std::string>("sessionId");
              auto channel_id = args.get<std::string>("channelId");
              close_ssh_terminal_channel(require_ssh_sessions(ctx.state()), ctx.window_label(), session_id, channel_id);
              return nullptr;
            });

  table.add("local_open_terminal", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto root = args.get<std::string>("root");
    auto cols = args.get<std::uint16_t>("cols");
    auto rows = args.get<std::uint16_t>("rows");
    auto shell = args.get<std::string>("shell");
    AppState& state = ctx.state();
    const WorkspaceTrustLease lease = require_place_trust(require_trust_store(state), Place::local(root));
    auto terminals = terminals_of(state);
    const std::string id = spawn_local_terminal(terminals, *state.get<LocalRegistry>()->roots, ctx.app().event_sink(),
                                                ctx.window_label(), lease.workspace_id, root, cols, rows, shell);
    try {
      check_workspace_trust(*state.get<WorkspaceTrustStore>(), lease);
    } catch (const AppError&) {
      // Trust went away while the shell was starting.
      try {
        terminals->remove(id);
      } catch (const AppError&) {
      }
      throw;
    }
    return Json(id);
  });

  table.add("local_terminal_input", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto terminal_id = args.get<std::string>("terminalId");
    auto data = args.get<std::string>("data");
    checked_terminal(ctx, terminal_id)->write_input(terminal_id, data);
    return Json(nullptr);
  });

  table.add("local_terminal_resize", CommandMode::Async,
            [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
              auto terminal_id = args.get<std::string>("terminalId");
              auto cols = args.get<std::uint16_t>("cols");
              auto rows = args.get<std::uint16_t>("rows");
              checked_terminal(ctx, terminal_id)->resize(terminal_id, cols, rows);
              return Json(nullptr);
            });

  table.add("local_close_terminal", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto terminal_id = args.get<std::string>("terminalId");
    auto terminals = terminals_of(ctx.state());
    terminals->get_window_terminal(terminal_id, ctx.window_label());
    terminals->remove(terminal_id);
    return Json(nullptr);
  });
}

void release_window_local_terminals(App& app, const std::string& window_label) {
  if (!app.state || !app.state->get<LocalRegistry>() || !app.state->get<LocalRegistry>()->terminals) return;
  app.state->get<LocalRegistry>()->terminals->close_window_terminals(window_label);
}

}  // namespace qv
