// The executor of the agent's workbench tools (every tool but the browser
// ones): the owner check, the dispatch over the tool table, and the limits
// that keep answers small enough for the agent's context.
//
// The arms take their arguments as the agent sent them plus "_ownerLabel",
// which the dispatcher writes. They keep nothing from one call to the next
// and throw AppError for every failure; errors of the layers they call pass
// through unchanged, so the agent reads what the user interface would show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "codex/codex_manager.h"
#include "json/json_fwd.h"
#include "runtime/cancellation.h"

namespace qv {

struct CodexSqlReading;

// What one arm of the executor is given.
struct CodexToolCall {
  const CodexManager::Handles& handles;  // the application state the arms use
  std::string owner_label;               // copied from "_ownerLabel"; may be empty
  const Json& arguments;
  const CancellationToken& cancel;  // the lease's token: a dropped call stops at its current wait
  // database_query: the reading its approval was decided on, which is what
  // runs; without one the arm reads the text itself.
  const CodexSqlReading* sql_reading = nullptr;
};
using CodexToolArm = Json (*)(const CodexToolCall&);

// Most entries a listing answer keeps.
inline constexpr std::size_t kToolListCap = 300;
// Most content bytes a text read answer keeps.
inline constexpr std::size_t kToolTextCap = 49152;
// Largest content a writing tool accepts.
inline constexpr std::size_t kToolWriteCap = 2097152;

// Owner check, then dispatch over the table; throws AppError.
Json run_codex_tool(const CodexManager::Handles& handles, std::string_view name, const Json& arguments,
                    const CancellationToken& cancel, const CodexSqlReading* sql_reading = nullptr);
// An array becomes {entries, total}, cut to the first 300 with a notice;
// anything else passes unchanged.
Json cap_tool_list_result(Json value);
// {name_key: name_value, content, size}; content over 48 KiB is cut at a
// character boundary, with a notice naming what was kept of `size`.
Json build_tool_text_result(std::string_view name_key, std::string name_value, std::string_view text,
                            std::uint64_t size);
// `path` when it is absolute, else `root` joined with it.
std::string join_tool_local_path(std::string_view root, std::string_view path);
// file_too_large for content over kToolWriteCap bytes.
void check_tool_write_size(std::size_t bytes);

}  // namespace qv
