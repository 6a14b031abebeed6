// The transcript of a resumed thread: the user's requests and the agent's
// answers, in order, read from the program's thread record.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/decode.h"

namespace qv {

struct CodexTranscriptMessage {
  std::string id;
  std::string role;
  std::string content;
  std::optional<std::string> phase;
};
std::vector<CodexTranscriptMessage> build_codex_transcript(const Json& thread);
Json codex_transcript_message_json(const CodexTranscriptMessage& message);

}  // namespace qv

// Defined with its table in codex/transcript.cpp.
template <>
struct qv::json::Codec<qv::CodexTranscriptMessage> : qv::json::Declared<qv::CodexTranscriptMessage> {};
QV_JSON_DECLARED(qv::CodexTranscriptMessage)
