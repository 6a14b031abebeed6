// Building the "workspace-search://event" payloads of one search, and the
// error category and diagnostic of a failed one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "errors/app_error.h"
#include "workspace_search/records.h"

namespace qv {

inline constexpr std::string_view kWorkspaceSearchEvent = "workspace-search://event";

// The texts every event of a search repeats besides requestId and generation;
// workspaceRoot is the root exactly as the UI sent it.
struct WorkspaceSearchIdentity {
  std::string context_id;
  std::string workspace_root;
  std::string query_id;
};

// Where the events of one search go (the command layer sends them to the
// window that started it). Must not throw.
using SearchEventSink = std::function<void(const WorkspaceSearchEvent&)>;

WorkspaceSearchEvent new_workspace_search_event(const WorkspaceSearchIdentity& identity, std::string_view request_id,
                                                std::uint64_t generation, WorkspaceSearchEventKind kind);

WorkspaceSearchErrorCategory search_error_category(const AppError& error);
std::string_view search_error_diagnostic(WorkspaceSearchErrorCategory category);

// The "error" event of a search that failed with `error`.
WorkspaceSearchEvent search_error_event(const WorkspaceSearchIdentity& identity, std::string_view request_id,
                                        std::uint64_t generation, const AppError& error);

}  // namespace qv
