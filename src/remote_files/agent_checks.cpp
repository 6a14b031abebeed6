#include "remote_files/agent_checks.h"

#include <array>
#include <vector>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/json.h"
#include "place/place.h"
#include "place/ssh_root_shell.h"
#include "remote_files/agent_tools.h"
#include "ssh/sftp_client.h"
#include "ssh/window_sftp.h"

namespace qv {
namespace {

using namespace std::string_view_literals;

constexpr std::array kRemoteTools = {"remote_list"sv, "remote_exec"sv, "remote_read_text"sv, "remote_write_text"sv,
                                     "remote_delete_path"sv};

AppError invalid_server_path() { return validation_error("O servidor retornou um caminho remoto inválido."); }

// Whether the system would refuse the path as too long: a name past 255
// bytes, or the whole past PATH_MAX.
bool too_long_for_the_server(std::string_view path) {
  if (path.size() >= 4096) return true;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (end - at > 255) return true;
    at = end + 1;
  }
  return false;
}

// The server's refusal to resolve the path the agent gave. A name missing on
// the way (a missing folder, a file taken for one, a link loop) is the plain
// not-found of the path. "Bad message" is a name the system takes as too long
// (nothing by that name can exist), or else a link on the way that stopped
// being one while the server read it: the way changed under the call.
AppError unresolved_error(const SftpError& error, std::string_view path) {
  if (error.kind == SftpError::Kind::Status) {
    if (error.status == kSftpNoSuchFile) return not_found_error(path);
    if (error.status == kSftpPermissionDenied) return permission_denied_error(path);
    if (error.status == kSftpBadMessage) {
      return too_long_for_the_server(path) ? not_found_error(path) : folder_changed_error(path);
    }
  }
  return app_error_from_sftp(error.what());
}

}  // namespace

std::string normalize_agent_remote_path(std::string_view path) {
  // A backslash is a character of a name on the server, like any other.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) throw invalid_server_path();
  std::vector<std::string_view> kept;
  std::size_t at = 1;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(at, end - at);
    at = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (kept.empty()) throw invalid_server_path();
      kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  if (kept.empty()) return "/";
  std::string out;
  for (std::string_view segment : kept) {
    out += '/';
    out += segment;
  }
  return out;
}

bool holds_replacement_character(std::string_view path) {
  return path.find("\xEF\xBF\xBD") != std::string_view::npos;
}

AppError explained_not_found(AppError error, std::string_view path) {
  if (error.kind != AppErrorKind::NotFound || !holds_replacement_character(path)) return error;
  error.message += " O caminho tem \"\xEF\xBF\xBD\", que as listagens mostram no lugar de bytes que não são UTF-8: um "
                   "nome com esses bytes não é alcançado pelas ferramentas de arquivo.";
  return error;
}

AppError remote_outside_root_error() {
  return validation_error("A ferramenta tentou acessar um caminho fora do workspace SSH confiável.");
}

void check_remote_tool_arguments(const AgentRemoteSources& sources, std::string_view name,
                                 const AgentToolScope& policy, Json& arguments) {
  if (!arguments.is_object() || arguments.empty()) return;
  const auto profile_member = arguments.find("profileId");
  if (profile_member == arguments.end() || !profile_member->is_string()) return;
  bool remote = false;
  for (std::string_view tool : kRemoteTools) remote = remote || tool == name;
  if (!remote) return;
  const std::string profile_id = profile_member->get<std::string>();
  if (!policy.profile_id || *policy.profile_id != profile_id) {
    throw validation_error(
        "Para acessar arquivos ou comandos SSH, selecione "
        "essa conexão como contexto principal.");
  }
  if (!policy.remote_root) throw validation_error("A conversa não possui um diretório SSH confiável associado.");
  if (name == "remote_exec") {
    arguments["_workspaceRoot"] = *policy.remote_root;
    return;
  }
  const auto path_member = arguments.find("path");
  if (path_member == arguments.end() || !path_member->is_string()) {
    throw validation_error("A ferramenta remota exige o campo path.");
  }
  const std::shared_ptr<SftpClient> client = ensure_ssh_profile_for_agent(sources.profiles, sources.ssh_sessions, policy.owner_label, profile_id);
  std::string resolved;
  try {
    // Sent as the agent wrote it: the server resolves links and relative
    // paths its own way, and that resolution is what gets checked.
    resolved = client->realpath(path_member->get<std::string>());
  } catch (const SftpError& error) {
    throw explained_not_found(unresolved_error(error, path_member->get<std::string>()), path_member->get<std::string>());
  }
  std::string normalized = normalize_agent_remote_path(resolved);
  if (!remote_path_is_within(*policy.remote_root, normalized)) throw remote_outside_root_error();
  arguments["path"] = std::move(normalized);
  // The file tools check their own steps against the root as well.
  arguments["_workspaceRoot"] = *policy.remote_root;
}

}  // namespace qv
