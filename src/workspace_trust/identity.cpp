#include "workspace_trust/identity.h"

#include <fmt/format.h>

#include <memory>

#include "errors/error_mapping.h"
#include "json/declared_forms.h"
#include "logging/log.h"
#include "platform/paths.h"
#include "text/digest.h"
#include "text/unicode.h"
#include "text/utf8.h"
#include "workspace_trust/store.h"

namespace qv {
namespace {

constexpr std::uint32_t kFileTypeMask = 0170000;
constexpr std::uint32_t kDirectoryType = 0040000;

}  // namespace

// Paths are compared byte for byte on this platform, so the canonical path is
// its own key: /x/Proj and /x/proj are two workspaces.
WorkspaceIdentity resolve_local_workspace_identity(const std::string& path) {
  // The system call would stop at the first NUL and resolve another folder.
  if (path.find('\0') != std::string::npos) throw internal_error("caminho local de workspace contém NUL");
  platform::RealPath resolved = platform::resolve_real_path(path);
  if (resolved.path.empty()) {
    switch (io_error_kind_from_errno(resolved.error)) {
      case IoErrorKind::NotFound:
        throw not_found_error(path);
      case IoErrorKind::PermissionDenied:
        throw permission_denied_error(path);
      default:
        throw internal_error(io_error_from_errno(resolved.error).text);
    }
  }
  if (!resolved.directory) throw validation_error("O workspace Local precisa ser uma pasta.");
  std::string canonical = std::move(resolved.path);
  // Replacing undecodable bytes would give two different folders one
  // identity, so such a folder gets no identity at all.
  if (!text::is_valid_utf8(canonical)) throw internal_error("caminho canônico local não é UTF-8 válido");

  WorkspaceIdentity identity;
  identity.kind = WorkspaceKind::Local;
  identity.workspace_id = workspace_identity_hash({"local", canonical});
  identity.canonical_key = canonical;
  identity.display_name = canonical;
  identity.canonical_path = std::move(canonical);
  return identity;
}

namespace {

AppError remote_dir_realpath_error(const SftpRequestFailure& failure, const std::string& path) {
  log::error(log::kWorkspaceTrust, "erro ao resolver workspace SSH", {{"error", failure.what()}, {"path", path}});
  if (failure.status == kSftpStatusNoSuchFile) {
    return app_error_with_suggestion(
        new_app_error(AppErrorKind::RemoteDirNotFound,
                      fmt::format("O diretório inicial \"{}\" não existe ou não pôde ser acessado.", path)),
        "A sessão continuará no diretório padrão do usuário. Revise o caminho no perfil.");
  }
  if (failure.status == kSftpStatusPermissionDenied) return permission_denied_error(path);
  return internal_error(failure.what());
}

// The server's answer to realpath as a canonical folder path.
std::string check_canonical_remote_path(std::string text) {
  if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos) {
    throw validation_error("O servidor SSH retornou um caminho canônico inválido.");
  }
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

WorkspaceIdentity resolve_ssh_workspace_identity(WorkspaceTrustStore& store, const std::string& session_id,
                                                 const std::string& path) {
  if (text::trim_white_space(session_id).empty() || text::trim_white_space(path).empty() ||
      path.find('\0') != std::string::npos) {
    throw validation_error("Sessão e caminho SSH são obrigatórios para identificar o workspace.");
  }
  const std::shared_ptr<SshIdentityResolver> sessions = store.ssh_identity_resolver();
  const std::optional<SshSessionFacts> facts = sessions ? sessions->session_facts(session_id) : std::nullopt;
  if (!facts) throw not_found_error("sessão SSH");

  if (auto cached = store.ssh_identity_cache().lookup(session_id, path)) return *cached;

  const std::shared_ptr<SshWorkspaceChannel> channel = sessions->workspace_channel(session_id);
  std::string answer;
  try {
    answer = channel->realpath(path);
  } catch (const SftpRequestFailure& failure) {
    throw remote_dir_realpath_error(failure, path);
  }
  std::string canonical = check_canonical_remote_path(std::move(answer));

  std::optional<std::uint32_t> permissions;
  try {
    permissions = channel->stat_permissions(canonical);
  } catch (const SftpRequestFailure& failure) {
    throw app_error_from_sftp(failure.what());
  }
  // The whole file-type field must say directory: sockets and block devices
  // also carry the directory bit.
  if (!permissions || (*permissions & kFileTypeMask) != kDirectoryType) {
    throw validation_error("O workspace SSH precisa ser uma pasta.");
  }

  WorkspaceIdentity identity = ssh_workspace_identity(*facts, std::move(canonical));
  store.ssh_identity_cache().store(session_id, path, identity);
  return identity;
}

std::string workspace_identity_hash(std::initializer_list<std::string_view> parts) {
  std::string bytes;
  for (const std::string_view part : parts) {
    const std::uint64_t length = part.size();
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((length >> shift) & 0xff));
    bytes.append(part);
  }
  return text::sha256_hex(bytes);
}

WorkspaceIdentity ssh_workspace_identity(const SshSessionFacts& facts, std::string canonical_path) {
  const std::string port = std::to_string(facts.port);
  WorkspaceIdentity identity;
  identity.kind = WorkspaceKind::Ssh;
  identity.endpoint_key = facts.user + "@" + text::to_lower(facts.host) + ":" + port;
  identity.endpoint = facts.user + "@" + facts.host + ":" + port;
  identity.workspace_id = workspace_identity_hash(
      {"ssh", *identity.endpoint_key, facts.host_key_type, facts.host_fingerprint, canonical_path});
  identity.canonical_key = canonical_path;
  identity.display_name = *identity.endpoint + canonical_path;
  identity.canonical_path = std::move(canonical_path);
  identity.profile_id = facts.profile_id;
  identity.host_key_type = facts.host_key_type;
  identity.host_fingerprint = facts.host_fingerprint;
  return identity;
}

std::optional<WorkspaceIdentity> SshIdentityCache::lookup(std::string_view session_id, std::string_view path) {
  const Key key = key_of(session_id, path);
  auto entries = entries_.lock();
  const auto it = entries->find(key);
  if (it == entries->end()) return std::nullopt;
  return it->second;
}

void SshIdentityCache::store(std::string_view session_id, std::string_view path, const WorkspaceIdentity& identity) {
  Key key = key_of(session_id, path);
  auto entries = entries_.lock();
  if (entries->size() >= kCapacity && !entries->contains(key)) entries->erase(entries->begin());
  entries->insert_or_assign(std::move(key), identity);
}

std::size_t SshIdentityCache::size() { return entries_.lock()->size(); }

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::WorkspaceKind> {
  using Form = Enum<qv::WorkspaceKind, JsonForm>;
  static constexpr std::string_view name = "WorkspaceKind";
  static constexpr std::array variants{std::pair{qv::WorkspaceKind::Local, std::string_view("local")},
                                       std::pair{qv::WorkspaceKind::Ssh, std::string_view("ssh")}};
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::WorkspaceKind)

}  // namespace qv::json
