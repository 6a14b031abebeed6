// The fixed texts and pure rules of agent conversations: the standing
// instructions every thread receives, the preambles that tell the agent what
// the user is working on, the user's runtime preferences and how they enter a
// request, the transcript of a resumed thread, the path comparisons that
// match a saved conversation with the current context, and the workbench's
// tool catalogue. Nothing here touches a file, a lock or the program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/decode.h"

namespace qv {

struct Profile;

// A copy whose objects have their members in ascending byte order of the
// names, at every depth: the order the program expects of what the back end
// builds.
Json sorted_json_members(const Json& value);

// ---- approval modes and standing instructions ----
struct CodexSandboxPolicy {
  std::string_view sandbox;
  std::string_view approval_policy;
};
CodexSandboxPolicy map_codex_approval_mode(std::string_view approval_mode);

// Sent with every "thread/start" and "thread/resume".
std::string_view codex_developer_instructions();

// ---- preferences ----
struct CodexPreferences {
  std::string model;
  std::string reasoning_effort;
  std::optional<std::string> service_tier;
  std::string approval_mode;
  std::optional<std::uint64_t> config_revision;
  std::optional<std::string> config_source;
};

// Kind validation, in the fixed order: model, effort, tier, approval mode.
void validate_codex_preferences(const CodexPreferences& preferences);
// Only an object is written to.
void apply_thread_preference_overrides(Json& params, const CodexPreferences& preferences);
void apply_turn_preference_overrides(Json& params, const CodexPreferences& preferences);
// The one record of what configuration went to the program; nothing else of
// the request is logged.
void log_sanitized_runtime_config(std::string_view method, const std::optional<std::string>& thread_id,
                                  const CodexPreferences& preferences);

// ---- context ----
inline constexpr std::string_view kApiClientContext = "api-client";
bool is_api_client_context(const std::optional<std::string>& application_context);

// Up to 32 distinct, non-blank texts of the answer's "instructionSources".
std::vector<std::string> list_instruction_sources(const Json& answer);
std::string normalize_agent_path(std::string_view path);
bool agent_paths_equal(std::string_view a, std::string_view b);
// Whether the folder's parent is named "codex-remote" (any ASCII case).
bool is_isolated_agent_cwd(std::string_view path);
// The last component of a folder for the library's label, else "Pasta local".
std::string local_context_label(std::string_view folder);

// ---- transcript ----
struct CodexTranscriptMessage {
  std::string id;
  std::string role;
  std::string content;
  std::optional<std::string> phase;
};
std::vector<CodexTranscriptMessage> build_codex_transcript(const Json& thread);
Json codex_transcript_message_json(const CodexTranscriptMessage& message);

// ---- preambles ----
inline constexpr std::string_view kUserRequestMarker = "\n\nSOLICITAÇÃO DO USUÁRIO\n";
std::string_view codex_api_client_preamble();
std::string_view codex_local_access_paragraph();
// A copy when at most 4,096 bytes and free of control characters (C0, DEL
// and C1); none otherwise.
std::optional<std::string> sanitize_preamble_text(const std::optional<std::string>& text);
// The JSON string literal of the text.
std::string json_text_literal(std::string_view text);
// The template of the profile's kind, filled, then the local-access
// paragraph.
std::string build_remote_context_preamble(const Profile& profile, bool connected,
                                          const std::optional<std::string>& location);
// The preamble (when any) and the heading before the message, then the
// project's instructions around it (when any).
std::string assemble_codex_message_text(const std::optional<std::string>& preamble, std::string_view message,
                                        const std::optional<std::string>& project_instructions);
std::vector<std::string> format_attachment_lines(const std::vector<std::string>& paths);
std::string codex_attached_files_block(const std::vector<std::string>& paths);

// ---- turns ----
// png, jpg, jpeg or webp in any ASCII case, by the last component's
// extension.
bool is_codex_image_attachment(std::string_view path);
// The text forms of RFC 9562: plain, hyphenated, braced or urn:uuid:.
bool is_uuid_text(std::string_view text);
// {"turnId": ...}: the answer of the commands that start a turn, and its
// compact text.
Json codex_turn_id_json(std::string turn_id);
std::string serialize_turn_id_result(std::string_view turn_id);
// The number of "diff --git " lines, or 1 when there is none.
std::uint64_t count_diff_files(std::string_view diff);

// ---- tool catalogue ----
// The workbench's tools as the program is told of them, the same every time.
Json build_codex_tool_catalogue();

// The last component of a path as the system names it: trailing slashes
// passed over; "", "/", "." and ".." are none.
std::optional<std::string_view> path_last_component(std::string_view path);
// The text after the last "." of a name, unless that "." is its first
// character; a name ending in "." has the empty extension.
std::optional<std::string_view> name_extension(std::string_view name);

}  // namespace qv

template <>
struct qv::json::Codec<qv::CodexPreferences> : qv::json::Record<qv::CodexPreferences> {
  static constexpr std::string_view name = "CodexPreferences";
  static constexpr auto fields = std::tuple{Field{"model", &CodexPreferences::model},
                                            Field{"reasoningEffort", &CodexPreferences::reasoning_effort},
                                            Field{"serviceTier", &CodexPreferences::service_tier},
                                            Field{"approvalMode", &CodexPreferences::approval_mode},
                                            Field{"configRevision", &CodexPreferences::config_revision, kDefaulted},
                                            Field{"configSource", &CodexPreferences::config_source, kDefaulted}};
};

// Defined with its table in codex/conversation_rules.cpp.
template <>
struct qv::json::Codec<qv::CodexTranscriptMessage> : qv::json::Declared<qv::CodexTranscriptMessage> {};
QV_JSON_DECLARED(qv::CodexTranscriptMessage)
