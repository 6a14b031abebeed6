#include "profiles/validation.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "marker_color/marker_color.h"
#include "profiles/profile_store.h"
#include "text/unicode.h"

namespace qv {
namespace {

constexpr std::string_view kPortMessage = "A porta deve estar entre 1 e 65535.";
constexpr std::string_view kProxyCycleMessage = "O ProxyJump não pode formar um ciclo entre perfis SSH.";
constexpr std::string_view kProxySelfMessage = "Um perfil SSH não pode usar a si mesmo como ProxyJump.";

bool port_missing(const std::optional<std::uint16_t>& port) { return !port || *port == 0; }

// Whether the trimmed path names an existing regular file (links followed).
bool names_existing_file(const std::string& path) {
  const std::string trimmed(text::trim_white_space(path));
  struct stat info;
  return ::stat(trimmed.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

void validate_ssh(const ProfileInput& input) {
  if (is_blank(input.host)) throw validation_error("Informe o host ou endereço do servidor.");
  if (port_missing(input.port)) throw validation_error(kPortMessage);
  if (is_blank(input.username)) throw validation_error("Informe o usuário de acesso.");
  if (input.auth_method == AuthMethod::PrivateKey && is_blank(input.private_key_path)) {
    throw validation_error("Informe o caminho do arquivo de chave privada.");
  }
  if (input.keep_alive && input.keep_alive_interval_secs == 0) {
    throw validation_error("O intervalo de keepalive deve ser maior que zero.");
  }
}

void validate_s3(const ProfileInput& input) {
  if (is_blank(input.bucket)) throw validation_error("Informe o nome do bucket S3.");
  if (is_blank(input.region)) throw validation_error("Informe a região da AWS.");
  if (is_blank(input.access_key_id)) throw validation_error("Informe o Access Key ID.");
}

void validate_database(const ProfileInput& input) {
  if (!input.db_engine) throw validation_error("Escolha a engine do banco de dados.");
  if (*input.db_engine == DbEngine::Sqlite) {
    if (is_blank(input.database)) throw validation_error("Informe o caminho do arquivo do banco SQLite.");
    return;
  }
  if (is_blank(input.host)) throw validation_error("Informe o host ou endereço do servidor de banco.");
  if (port_missing(input.port)) throw validation_error(kPortMessage);
  if (is_blank(input.username)) throw validation_error("Informe o usuário do banco.");
  if (input.db_tls_mode == DbTlsMode::VerifyCa || input.db_tls_mode == DbTlsMode::VerifyFull) {
    if (is_blank(input.db_ca_certificate_path)) throw missing_ca_file_error();
    if (!names_existing_file(*input.db_ca_certificate_path)) {
      throw validation_error("O arquivo da autoridade certificadora (CA) não existe ou não pode ser acessado.");
    }
  }
}

std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(text::trim_white_space(*text)) : std::string();
}

// Follows the jump hosts from `start` through the stored SSH profiles and
// refuses a chain that reaches the profile being edited or runs in a loop;
// a chain ends at a profile without a jump host, or one that is missing or
// not SSH.
void walk_jump_chain(ProfileStore& store, std::optional<std::string_view> own_id, std::string start,
                     std::set<std::string> visited) {
  const std::vector<Profile> profiles = store.list_profiles();
  std::string current = std::move(start);
  while (!current.empty()) {
    if (own_id && current == *own_id) throw validation_error(kProxyCycleMessage);
    if (!visited.insert(current).second) throw validation_error(kProxyCycleMessage);
    const auto it = std::find_if(profiles.begin(), profiles.end(), [&](const Profile& p) { return p.id == current; });
    if (it == profiles.end() || it->kind != ProfileKind::Ssh) return;
    current = trimmed(it->ssh_proxy_profile_id);
  }
}

}  // namespace

bool is_blank(const std::optional<std::string>& text) { return !text || text::trim_white_space(*text).empty(); }

AppError missing_ca_file_error() {
  return validation_error("Informe o arquivo da autoridade certificadora (CA) para este modo TLS.");
}

AppError missing_secret_access_key_error() {
  return validation_error("Secret Access Key não configurado para este perfil.");
}

void validate_profile_input(const ProfileInput& input) {
  if (text::trim_white_space(input.name).empty()) throw validation_error("Informe um nome para a conexão.");
  validate_marker_color(input.color);
  switch (input.kind) {
    case ProfileKind::Ssh:
      validate_ssh(input);
      break;
    case ProfileKind::S3:
      validate_s3(input);
      break;
    case ProfileKind::Database:
      validate_database(input);
      break;
  }
}

void validate_proxy_jump(ProfileStore& store, std::optional<std::string_view> own_id, const ProfileInput& input) {
  const std::string proxy_id = trimmed(input.ssh_proxy_profile_id);
  if (proxy_id.empty()) return;
  if (input.kind != ProfileKind::Ssh) throw validation_error("ProxyJump só pode ser configurado em perfis SSH.");
  if (own_id && *own_id == proxy_id) throw validation_error(kProxySelfMessage);
  const Profile target = store.get_profile(proxy_id);
  if (target.kind != ProfileKind::Ssh) throw validation_error("O ProxyJump precisa apontar para outro perfil SSH.");
  walk_jump_chain(store, own_id, trimmed(target.ssh_proxy_profile_id), {target.id});
}

void reject_proxy_jump_cycle(ProfileStore& store, std::optional<std::string_view> own_id, const ProfileInput& input) {
  const std::string proxy_id = trimmed(input.ssh_proxy_profile_id);
  if (proxy_id.empty() || input.kind != ProfileKind::Ssh) return;
  if (own_id && *own_id == proxy_id) throw validation_error(kProxySelfMessage);
  walk_jump_chain(store, own_id, proxy_id, {});
}

}  // namespace qv
