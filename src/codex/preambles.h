// The texts that tell the agent what the user is working on: the API client
// and remote-context preambles, the project's instructions around a request,
// and the block that lists attached files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct Profile;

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

}  // namespace qv
