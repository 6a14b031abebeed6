#include "remote_search/remote_events.h"

namespace qv {

void emit_search_batch_event(const SearchEventSink& sink, const WorkspaceSearchIdentity& identity,
                             std::string_view request_id, std::uint64_t generation,
                             std::vector<WorkspaceSearchMatch> matches) {
  if (matches.empty() || !sink) return;
  WorkspaceSearchEvent event =
      new_workspace_search_event(identity, request_id, generation, WorkspaceSearchEventKind::Batch);
  event.matches = std::move(matches);
  sink(event);
}

void emit_search_status_event(const SearchEventSink& sink, const WorkspaceSearchIdentity& identity,
                              std::string_view request_id, std::uint64_t generation, const SearchStatus& status) {
  if (!sink) return;
  WorkspaceSearchEvent event = new_workspace_search_event(identity, request_id, generation, status.kind);
  event.stats = status.stats;
  event.message = status.message;
  event.diagnostic = status.diagnostic;
  event.exit_code = status.exit_code;
  event.error_category = status.error_category;
  sink(event);
}

void emit_search_error_event(const SearchEventSink& sink, const WorkspaceSearchIdentity& identity,
                             std::string_view request_id, std::uint64_t generation, const AppError& error) {
  if (!sink) return;
  sink(search_error_event(identity, request_id, generation, error));
}

}  // namespace qv
