#include "s3/agent_tools.h"

#include <string>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/decode.h"
#include "json/json.h"
#include "profiles/profile_store.h"
#include "s3/browser.h"
#include "s3/config.h"

namespace qv {

S3ConnectionConfig ensure_s3_profile_for_agent(const AgentS3Sources& sources, std::string_view profile_id) {
  if (!sources.profiles) throw internal_error("perfis indisponíveis para o Codex");
  // The kind first, in the agent's own words; the S3 loader checks the rest
  // in the same order.
  if (sources.profiles->get_profile(profile_id).kind != ProfileKind::S3) {
    throw validation_error("Este perfil não é uma conexão S3.");
  }
  S3ConnectionConfig config = load_s3_profile(*sources.profiles, profile_id);
  if (sources.test_endpoint) {
    if (const auto endpoint = sources.test_endpoint()) config.test_endpoint = *endpoint;
  }
  return config;
}

std::string read_bucket_object_text(const AgentS3Sources& sources, std::string_view profile_id, std::string_view key,
                                    const CancellationToken* cancel) {
  return read_s3_object_text(ensure_s3_profile_for_agent(sources, profile_id), key, kToolObjectReadCap, cancel);
}

Json run_bucket_list(const AgentS3Sources& sources, const AgentToolCall& call) {
  const std::string profile_id = require_tool_string_argument(call.arguments, "profileId");
  std::string prefix;
  if (const auto found = call.arguments.find("prefix"); found != call.arguments.end() && found->is_string()) {
    prefix = found->get<std::string>();
  }
  const S3ConnectionConfig config = ensure_s3_profile_for_agent(sources, profile_id);
  Json entries = Json::array();
  for (const S3ObjectEntry& entry : list_s3_entries(config, prefix, &call.cancel)) {
    entries.push_back(json::Codec<S3ObjectEntry>::encode(entry));
  }
  return cap_tool_list_result(std::move(entries));
}

Json run_bucket_read_text(const AgentS3Sources& sources, const AgentToolCall& call) {
  const std::string profile_id = require_tool_string_argument(call.arguments, "profileId");
  const std::string key = require_tool_string_argument(call.arguments, "key");
  const std::string text = read_bucket_object_text(sources, profile_id, key, &call.cancel);
  return build_tool_text_result("key", key, text, text.size());
}

Json run_bucket_write_text(const AgentS3Sources& sources, const AgentToolCall& call) {
  const std::string profile_id = require_tool_string_argument(call.arguments, "profileId");
  const std::string key = require_tool_string_argument(call.arguments, "key");
  const std::string content = require_tool_string_argument(call.arguments, "content");
  check_tool_write_size(content.size());
  const S3ConnectionConfig config = ensure_s3_profile_for_agent(sources, profile_id);
  put_s3_object_from_memory(config, key, content, &call.cancel);
  Json out = Json::object();
  out["size"] = content.size();
  out["written"] = key;
  return out;
}

Json run_bucket_delete_object(const AgentS3Sources& sources, const AgentToolCall& call) {
  const std::string profile_id = require_tool_string_argument(call.arguments, "profileId");
  const std::string key = require_tool_string_argument(call.arguments, "key");
  const S3ConnectionConfig config = ensure_s3_profile_for_agent(sources, profile_id);
  delete_s3_object(config, key, &call.cancel);
  Json out = Json::object();
  out["deleted"] = key;
  return out;
}

}  // namespace qv
