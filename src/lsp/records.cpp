#include "lsp/records.h"

#include "json/json.h"

namespace qv {

const char* lsp_status_name(LspServerStatus status) {
  switch (status) {
    case LspServerStatus::Starting:
      return "starting";
    case LspServerStatus::Ready:
      return "ready";
    case LspServerStatus::Error:
      return "error";
    case LspServerStatus::Stopped:
      break;
  }
  return "stopped";
}

Json to_json(const LspServerSnapshot& snapshot) {
  Json out = Json::object();
  out["serverId"] = snapshot.server_id;
  out["definitionId"] = snapshot.definition_id;
  out["workspaceId"] = snapshot.workspace_id;
  out["name"] = snapshot.name;
  out["languageIds"] = snapshot.language_ids;
  out["transport"] = snapshot.transport == LspTransport::Ssh ? "ssh" : "local";
  out["status"] = lsp_status_name(snapshot.status);
  out["error"] = snapshot.error ? Json(*snapshot.error) : Json(nullptr);
  return out;
}

Json to_json(const LspDiagnostic& diagnostic) {
  Json out = Json::object();
  out["id"] = diagnostic.id;
  out["serverId"] = diagnostic.server_id;
  out["workspaceId"] = diagnostic.workspace_id;
  out["path"] = diagnostic.path;
  out["documentVersion"] = diagnostic.document_version ? Json(*diagnostic.document_version) : Json(nullptr);
  out["stale"] = diagnostic.stale;
  out["message"] = diagnostic.message;
  out["severity"] = diagnostic.severity;
  out["line"] = diagnostic.line;
  out["column"] = diagnostic.column;
  out["endLine"] = diagnostic.end_line;
  out["endColumn"] = diagnostic.end_column;
  out["source"] = diagnostic.source ? Json(*diagnostic.source) : Json(nullptr);
  out["code"] = diagnostic.code ? Json(*diagnostic.code) : Json(nullptr);
  return out;
}

Json to_json(const std::vector<LspDiagnostic>& diagnostics) {
  Json out = Json::array();
  for (const LspDiagnostic& diagnostic : diagnostics) out.push_back(to_json(diagnostic));
  return out;
}

Json to_json(const LspWorkspaceSnapshot& snapshot) {
  Json out = Json::object();
  out["workspaceId"] = snapshot.workspace_id;
  out["servers"] = Json::array();
  for (const LspServerSnapshot& server : snapshot.servers) out["servers"].push_back(to_json(server));
  out["diagnostics"] = to_json(snapshot.diagnostics);
  return out;
}

}  // namespace qv
