// Fuzz target for what the agent session reads out of the program's lines:
// any bytes taken as one line must classify without a crash. The event
// payload always has its six members in order, an approval record its nine,
// and a required text member is either returned or refused as internal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codex/codex_manager.h"
#include "codex/connection.h"
#include "json/json.h"
#include "text/utf8.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (!qv::text::is_valid_utf8(line)) return 0;
  qv::Json message;
  try {
    message = qv::Json::parse(line);
  } catch (const std::exception&) {
    return 0;
  }
  const qv::Json params = message.is_object() && message.contains("params") ? message["params"] : qv::Json(nullptr);
  const std::string method = message.is_object() && message.contains("method") && message["method"].is_string()
                                 ? message["method"].get<std::string>()
                                 : "";

  const qv::Json payload = qv::codex_event_payload(method, params, "conversation", std::string("w"));
  require(payload.size() == 6 && payload.begin().key() == "conversationId");
  require(payload["conversationId"].is_null() || payload["conversationId"].is_string());
  require(payload["executionId"].is_null() || payload["executionId"].is_string());

  const qv::Json approval = qv::codex_approval_request_json(qv::build_codex_approval_request(method, params));
  require(approval.size() == 9 && approval["id"].get<std::string>().size() == 36);
  require(approval["command"].is_null() || approval["command"].is_string());

  try {
    const std::string thread = qv::require_codex_string_field(params, "threadId");
    require(params.is_object() && params["threadId"] == thread);
  } catch (const qv::AppError& error) {
    require(error.kind == qv::AppErrorKind::Internal);
  }

  qv::CodexConversationPolicy policy;
  policy.local_root = "/nonexistent-codex-fuzz-root";
  policy.lease_key = "k";
  qv::codex_approval_in_scope(policy, params);
  return 0;
}
