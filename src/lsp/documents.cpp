// The editor's open documents mirrored to the ready servers of their
// workspace and language: whole-text open, change and close notifications.
#include <algorithm>
#include <climits>

#include "errors/app_error.h"
#include "json/json.h"
#include "lsp/manager.h"
#include "lsp/paths.h"
#include "place/handle.h"
#include "place/place.h"
#include "workspace_trust/lease.h"

namespace qv {
namespace {

struct DocumentTarget {
  std::shared_ptr<LspServerRun> run;
  std::string uri;
  std::int32_t version = 1;
};

// The method and parameters of the notification; each target gets its own
// text, moved in.
std::pair<std::string, Json> notification(LspDocumentAction action, const DocumentTarget& target,
                                          const std::string& language_id, std::string content) {
  Json document = Json::object();
  document["uri"] = target.uri;
  Json params = Json::object();
  std::string method;
  switch (action) {
    case LspDocumentAction::Open:
      method = "textDocument/didOpen";
      document["languageId"] = language_id;
      document["version"] = target.version;
      document["text"] = std::move(content);
      params["textDocument"] = std::move(document);
      break;
    case LspDocumentAction::Change: {
      method = "textDocument/didChange";
      document["version"] = target.version;
      params["textDocument"] = std::move(document);
      Json change = Json::object();
      change["text"] = std::move(content);
      Json changes = Json::array();
      changes.push_back(std::move(change));
      params["contentChanges"] = std::move(changes);
      break;
    }
    case LspDocumentAction::Close:
      method = "textDocument/didClose";
      params["textDocument"] = std::move(document);
      break;
  }
  return {std::move(method), std::move(params)};
}

}  // namespace

void lsp_document_command(LspManager& manager, WorkspaceTrustStore& trust, const Place& descriptor,
                          LspDocumentAction action, const std::string& path, const std::string& language_id,
                          std::string content) {
  const WorkspaceTrustLease lease = require_place_trust(trust, descriptor);
  check_lsp_document_path(lease.identity.canonical_path, path);
  if (action != LspDocumentAction::Close && content.size() > kMaxLspDocumentBytes) {
    throw file_too_large_error(content.size(), kMaxLspDocumentBytes);
  }

  {
    // Versions are given and queued in one turn, so a later change of the
    // document never reaches a server before an earlier one.
    std::lock_guard order(manager.document_queueing);
    std::vector<DocumentTarget> targets = manager.servers.write([&](LspServerMap& map) {
      std::vector<DocumentTarget> chosen;
      for (auto& [id, entry] : map) {
        const LspServerSnapshot& snapshot = entry.snapshot;
        if (snapshot.workspace_id != lease.workspace_id || snapshot.status != LspServerStatus::Ready) continue;
        if (std::find(snapshot.language_ids.begin(), snapshot.language_ids.end(), language_id) ==
            snapshot.language_ids.end()) {
          continue;
        }
        auto& documents = entry.open_documents;
        const auto open = documents.find(path);
        DocumentTarget target{entry.run, path_to_lsp_uri(path), 1};
        switch (action) {
          case LspDocumentAction::Open:
            if (open == documents.end() && documents.size() >= kMaxLspOpenDocuments) continue;
            documents[path] = 1;
            break;
          case LspDocumentAction::Change:
            if (open == documents.end()) continue;
            // Wraps like the protocol's signed versions would rather than overflow.
            open->second = open->second == INT32_MAX ? 1 : open->second + 1;
            target.version = open->second;
            break;
          case LspDocumentAction::Close:
            if (open == documents.end()) continue;
            documents.erase(open);
            break;
        }
        chosen.push_back(std::move(target));
      }
      return chosen;
    });

    if (targets.empty()) {
      if (action == LspDocumentAction::Open) {
        throw validation_error("Nenhum servidor de linguagem pronto atende este documento.");
      }
      if (action == LspDocumentAction::Change) throw validation_error("O documento não está aberto no LSP.");
    }
    // Every server that can still take the notification gets it; the first
    // failure is reported afterwards.
    std::optional<AppError> failure;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const DocumentTarget& target = targets[i];
      // The last server takes the text itself, the others copies of it.
      std::string text = i + 1 == targets.size() ? std::move(content) : content;
      auto [method, params] = notification(action, target, language_id, std::move(text));
      if (!lsp_post_notification(*target.run, method, std::move(params)) && !failure) {
        failure = validation_error("O servidor de linguagem não está mais disponível.");
      }
    }
    if (failure) throw *failure;
  }
  check_workspace_trust(trust, lease);
}

}  // namespace qv
