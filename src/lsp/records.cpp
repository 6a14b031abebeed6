#include "lsp/records.h"

#include <array>
#include <string_view>
#include <tuple>
#include <utility>

#include "json/declared_forms.h"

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

Json to_json(const LspServerSnapshot& snapshot) { return json::encode(snapshot); }

Json to_json(const LspDiagnostic& diagnostic) { return json::encode(diagnostic); }

Json to_json(const std::vector<LspDiagnostic>& diagnostics) { return json::encode(diagnostics); }

Json to_json(const LspWorkspaceSnapshot& snapshot) { return json::encode(snapshot); }

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<LspServerStatus> {
  using Form = Enum<LspServerStatus, JsonForm>;
  static constexpr std::string_view name = "LspServerStatus";
  static constexpr std::array variants{std::pair{LspServerStatus::Starting, std::string_view("starting")},
                                       std::pair{LspServerStatus::Ready, std::string_view("ready")},
                                       std::pair{LspServerStatus::Error, std::string_view("error")},
                                       std::pair{LspServerStatus::Stopped, std::string_view("stopped")}};
};

template <>
struct JsonForm<LspTransport> {
  using Form = Enum<LspTransport, JsonForm>;
  static constexpr std::string_view name = "LspTransport";
  static constexpr std::array variants{std::pair{LspTransport::Local, std::string_view("local")},
                                       std::pair{LspTransport::Ssh, std::string_view("ssh")}};
};

template <>
struct JsonForm<LspServerSnapshot> {
  using Form = Record<LspServerSnapshot, JsonForm>;
  using S = LspServerSnapshot;
  static constexpr std::string_view name = "LspServerSnapshot";
  static constexpr auto fields = std::tuple{
      Field{"serverId", &S::server_id},
      Field{"definitionId", &S::definition_id},
      Field{"workspaceId", &S::workspace_id},
      Field{"name", &S::name},
      Field{"languageIds", &S::language_ids},
      Field{"transport", &S::transport},
      Field{"status", &S::status},
      Field{"error", &S::error},
  };
};

template <>
struct JsonForm<LspDiagnostic> {
  using Form = Record<LspDiagnostic, JsonForm>;
  using D = LspDiagnostic;
  static constexpr std::string_view name = "LspDiagnostic";
  static constexpr auto fields = std::tuple{
      Field{"id", &D::id},
      Field{"serverId", &D::server_id},
      Field{"workspaceId", &D::workspace_id},
      Field{"path", &D::path},
      Field{"documentVersion", &D::document_version},
      Field{"stale", &D::stale},
      Field{"message", &D::message},
      Field{"severity", &D::severity},
      Field{"line", &D::line},
      Field{"column", &D::column},
      Field{"endLine", &D::end_line},
      Field{"endColumn", &D::end_column},
      Field{"source", &D::source},
      Field{"code", &D::code},
  };
};

template <>
struct JsonForm<LspWorkspaceSnapshot> {
  using Form = Record<LspWorkspaceSnapshot, JsonForm>;
  using W = LspWorkspaceSnapshot;
  static constexpr std::string_view name = "LspWorkspaceSnapshot";
  static constexpr auto fields = std::tuple{
      Field{"workspaceId", &W::workspace_id},
      Field{"servers", &W::servers},
      Field{"diagnostics", &W::diagnostics},
  };
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, LspServerStatus)
QV_JSON_DEFINE_DECLARED(JsonForm, LspTransport)
QV_JSON_DEFINE_DECLARED(JsonForm, LspServerSnapshot)
QV_JSON_DEFINE_DECLARED(JsonForm, LspDiagnostic)
QV_JSON_DEFINE_DECLARED(JsonForm, LspWorkspaceSnapshot)

}  // namespace qv::json
