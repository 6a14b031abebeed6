#include "codex/tools/approvals.h"

#include <utility>

#include "codex/tools/tool_rules.h"
#include "errors/app_error.h"
#include "json/json.h"
#include "profiles/profile_store.h"
#include "runtime/oneshot.h"
#include "text/uuid.h"
#include "workspace_trust/lease.h"

namespace qv {
namespace {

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

std::optional<CodexApprovalRequest> build_tool_approval_request(CodexManager& manager, const AgentTool* tool,
                                                                const AgentToolCall& call,
                                                                std::optional<bool> reads_only) {
  const Json& arguments = call.arguments;
  const std::optional<AgentToolApprovalRule> rule = tool_approval_rule(tool, arguments, reads_only);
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
  AgentToolPreview preview;
  preview.command = tool_optional_text(arguments, "command");
  preview.new_content = tool_optional_text(arguments, "content");
  if (tool->preview) tool->preview(call, preview);
  request.command = std::move(preview.command);
  request.target = tool_optional_text(arguments, rule->target_argument);
  request.new_content = std::move(preview.new_content);
  request.old_content = std::move(preview.old_content);
  request.id = text::new_uuid_v4();
  return request;
}

bool tool_call_asks_in_full_mode(const AgentTool* tool, const AgentToolCall& call,
                                 const CodexApprovalRequest& request, std::optional<bool> reads_only) {
  if (needs_approval_in_full_mode(tool, call.arguments, reads_only)) return true;
  if (!tool || !tool->asks_in_full_mode_seen) return false;
  AgentToolPreview seen;
  seen.command = request.command;
  seen.new_content = request.new_content;
  seen.old_content = request.old_content;
  return tool->asks_in_full_mode_seen(call, seen);
}

void run_tool_approval_step(CodexManager& manager, const AgentTool* tool, const AgentToolCall& call,
                            const CodexConversationPolicy& policy, const WorkspaceTrustLease* lease,
                            std::optional<bool> reads_only) {
  // A revocation during a preview read stops the read (the call carries the
  // lease's token); the wait below then ends at once.
  const std::optional<CodexApprovalRequest> request = build_tool_approval_request(manager, tool, call, reads_only);
  if (!request) return;
  if (policy.full_access && !tool_call_asks_in_full_mode(tool, call, *request, reads_only)) return;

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
