// The rules that match a saved conversation with what the user is working
// on: the application context, the instruction sources the program reports,
// and the comparison of agent folders.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace qv {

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

}  // namespace qv
