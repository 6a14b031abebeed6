#include "commands/forwards/forward_commands.h"

#include <cstdint>
#include <string>

#include "errors/error_mapping.h"
#include "forwards/forward_registry.h"
#include "json/decode.h"
#include "json/json.h"
#include "shell/app.h"
#include "state/app_state.h"

namespace qv {
namespace {

ForwardRegistry& forwards_of(CommandContext& ctx) {
  if (!ctx.state().get<ForwardRegistry>()) throw internal_error("registro de túneis ausente");
  return *ctx.state().get<ForwardRegistry>();
}

}  // namespace

void register_forward_commands(CommandTable& table) {
  table.add_window_release(WindowReleaseStage::BeforeSessions, release_window_forward_state);
  table.add("forward_start", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto profile_id = args.get<std::string>("profileId");
    auto local_port = args.get<std::uint16_t>("localPort");
    auto remote_host = args.get<std::string>("remoteHost");
    auto remote_port = args.get<std::uint16_t>("remotePort");
    return json::encode(
        start_local_forward(forwards_of(ctx), ctx.window_label(), profile_id, local_port, remote_host, remote_port));
  });

  table.add("forward_list", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto profile_id = args.get<std::string>("profileId");
    return json::encode(list_local_forwards(forwards_of(ctx), ctx.window_label(), profile_id));
  });

  table.add("forward_stop", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto forward_id = args.get<std::string>("forwardId");
    stop_local_forward(forwards_of(ctx), ctx.window_label(), forward_id);
    return Json(nullptr);
  });
}

void release_window_forward_state(App& app, const std::string& window_label) {
  if (!app.state || !app.state->get<ForwardRegistry>()) return;
  release_window_forwards(*app.state->get<ForwardRegistry>(), window_label);
}

}  // namespace qv
