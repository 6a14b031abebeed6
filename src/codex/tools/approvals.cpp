#include "codex/tools/approvals.h"

#include <utility>

#include "apiclient/codec.h"
#include "apiclient/http/prepare.h"
#include "apiclient/store.h"
#include "codex/conversations.h"
#include "codex/tool_helpers.h"
#include "codex/tools/executor.h"
#include "codex/tools/remote_tools.h"
#include "codex/tools/s3_tools.h"
#include "codex/tools/tool_rules.h"
#include "errors/app_error.h"
#include "json/json.h"
#include "json/write.h"
#include "local/local_files.h"
#include "local/local_registry.h"
#include "profiles/profile_store.h"
#include "runtime/oneshot.h"
#include "text/uuid.h"
#include "workspace_trust/lease.h"

namespace qv {
namespace {

std::optional<std::string> optional_text(const Json& arguments, std::string_view name) {
  const std::string* text = tool_text_argument(arguments, name);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::optional<std::string> local_file_text(CodexManager& manager, const Json& arguments) {
  const std::string* root = tool_text_argument(arguments, "root");
  const std::string* path = tool_text_argument(arguments, "path");
  const auto& local = manager.handles().local_workspaces;
  if (!root || !path || !local) return std::nullopt;
  try {
    return load_local_text_file(*local->roots, *root, join_tool_local_path(*root, *path)).content;
  } catch (const AppError&) {
    return std::nullopt;
  }
}

std::optional<std::string> remote_file_text(CodexManager& manager, const Json& arguments) {
  const std::string* owner = tool_text_argument(arguments, "_ownerLabel");
  const std::string* profile_id = tool_text_argument(arguments, "profileId");
  const std::string* path = tool_text_argument(arguments, "path");
  const std::string* root = tool_text_argument(arguments, "_workspaceRoot");
  if (!owner || !profile_id || !path || !root) return std::nullopt;
  try {
    const auto client = ensure_ssh_profile_for_agent(manager, *owner, *profile_id);
    return read_remote_text_within(*client, *root, *path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The object a bucket write would replace, read as the read tool reads it;
// nothing for a missing, binary or oversized object.
std::optional<std::string> bucket_object_text(CodexManager& manager, const Json& arguments,
                                              const CancellationToken* cancel) {
  const std::string* profile_id = tool_text_argument(arguments, "profileId");
  const std::string* key = tool_text_argument(arguments, "key");
  if (!profile_id || !key) return std::nullopt;
  try {
    return read_bucket_object_text(manager.handles(), *profile_id, *key, cancel);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<ApiRequest> saved_request(CodexManager& manager, const Json& arguments) {
  const std::string* id = tool_text_argument(arguments, "requestId");
  const auto& store = manager.handles().api_store;
  if (!id || !store) return std::nullopt;
  try {
    return find_api_request_by_id(snapshot_api_client_store(*store).requests, *id);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

// "METHOD URL" as a send would go out, with secret values masked; the saved
// URL text (variables unresolved) when the request cannot be prepared.
std::string masked_method_and_url(CodexManager& manager, const ApiRequest& request,
                                  const std::optional<std::string>& environment_id) {
  ApiClientStore& store = *manager.handles().api_store;
  try {
    const ApiRequestContext context =
        resolve_api_request_context(store, request.collection_id, request.folder_id, environment_id);
    const PreparedApiRequest prepared = prepare_api_request(store.credentials(), context, request, std::nullopt);
    return prepared.method + " " + prepared.resolved_url_masked;
  } catch (const std::exception&) {
    return request.method + " " + request.url;
  }
}

// The saved request as an update would leave its method and URL.
ApiRequest updated_request(ApiRequest request, const Json& arguments) {
  if (const std::string* method = tool_text_argument(arguments, "method")) request.method = *method;
  if (const std::string* url = tool_text_argument(arguments, "url")) request.url = *url;
  if (const std::string* collection = tool_text_argument(arguments, "collectionId"))
    request.collection_id = *collection;
  if (arguments.is_object() && arguments.contains("folderId")) request.folder_id = optional_text(arguments, "folderId");
  return request;
}

void emit_to_owner(CodexManager& manager, const std::string& owner, std::string_view event, const Json& payload) {
  const CodexEvents events = manager.events();
  if (!events.to_window) return;
  try {
    events.to_window(owner, event, payload);
  } catch (const std::exception&) {
    // A window that cannot be told is not a reason to fail the call.
  }
}

AppError refused() { return validation_error("Operação recusada pelo usuário."); }

}  // namespace

std::optional<CodexApprovalRequest> build_tool_approval_request(CodexManager& manager, std::string_view name,
                                                                const Json& arguments,
                                                                const CancellationToken* cancel,
                                                                std::optional<bool> sql_reads_only) {
  const std::optional<ToolApprovalRule> rule = tool_approval_rule(name, arguments, sql_reads_only);
  if (!rule) return std::nullopt;
  CodexApprovalRequest request;
  request.kind = "remote_action";
  request.title = std::string(rule->title);
  request.description = std::string(rule->description);
  if (const std::string* profile_id = tool_text_argument(arguments, "profileId");
      profile_id && manager.handles().profiles) {
    try {
      request.description += " Conexão: " + manager.handles().profiles->get_profile(*profile_id).name + ".";
    } catch (const AppError&) {
      // An unknown profile leaves the description as it is.
    }
  }
  request.command = optional_text(arguments, name == "database_query" ? "sql" : "command");
  request.target = optional_text(arguments, rule->target_argument);

  if (name == "local_write_text") {
    request.new_content = optional_text(arguments, "content");
    request.old_content = local_file_text(manager, arguments);
  } else if (name == "remote_write_text") {
    request.new_content = optional_text(arguments, "content");
    request.old_content = remote_file_text(manager, arguments);
  } else if (name == "bucket_write_text") {
    request.new_content = optional_text(arguments, "content");
    request.old_content = bucket_object_text(manager, arguments, cancel);
  } else if (name == "api_create_request" || name == "api_update_request") {
    request.new_content = approval_arguments_preview(arguments);
    if (name == "api_update_request") {
      if (const auto saved = saved_request(manager, arguments)) {
        request.old_content = json::write_pretty(json::Codec<ApiRequest>::encode(*saved));
        // The address the edited request will reach, not only its id.
        request.command = masked_method_and_url(manager, updated_request(*saved, arguments), std::nullopt);
      }
    }
  } else {
    request.new_content = optional_text(arguments, "content");
    if (name == "api_send_request") {
      if (const auto saved = saved_request(manager, arguments)) {
        request.command = masked_method_and_url(manager, *saved, optional_text(arguments, "environmentId"));
      }
    }
  }
  request.id = text::new_uuid_v4();
  return request;
}

bool tool_call_asks_in_full_mode(CodexManager& manager, std::string_view name, const Json& arguments,
                                 const CodexApprovalRequest& request, std::optional<bool> sql_reads_only) {
  if (needs_approval_in_full_mode(name, arguments, sql_reads_only)) return true;
  if (name == "local_write_text") {
    // Emptying a file throws its content away: that stays the user's call.
    const std::string* content = tool_text_argument(arguments, "content");
    return content && content->empty() && request.old_content && !request.old_content->empty();
  }
  if (name == "api_update_request") {
    // The URL, the collection and the folder decide where the inherited
    // credentials are sent.
    const auto saved = saved_request(manager, arguments);
    if (!saved) return true;
    const ApiRequest updated = updated_request(*saved, arguments);
    return updated.url != saved->url || updated.collection_id != saved->collection_id ||
           updated.folder_id != saved->folder_id;
  }
  return false;
}

void run_tool_approval_step(CodexManager& manager, std::string_view name, const Json& arguments,
                            const CodexConversationPolicy& policy, const WorkspaceTrustLease* lease,
                            std::optional<bool> sql_reads_only) {
  // A revocation during a preview read stops the read; the wait below then
  // ends at once.
  const std::optional<CodexApprovalRequest> request =
      build_tool_approval_request(manager, name, arguments, lease ? &lease->token : nullptr, sql_reads_only);
  if (!request) return;
  if (policy.full_access && !tool_call_asks_in_full_mode(manager, name, arguments, *request, sql_reads_only)) return;

  auto [promise, future] = OneShot<bool>::make();
  {
    PendingCodexApproval pending;
    pending.variant = PendingCodexApproval::Variant::ToolCall;
    pending.method = "item/tool/call";
    pending.owner_label = policy.owner_label;
    pending.lease_key = policy.lease_key;
    pending.reply = promise;
    manager.approvals.lock()->insert_or_assign(request->id, std::move(pending));
  }
  emit_to_owner(manager, policy.owner_label, "codex://approval", codex_approval_request_json(*request));

  // A revocation answers the reply with a no, so the wait ends at once.
  CancelRegistration revoked;
  if (lease) revoked = lease->token.on_cancel([promise] { promise.set(false); });
  const std::optional<bool> decision = future.wait_for(kCodexToolApprovalWait.get());
  revoked.reset();

  manager.approvals.lock()->erase(request->id);
  emit_to_owner(manager, policy.owner_label, "codex://approval-resolved", codex_approval_resolved_json(request->id));
  if (decision != std::optional<bool>(true)) throw refused();
  // A yes that raced a revocation is still a no.
  if (lease && lease->token.is_cancelled()) throw refused();
}

}  // namespace qv
