#include "codex/transcript.h"

#include "codex/preambles.h"
#include "json/declared_forms.h"
#include "text/unicode.h"

namespace qv {

std::vector<CodexTranscriptMessage> build_codex_transcript(const Json& thread) {
  std::vector<CodexTranscriptMessage> out;
  if (!thread.is_object()) return out;
  const auto turns = thread.find("turns");
  if (turns == thread.end() || !turns->is_array()) return out;
  for (const Json& turn : *turns) {
    if (!turn.is_object()) continue;
    const auto items = turn.find("items");
    if (items == turn.end() || !items->is_array()) continue;
    for (const Json& item : *items) {
      if (!item.is_object()) continue;
      const auto type = item.find("type");
      if (type == item.end() || !type->is_string()) continue;
      const auto id_member = item.find("id");
      std::string id = id_member != item.end() && id_member->is_string() ? id_member->get<std::string>()
                                                                         : std::string("history-message");
      CodexTranscriptMessage message;
      if (*type == "userMessage") {
        std::string joined;
        bool first = true;
        const auto content = item.find("content");
        if (content != item.end() && content->is_array()) {
          for (const Json& entry : *content) {
            if (!entry.is_object()) continue;
            const auto entry_type = entry.find("type");
            const auto entry_text = entry.find("text");
            if (entry_type == entry.end() || *entry_type != "text" || entry_text == entry.end() ||
                !entry_text->is_string()) {
              continue;
            }
            if (!first) joined.push_back('\n');
            joined += entry_text->get_ref<const std::string&>();
            first = false;
          }
        }
        const auto marker = joined.rfind(kUserRequestMarker);
        std::string_view request = joined;
        if (marker != std::string::npos) request = request.substr(marker + kUserRequestMarker.size());
        message.content = std::string(text::trim_white_space(request));
        message.role = "user";
      } else if (*type == "agentMessage") {
        const auto text_member = item.find("text");
        message.content = text_member != item.end() && text_member->is_string()
                              ? std::string(text::trim_white_space(text_member->get_ref<const std::string&>()))
                              : std::string();
        const auto phase = item.find("phase");
        if (phase != item.end() && phase->is_string() && (*phase == "final_answer" || *phase == "commentary")) {
          message.phase = phase->get<std::string>();
        }
        message.role = "assistant";
      } else {
        continue;
      }
      if (message.content.empty()) continue;
      message.id = std::move(id);
      out.push_back(std::move(message));
    }
  }
  return out;
}

Json codex_transcript_message_json(const CodexTranscriptMessage& message) { return json::encode(message); }

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<CodexTranscriptMessage> {
  using Form = Record<CodexTranscriptMessage, JsonForm>;
  using M = CodexTranscriptMessage;
  static constexpr std::string_view name = "CodexTranscriptMessage";
  static constexpr auto fields = std::tuple{Field{"id", &M::id}, Field{"role", &M::role}, Field{"content", &M::content},
                                            Field{"phase", &M::phase}};
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, CodexTranscriptMessage)

}  // namespace qv::json
