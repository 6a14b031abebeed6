#include "sftp/frame.h"

#include <mutex>

#include "errors/error_mapping.h"
#include "logging/log.h"
#include "performance/performance.h"
#include "runtime/task_pool.h"
#include "sftp/log_target.h"
#include "ssh/session_registry.h"
#include "state/app_state.h"
#include "text/digest.h"
#include "text/time_text.h"

namespace qv {
namespace {

std::mutex& invalidator_mutex() {
  static std::mutex mutex;
  return mutex;
}

RemoteIndexInvalidator& installed_invalidator() {
  static RemoteIndexInvalidator invalidator;
  return invalidator;
}

RemoteIndexInvalidator current_invalidator() {
  std::lock_guard lock(invalidator_mutex());
  return installed_invalidator();
}

std::string error_text(const SftpError& error) {
  if (error.kind == SftpError::Kind::Status) {
    return fmt::format("{} (status {})", error.what(), error.status);
  }
  return error.what();
}

}  // namespace

void require_window_ssh_session(SshSessionRegistry& registry, const std::string& window_label,
                                const std::string& session_id) {
  get_window_ssh_session(registry, session_id, window_label);
}

std::shared_ptr<SftpClient> window_sftp_client(AppState& state, const std::string& window_label,
                                               const std::string& session_id) {
  if (!state.ssh_sessions) throw internal_error("registro de sessões SSH não inicializado");
  require_window_ssh_session(*state.ssh_sessions, window_label, session_id);
  return get_ssh_session(*state.ssh_sessions, session_id);
}

AppError map_sftp_error(const SftpError& error, std::string_view path) {
  log::error(kSftpLog, "erro sftp em operação de arquivo", {{"error", error_text(error)}, {"path", path}});
  if (error.kind == SftpError::Kind::Status) {
    if (error.status == kSftpNoSuchFile) return not_found_error(path);
    if (error.status == kSftpPermissionDenied) return permission_denied_error(path);
  }
  return internal_error(error_text(error));
}

AppError map_sftp_list_error(const SftpError& error, std::string_view path) {
  log::error(kSftpLog, "erro sftp ao listar diretório", {{"error", error_text(error)}, {"path", path}});
  if (error.kind == SftpError::Kind::Status) {
    if (error.status == kSftpNoSuchFile) {
      AppError failure = new_app_error(
          AppErrorKind::RemoteDirNotFound,
          fmt::format("O diretório inicial \"{}\" não existe ou não pôde ser acessado.", path));
      return app_error_with_suggestion(
          std::move(failure), "A sessão continuará no diretório padrão do usuário. Revise o caminho no perfil.");
    }
    if (error.status == kSftpPermissionDenied) return permission_denied_error(path);
  }
  return internal_error(error_text(error));
}

void set_remote_index_invalidator(RemoteIndexInvalidator invalidator) {
  std::lock_guard lock(invalidator_mutex());
  installed_invalidator() = std::move(invalidator);
}

void invalidate_remote_index_for_session(AppState& state, const std::string& session_id) {
  if (!state.ssh_sessions) return;
  const std::optional<std::string> profile_id = get_session_profile_id(*state.ssh_sessions, session_id);
  if (!profile_id) return;
  const RemoteIndexInvalidator invalidate = current_invalidator();
  if (!invalidate) return;
  try {
    invalidate(state.remote_index, *profile_id);
  } catch (const AppError& error) {
    log::warn(kSftpLog, "não foi possível persistir a invalidação do índice remoto", {{"error", error.message}});
  } catch (const std::exception& error) {
    log::warn(kSftpLog, "não foi possível persistir a invalidação do índice remoto", {{"error", error.what()}});
  }
}

void spawn_remote_index_invalidation(AppState& state, const std::string& session_id) {
  std::shared_ptr<SshSessionRegistry> registry = state.ssh_sessions;
  std::shared_ptr<RemoteIndexStore> index = state.remote_index;
  if (!registry) return;
  task_pool().spawn([registry = std::move(registry), index = std::move(index), session_id] {
    const auto start = std::chrono::steady_clock::now();
    const std::optional<std::string> profile_id = get_session_profile_id(*registry, session_id);
    if (!profile_id) return;
    if (const RemoteIndexInvalidator invalidate = current_invalidator()) {
      std::string failure;
      try {
        invalidate(index, *profile_id);
      } catch (const AppError& error) {
        failure = error.message;
      } catch (const std::exception& error) {
        failure = internal_error(error).message;
      }
      if (!failure.empty()) {
        log::warn(kSftpLog, "não foi possível persistir a invalidação assíncrona do índice remoto",
                  {{"error", failure}});
      }
    }
    record_performance_span("save.index", sftp_elapsed_ms(start), 0, 1, 0);
  });
}

std::string content_sha256(std::string_view bytes) { return text::sha256_hex(bytes); }

std::optional<std::string> format_remote_mtime(std::optional<std::uint32_t> mtime) {
  if (!mtime || *mtime == 0) return std::nullopt;
  return text::rfc3339_seconds(*mtime);
}

std::optional<std::string> format_listing_mtime(std::optional<std::uint32_t> mtime) {
  if (!mtime) return std::nullopt;
  return text::rfc3339_seconds(*mtime);
}

bool is_folder_attributes(const SftpAttributes& attributes) {
  return attributes.permissions && (*attributes.permissions & 040000) != 0;
}

std::string child_path(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

std::uint64_t sftp_elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  if (now < start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

void refuse_unsendable_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) throw validation_error("O caminho remoto é inválido.");
}

}  // namespace qv
