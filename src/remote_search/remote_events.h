// The senders of a remote search's batch, final and error events, over the
// sink that delivers them to the window that started the search.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.h"
#include "workspace_search/events.h"
#include "workspace_search/records.h"

namespace qv {

// What a final event carries besides the search's identifying fields.
struct SearchStatus {
  WorkspaceSearchEventKind kind = WorkspaceSearchEventKind::Completed;
  std::optional<WorkspaceSearchStats> stats;
  std::optional<std::string> message;
  std::optional<std::string> diagnostic;
  std::optional<std::uint32_t> exit_code;
  std::optional<WorkspaceSearchErrorCategory> error_category;
};

// Nothing is sent for an empty list.
void emit_search_batch_event(const SearchEventSink& sink, const WorkspaceSearchIdentity& identity,
                             std::string_view request_id, std::uint64_t generation,
                             std::vector<WorkspaceSearchMatch> matches);
void emit_search_status_event(const SearchEventSink& sink, const WorkspaceSearchIdentity& identity,
                              std::string_view request_id, std::uint64_t generation, const SearchStatus& status);
// Kind error with the error's message, its category and the category's
// fixed diagnostic.
void emit_search_error_event(const SearchEventSink& sink, const WorkspaceSearchIdentity& identity,
                             std::string_view request_id, std::uint64_t generation, const AppError& error);

}  // namespace qv
