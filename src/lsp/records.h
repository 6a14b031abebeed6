// What the UI sees of the language servers: each server's snapshot, the
// diagnostics they published, and a workspace's whole picture of both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/codec_fwd.h"

namespace qv {

enum class LspServerStatus : std::uint8_t { Starting, Ready, Error, Stopped };
enum class LspTransport : std::uint8_t { Local, Ssh };

struct LspServerSnapshot {
  std::string server_id;
  std::string definition_id;
  std::string workspace_id;
  std::string name;
  std::vector<std::string> language_ids;
  LspTransport transport = LspTransport::Local;
  LspServerStatus status = LspServerStatus::Starting;
  std::optional<std::string> error;
};

struct LspDiagnostic {
  std::string id;
  std::string server_id;
  std::string workspace_id;
  std::string path;
  std::optional<std::int32_t> document_version;
  bool stale = false;
  std::string message;
  std::uint8_t severity = 3;
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  std::uint32_t end_line = 1;
  std::uint32_t end_column = 1;
  std::optional<std::string> source;
  std::optional<std::string> code;

  friend bool operator==(const LspDiagnostic&, const LspDiagnostic&) = default;
};

struct LspWorkspaceSnapshot {
  std::string workspace_id;
  std::vector<LspServerSnapshot> servers;
  std::vector<LspDiagnostic> diagnostics;
};

const char* lsp_status_name(LspServerStatus status);

// Compact records with their members in the UI's fixed order.
Json to_json(const LspServerSnapshot& snapshot);
Json to_json(const LspDiagnostic& diagnostic);
Json to_json(const std::vector<LspDiagnostic>& diagnostics);
Json to_json(const LspWorkspaceSnapshot& snapshot);

}  // namespace qv

template <>
struct qv::json::Codec<qv::LspServerStatus> : qv::json::Declared<qv::LspServerStatus> {};
QV_JSON_DECLARED(qv::LspServerStatus)
template <>
struct qv::json::Codec<qv::LspTransport> : qv::json::Declared<qv::LspTransport> {};
QV_JSON_DECLARED(qv::LspTransport)
template <>
struct qv::json::Codec<qv::LspServerSnapshot> : qv::json::Declared<qv::LspServerSnapshot> {};
QV_JSON_DECLARED(qv::LspServerSnapshot)
template <>
struct qv::json::Codec<qv::LspDiagnostic> : qv::json::Declared<qv::LspDiagnostic> {};
QV_JSON_DECLARED(qv::LspDiagnostic)
template <>
struct qv::json::Codec<qv::LspWorkspaceSnapshot> : qv::json::Declared<qv::LspWorkspaceSnapshot> {};
QV_JSON_DECLARED(qv::LspWorkspaceSnapshot)
