#include "commands/s3/s3_commands.h"

#include "errors/error_mapping.h"
#include "json/decode.h"
#include "json/json.h"
#include "performance/performance.h"
#include "profiles/profile_store.h"
#include "s3/browser.h"
#include "s3/config.h"
#include "shell/app.h"
#include "state/app_state.h"

namespace qv {
namespace {

// The profile's S3 configuration for this one command, pointed at the test
// server when one is set.
S3ConnectionConfig load_config(CommandContext& context, const std::string& profile_id) {
  AppState& state = context.state();
  if (!state.get<ProfileStore>()) throw internal_error("armazenamento de perfis não inicializado");
  S3ConnectionConfig config = load_s3_profile(*state.get<ProfileStore>(), profile_id);
  if (state.get<const S3TestEndpoint>()) config.test_endpoint = *state.get<const S3TestEndpoint>();
  return config;
}

}  // namespace

void register_s3_commands(CommandTable& table) {
  table.add("s3_list_objects", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto profile_id = args.get<std::string>("profileId");
    const auto prefix = args.get<std::string>("prefix");
    return json::encode(list_s3_entries(load_config(context, profile_id), prefix));
  });

  table.add("s3_health_probe", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto profile_id = args.get<std::string>("profileId");
    const LatencySample sample =
        probe_s3_bucket(load_config(context, profile_id), *context.state().get<PerformanceRecorder>());
    return serialize_latency_sample(sample.rtt_ms, sample.sampled_at_ms);
  });

  table.add("s3_upload_object", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto profile_id = args.get<std::string>("profileId");
    const auto local_path = args.get<std::string>("localPath");
    const auto prefix = args.get<std::string>("prefix");
    // The key is formed, and a path without a file name refused, before the
    // profile is read.
    const std::optional<std::string> key = s3_upload_key(prefix, local_path);
    if (!key) throw invalid_local_path_error();
    upload_s3_object_from_file(load_config(context, profile_id), *key, local_path);
    return nullptr;
  });

  table.add("s3_delete_object", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
    const auto profile_id = args.get<std::string>("profileId");
    const auto key = args.get<std::string>("key");
    delete_s3_object(load_config(context, profile_id), key);
    return nullptr;
  });

  table.add("s3_download_object", CommandMode::Async,
            [](CommandContext& context, const json::CommandArgs& args) -> Json {
              const auto profile_id = args.get<std::string>("profileId");
              const auto key = args.get<std::string>("key");
              const auto local_path = args.get<std::string>("localPath");
              download_s3_object_to_file(load_config(context, profile_id), key, local_path);
              return nullptr;
            });
}

}  // namespace qv
