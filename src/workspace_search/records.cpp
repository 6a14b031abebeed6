#include "workspace_search/records.h"

#include "json/write.h"

namespace qv {

std::string canonical_options_text(const WorkspaceSearchOptions& options) {
  // The record's codec writes every key in declaration order; the compact
  // writer escapes exactly what the canonical form asks for.
  return json::write_compact(json::encode(options));
}

Json event_to_json(const WorkspaceSearchEvent& event) {
  Json out = Json::object();
  out["requestId"] = event.request_id;
  out["generation"] = event.generation;
  out["contextId"] = event.context_id;
  out["workspaceRoot"] = event.workspace_root;
  out["queryId"] = event.query_id;
  out["kind"] = json::encode(event.kind);
  if (!event.matches.empty()) out["matches"] = json::encode(event.matches);
  if (event.stats) out["stats"] = json::encode(*event.stats);
  if (event.message) out["message"] = *event.message;
  if (event.engine) out["engine"] = *event.engine;
  if (event.error_category) out["errorCategory"] = json::encode(*event.error_category);
  if (event.diagnostic) out["diagnostic"] = *event.diagnostic;
  if (event.exit_code) out["exitCode"] = *event.exit_code;
  return out;
}

}  // namespace qv
