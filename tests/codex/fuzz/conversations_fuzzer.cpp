// Fuzz target for the readers of the program's thread answers: the
// transcript of a resumed thread and the list of instruction sources. Any
// bytes either fail to parse or give messages and sources that keep their
// rules: non-empty trimmed contents of the two roles, at most 32 distinct
// non-blank sources. The same answer read as a skills, hooks or MCP answer
// gives an inventory within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "codex/conversation_context.h"
#include "codex/extensions.h"
#include "codex/transcript.h"
#include "json/error.h"
#include "json/json.h"
#include "json/parse.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qv::Json answer;
  try {
    answer = qv::json::parse(text);
  } catch (const qv::json::Error&) {
    return 0;
  }
  const qv::Json thread = answer.is_object() && answer.contains("thread") ? answer["thread"] : answer;
  for (const qv::CodexTranscriptMessage& message : qv::build_codex_transcript(thread)) {
    require(message.role == "user" || message.role == "assistant");
    require(!message.content.empty());
    require(qv::text::trim_white_space(message.content) == message.content);
    require(!message.phase || *message.phase == "final_answer" || *message.phase == "commentary");
  }
  const auto sources = qv::list_instruction_sources(answer);
  require(sources.size() <= 32);
  require(std::set<std::string>(sources.begin(), sources.end()).size() == sources.size());
  for (const std::string& source : sources) require(!qv::text::trim_white_space(source).empty());

  const qv::CodexExtensions inventory = qv::build_codex_extensions({}, answer, answer, answer);
  require(inventory.skills.size() <= qv::kCodexSkillLimit);
  require(inventory.hooks.size() <= qv::kCodexHookLimit);
  require(inventory.mcp_servers.size() <= qv::kCodexMcpServerLimit);
  for (const qv::CodexSkill& skill : inventory.skills) {
    require(qv::text::scalar_count(skill.description) <= qv::kCodexSkillDescriptionLimit + 1);
  }
  return 0;
}
