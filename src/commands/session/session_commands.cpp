#include "commands/session/session_commands.h"

#include <mutex>

#include "errors/app_error.h"
#include "forwards/forward_registry.h"
#include "json/decode.h"
#include "json/json.h"
#include "platform/paths.h"
#include "profiles/profile_store.h"
#include "shell/app.h"
#include "ssh/config.h"
#include "ssh/health.h"
#include "ssh/session.h"
#include "ssh/session_registry.h"

namespace qv {
namespace {

SshSessionRegistry& sessions(CommandContext& context) {
  const auto& registry = context.state().get<SshSessionRegistry>();
  if (!registry) throw internal_error("registro de sessões SSH não inicializado");
  return *registry;
}

}  // namespace

void register_session_commands(CommandTable& table) {
  table.add_window_release(WindowReleaseStage::Sessions, release_window_ssh_sessions);
  table.add("connect", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto profile_id = args.get<std::string>("profileId");
    AppState& state = context.state();
    if (!state.get<SshSessionRegistry>() || !state.get<ProfileStore>())
      throw internal_error("estado SSH não inicializado");
    SshConnectContext connect;
    connect.emit = context.app().event_sink();
    connect.owner_window = context.window_label();
    connect.registry = state.get<SshSessionRegistry>();
    connect.profiles = state.get<ProfileStore>();
    return json::encode(connect_ssh_profile(connect, profile_id));
  });

  table.add("disconnect", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto session_id = args.get<std::string>("sessionId");
    SshSessionRegistry& registry = sessions(context);
    require_window_session(registry, session_id, context.window_label());
    // The window's forwards through this profile go with the session; those
    // of other windows stay.
    const auto& forwards = context.state().get<ForwardRegistry>();
    if (const auto profile_id = get_session_profile_id(registry, session_id); profile_id && forwards) {
      std::lock_guard lock(forwards->forwards_mutex);
      stop_profile_forwards(forwards->forwards, context.window_label(), *profile_id);
    }
    close_ssh_session(registry, context.app().event_sink(), session_id);
    return nullptr;
  });

  table.add("confirm_fingerprint", CommandMode::Async,
            [](CommandContext& context, const json::CommandArgs& args) -> Json {
              const auto session_id = args.get<std::string>("sessionId");
              const auto accept = args.get<bool>("accept");
              sessions(context).pending_fingerprints->answer(session_id, context.window_label(), accept);
              return nullptr;
            });

  table.add("ssh_config_preview", CommandMode::Sync, [](CommandContext&, const json::CommandArgs& args) -> Json {
    const auto path = args.get<std::string>("path");
    return json::encode(parse_ssh_config(path, platform::home_dir()));
  });

  table.add("ssh_health_probe", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto session_id = args.get<std::string>("sessionId");
    const LatencySample sample = ssh_health_probe(sessions(context), session_id, context.window_label());
    return serialize_latency_sample(sample.rtt_ms, sample.sampled_at_ms);
  });
}

void release_window_ssh_sessions(App& app, const std::string& window_label) {
  if (!app.state || !app.state->get<SshSessionRegistry>()) return;
  close_window_ssh_sessions(*app.state->get<SshSessionRegistry>(), app.event_sink(), window_label);
}

}  // namespace qv
