// The records the windows receive from the Codex area, byte for byte: key
// order, absent values as null, numbers and texts as written.
#include <gtest/gtest.h>

#include "codex/account.h"
#include "codex/attachments.h"
#include "codex/change_tracker.h"
#include "codex/codex_manager.h"
#include "codex/connection.h"
#include "codex/conversation_actions.h"
#include "codex/conversations.h"
#include "codex/extensions.h"
#include "codex/history_store.h"
#include "codex/runtime_update/runtime_update.h"
#include "codex/transcript.h"
#include "codex/turn_rules.h"
#include "json/json.h"
#include "json/write.h"

namespace qv {
namespace {

TEST(CodexForms, EveryRecordKeepsItsBytes) {
  CodexUsage usage;
  usage.lifetime_tokens = "340282366920938463463374607431768211455";
  usage.today_tokens = "0";
  CodexRateLimit limit;
  limit.id = "codex";
  limit.primary = CodexRateLimitWindow{12.5, 300, std::nullopt, std::nullopt};
  limit.secondary = CodexRateLimitWindow{0, 10080, 1767225600, "42"};
  limit.credit_balance = "1.5";
  limit.unlimited_credits = true;
  usage.rate_limits = {limit, CodexRateLimit{}};

  CodexModel model{"gpt",
                   "gpt-5",
                   "GPT \"5\"",
                   "d\n",
                   {{"low", "quick"}, {"high", "deep"}},
                   "low",
                   {{"flex", "Flex", "slow"}},
                   std::nullopt,
                   true};

  CodexExtensions extensions;
  extensions.instruction_sources = {"/w/AGENTS.md"};
  extensions.skills = {CodexSkill{"s", "does s", "user", false}};
  extensions.hooks = {CodexHook{"k", "Stop", "/h.toml", true, "trusted"}};
  extensions.mcp_servers = {CodexMcpServer{"m", "oAuth", 3, 18446744073709551615u}};
  extensions.skill_error_count = 1;
  extensions.hook_warning_count = 2;
  extensions.hook_error_count = 3;
  extensions.built_in_tool_count = 33;
  extensions.truncated = true;

  const CodexConversationSummary summary{"t1", "Título", "local", std::nullopt, "/w", -5, "t0", "p1", true};
  const CodexConversationSummary plain{"t2", "", "", "prof", "", 0, std::nullopt, std::nullopt, false};
  const std::string summary_text =
      R"({"threadId":"t1","title":"Título","contextLabel":"local","profileId":null,"workspace":"/w",)"
      R"("updatedAt":-5,"checkpointOf":"t0","projectId":"p1","archived":true})";
  const std::string plain_text =
      R"({"threadId":"t2","title":"","contextLabel":"","profileId":"prof","workspace":"","updatedAt":0,)"
      R"("checkpointOf":null,"projectId":null,"archived":false})";

  CodexApprovalRequest approval{"a", "command", "t", "d", "ls -la", "/w", "alvo", "novo", "velho"};
  CodexTurnChange change{"t",
                         "u",
                         {CodexTurnFileChange{"/w/a", "a", "update", 1, 2, "@@\t", true, true},
                          CodexTurnFileChange{"/w/b", "b", "add", 0, 0, "", false, false}},
                         1,
                         2,
                         true,
                         false};

  const struct {
    const char* name;
    Json value;
    std::string expected;
  } cases[] = {
      {"status signed in",
       codex_status_json(CodexStatus{"0.1", CodexAccount{"chatgpt", std::nullopt, "plus"}, false, "/home"}),
       R"({"runtimeVersion":"0.1","account":{"kind":"chatgpt","email":null,"planType":"plus"},)"
       R"("requiresOpenaiAuth":false,"defaultWorkspace":"/home"})"},
      {"status signed out", codex_status_json(CodexStatus{"0.1", std::nullopt, true, "/"}),
       R"({"runtimeVersion":"0.1","account":null,"requiresOpenaiAuth":true,"defaultWorkspace":"/"})"},
      {"models", codex_model_list_json({model}),
       R"([{"id":"gpt","model":"gpt-5","displayName":"GPT \"5\"","description":"d\n",)"
       R"("supportedReasoningEfforts":[{"reasoningEffort":"low","description":"quick"},)"
       R"({"reasoningEffort":"high","description":"deep"}],"defaultReasoningEffort":"low",)"
       R"("serviceTiers":[{"id":"flex","name":"Flex","description":"slow"}],"defaultServiceTier":null,)"
       R"("isDefault":true}])"},
      {"usage", codex_usage_json(usage),
       R"({"lifetimeTokens":"340282366920938463463374607431768211455","peakDailyTokens":null,"todayTokens":"0",)"
       R"("rateLimits":[{"id":"codex","name":null,"planType":null,)"
       R"("primary":{"usedPercent":12.5,"windowDurationMins":300,"resetsAt":null,"observedTokens":null},)"
       R"("secondary":{"usedPercent":0.0,"windowDurationMins":10080,"resetsAt":1767225600,"observedTokens":"42"},)"
       R"("creditBalance":"1.5","unlimitedCredits":true},)"
       R"({"id":null,"name":null,"planType":null,"primary":null,"secondary":null,"creditBalance":null,)"
       R"("unlimitedCredits":false}]})"},
      {"transcript", codex_transcript_message_json(CodexTranscriptMessage{"m", "assistant", "oi", "final"}),
       R"({"id":"m","role":"assistant","content":"oi","phase":"final"})"},
      {"turn id", Json(serialize_turn_id_result("t\"1")), R"("{\"turnId\":\"t\\\"1\"}")"},
      {"extensions", write_codex_extensions(extensions),
       R"({"instructionSources":["/w/AGENTS.md"],"skills":[{"name":"s","description":"does s","scope":"user",)"
       R"("enabled":false}],"hooks":[{"key":"k","eventName":"Stop","source":"/h.toml","enabled":true,)"
       R"("trustStatus":"trusted"}],"mcpServers":[{"name":"m","authStatus":"oAuth","toolCount":3,)"
       R"("resourceCount":18446744073709551615}],"skillErrorCount":1,"hookWarningCount":2,"hookErrorCount":3,)"
       R"("builtInToolCount":33,"truncated":true})"},
      {"no extensions", write_codex_extensions(CodexExtensions{}),
       R"({"instructionSources":[],"skills":[],"hooks":[],"mcpServers":[],"skillErrorCount":0,)"
       R"("hookWarningCount":0,"hookErrorCount":0,"builtInToolCount":0,"truncated":false})"},
      {"started thread", codex_start_thread_result_json(CodexStartThreadResult{"t", "gpt-5", "/w", {"a", "b"}}),
       R"({"threadId":"t","model":"gpt-5","cwd":"/w","instructionSources":["a","b"]})"},
      {"resumed thread",
       codex_resume_thread_result_json(CodexResumeThreadResult{
           "t", "gpt-5", "/w", "high", std::nullopt, {CodexTranscriptMessage{"m", "user", "x", std::nullopt}}, {}}),
       R"({"threadId":"t","model":"gpt-5","cwd":"/w","reasoningEffort":"high","serviceTier":null,)"
       R"("messages":[{"id":"m","role":"user","content":"x","phase":null}],"instructionSources":[]})"},
      {"revert", Json(serialize_revert_result(CodexRevertResult{false, 7})), R"("{\"reverted\":false,\"files\":7}")"},
      {"conversation", codex_conversation_json(summary), summary_text},
      {"project", codex_project_json(CodexProject{"p", "P", std::nullopt, 1, -2, true, 9, "faça\n", {"/a", "/b"}}),
       R"({"id":"p","name":"P","description":null,"createdAt":1,"updatedAt":-2,"archived":true,"sortOrder":9,)"
       R"("instructions":"faça\n","workspaceBindings":["/a","/b"]})"},
      {"page", codex_history_page_json(CodexHistoryPage{{summary, plain}, "40", 41}),
       R"({"items":[)" + summary_text + "," + plain_text + R"(],"nextCursor":"40","total":41})"},
      {"last page", codex_history_page_json(CodexHistoryPage{{}, std::nullopt, 0}),
       R"({"items":[],"nextCursor":null,"total":0})"},
      {"checkpoint", codex_checkpoint_result_json(plain), R"({"checkpoint":)" + plain_text + "}"},
      {"approval", codex_approval_request_json(approval),
       R"({"id":"a","kind":"command","title":"t","description":"d","command":"ls -la","cwd":"/w","target":"alvo",)"
       R"("newContent":"novo","oldContent":"velho"})"},
      {"approval resolved", codex_approval_resolved_json("a\"b"), R"({"approvalId":"a\"b"})"},
      {"turn change", serialize_codex_turn_change(change),
       R"({"threadId":"t","turnId":"u","files":[{"path":"/w/a","displayPath":"a","kind":"update","additions":1,)"
       R"("deletions":2,"diff":"@@\t","canOpen":true,"revertible":true},{"path":"/w/b","displayPath":"b",)"
       R"("kind":"add","additions":0,"deletions":0,"diff":"","canOpen":false,"revertible":false}],)"
       R"("additions":1,"deletions":2,"canRevert":true,"reverted":false})"},
      {"attachment", codex_attachment_info_json(CodexAttachmentInfo{"/tmp/a b.png", "a b.png", "image/png", 0}),
       R"({"path":"/tmp/a b.png","name":"a b.png","mime":"image/png","size":0})"},
      {"runtime status", codex_runtime_status_json(CodexRuntimeStatus{"0.1", "0.2", std::nullopt, false, false}),
       R"({"bundledVersion":"0.1","installedVersion":"0.2","latestVersion":null,"updateAvailable":false,)"
       R"("managed":false})"},
      {"event of a turn",
       codex_event_payload("turn/started", Json{{"turn", {{"id", "u"}, {"threadId", "t"}}}}, "conversation",
                           std::string("main")),
       R"({"conversationId":"t","executionId":"u","method":"turn/started",)"
       R"("params":{"turn":{"id":"u","threadId":"t"}},"scope":"conversation","windowId":"main"})"},
      {"event of the runtime", codex_event_payload("runtime/stopped", nullptr, "runtime", std::nullopt),
       R"({"conversationId":null,"executionId":null,"method":"runtime/stopped","params":null,"scope":"runtime",)"
       R"("windowId":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write_compact(c.value), c.expected) << c.name;
}

}  // namespace
}  // namespace qv
