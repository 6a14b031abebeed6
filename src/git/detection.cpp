#include "git/detection.h"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "errors/error_mapping.h"
#include "git/local_refs.h"
#include "git/local_runner.h"
#include "local/local_paths.h"
#include "platform/paths.h"
#include "ssh/session_registry.h"
#include "ssh/sftp_client.h"
#include "text/unicode.h"
#include "runtime/deadline.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoRepository = "Esta pasta não contém um repositório Git.";

struct DetectionLines {
  std::string top_level;
  std::string git_dir;
  std::string common_dir;
};

DetectionLines read_detection_lines(std::string_view stdout_bytes) {
  const std::string text = git_output_text(stdout_bytes);
  std::vector<std::string> lines;
  for (const std::string_view line : split_git_lines(text)) {
    if (lines.size() == 3) break;
    lines.emplace_back(text::trim_white_space(line));
  }
  lines.resize(3);
  return {lines[0], lines[1], lines[2]};
}

fs::path canonical_local(const std::string& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(fs::path(path), error);
  if (error) throw internal_error(std::system_error(error, "canonicalização de " + path));
  return canonical;
}

std::string canonical_remote(SftpClient& sftp, const std::string& path, const CancellationToken& cancel) {
  std::string resolved;
  try {
    resolved = sftp.realpath(path, SftpCall{deadline_after(kGitDetectSftpWait.get()), &cancel});
  } catch (const SftpError& failure) {
    if (failure.kind == SftpError::Kind::Canceled) throw git_canceled_error();
    throw app_error_from_sftp(failure.what());
  }
  return validate_remote_git_root(resolved);
}

const Place::Ssh* ssh_target(const Place& target) { return std::get_if<Place::Ssh>(&target.value); }

}  // namespace

std::vector<std::string> git_detection_args() {
  return {"rev-parse", "--show-toplevel", "--path-format=absolute", "--absolute-git-dir", "--git-common-dir"};
}

SshGitSession ssh_git_session(const GitContext& git, const Place::Ssh& target) {
  if (target.via == Place::Via::Session) return SshGitSession{WindowProfileKey{target.window, {}}, target.connection};
  return SshGitSession{target.profile_key(), git.ssh_session};
}

// ---- cache ------------------------------------------------------------------

namespace {

// A root is cached under the window's profile and the folder asked about,
// whichever session found it: a hit is only taken on the session it names.
Place root_cache_key(const SshGitSession& session, const Place::Ssh& target) {
  return Place::ssh_profile(session.profile, target.path);
}

}  // namespace

std::optional<GitRootCache::Entry> GitRootCache::find(const Place& key) const {
  std::shared_lock lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void GitRootCache::store(const Place& key, Entry entry) {
  std::unique_lock lock(mutex_);
  if (entries_.size() >= kCapacity && !entries_.contains(key)) entries_.erase(entries_.begin());
  entries_.insert_or_assign(key, std::move(entry));
}

std::size_t GitRootCache::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

std::unique_ptr<SshGitExecutor> lookup_git_root_cache(const GitContext& git, std::string_view authorized_root,
                                                      const Place& target) {
  const Place::Ssh* ssh = ssh_target(target);
  if (!ssh) return nullptr;
  const SshGitSession session = ssh_git_session(git, *ssh);
  const std::optional<std::string> session_id = connected_git_session(*git.sessions, session);
  if (!session_id) return nullptr;
  const std::optional<GitRootCache::Entry> entry = git.root_cache->find(root_cache_key(session, *ssh));
  if (!entry || entry->session_id != *session_id || entry->authorized_root != authorized_root) return nullptr;
  return std::make_unique<SshGitExecutor>(session, entry->root, git.sessions, git.cancel);
}

void store_git_root_cache(const GitContext& git, std::string_view root, std::string_view authorized_root,
                          const Place& target) {
  const Place::Ssh* ssh = ssh_target(target);
  if (!ssh) return;
  const SshGitSession session = ssh_git_session(git, *ssh);
  const std::optional<std::string> session_id = connected_git_session(*git.sessions, session);
  if (!session_id) return;
  git.root_cache->store(root_cache_key(session, *ssh),
                        {*session_id, std::string(root), std::string(authorized_root)});
}

// ---- server paths -----------------------------------------------------------

std::string validate_remote_git_root(std::string_view path) {
  const AppError refused = validation_error("O servidor retornou uma raiz Git remota inválida.");
  if (path.empty() || path.front() != '/') throw refused;
  if (path.find_first_of(std::string_view("\0\n\r\\", 4)) != std::string_view::npos) throw refused;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) throw refused;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view part : parts) out.append("/").append(part);
  return out.empty() ? "/" : out;
}


// ---- detection ----------------------------------------------------------------

GitRepository create_git_executor(const GitContext& git, const Place& target) {
  if (const auto* local = std::get_if<Place::Local>(&target.value)) {
    return std::make_unique<LocalGitExecutor>(resolve_authorized_local_path(*git.roots, local->root, local->root),
                                              git.cancel);
  }
  const Place::Ssh& ssh = std::get<Place::Ssh>(target.value);
  if (text::trim_white_space(ssh.path).empty() || ssh.path.front() != '/' ||
      ssh.path.find('\0') != std::string::npos) {
    throw validation_error("Caminho remoto Git inválido.");
  }
  return std::make_unique<SshGitExecutor>(ssh_git_session(git, ssh), ssh.path, git.sessions, git.cancel);
}

GitRepository detect_repository_root(const GitContext& git, const GitExecutor& executor,
                                     std::string_view authorized_root, const Place& target) {
  return repository_from_detection(git, executor.run(git_detection_args(), kGitCommandWait), authorized_root, target);
}

GitRepository repository_from_detection(const GitContext& git, const CommandOutput& output,
                                        std::string_view authorized_root, const Place& target) {
  if (output.exit_code != 0) {
    if (sanitized_git_text(output).find("not a git repository") != std::string::npos) return nullptr;
    git_failure_message(output, "localizar a raiz do repositório");
  }
  const DetectionLines lines = read_detection_lines(output.stdout_bytes);
  if (lines.top_level.empty()) return nullptr;
  if (lines.git_dir.empty() || lines.common_dir.empty()) {
    throw validation_error("O Git retornou um caminho de metadados vazio.");
  }

  if (std::holds_alternative<Place::Local>(target.value)) {
    const fs::path authorized = canonical_local(std::string(authorized_root));
    const fs::path top_level = canonical_local(lines.top_level);
    if (!platform::local_path_is_inside(top_level, authorized)) {
      throw validation_error(
          "O repositório começa acima da pasta Local autorizada. Abra a raiz do repositório no workspace Local.");
    }
    for (const std::string& metadata : {lines.git_dir, lines.common_dir}) {
      if (!platform::local_path_is_inside(canonical_local(metadata), authorized)) {
        throw validation_error(
            "Os metadados do repositório ficam fora da pasta Local autorizada. Linked worktrees e submódulos "
            "externos não são suportados neste workspace.");
      }
    }
    return std::make_unique<LocalGitExecutor>(top_level, git.cancel);
  }

  const SshGitSession session = ssh_git_session(git, std::get<Place::Ssh>(target.value));
  const std::optional<std::string> session_id = connected_git_session(*git.sessions, session);
  if (!session_id) throw not_found_error("sessão SSH");
  const std::shared_ptr<SftpClient> sftp = session_sftp_client(*git.sessions, *session_id);
  const std::string authorized = canonical_remote(*sftp, std::string(authorized_root), git.cancel);
  const std::string top_level = canonical_remote(*sftp, lines.top_level, git.cancel);
  if (!remote_path_is_within(authorized, top_level)) {
    throw validation_error(
        "O repositório começa acima da pasta SSH autorizada. Abra a raiz do repositório no workspace SSH.");
  }
  for (const std::string& metadata : {lines.git_dir, lines.common_dir}) {
    if (!remote_path_is_within(authorized, canonical_remote(*sftp, metadata, git.cancel))) {
      throw validation_error(
          "Os metadados do repositório ficam fora da pasta SSH autorizada. Linked worktrees e submódulos externos "
          "não são suportados neste workspace.");
    }
  }
  return std::make_unique<SshGitExecutor>(session, top_level, git.sessions, git.cancel);
}

AppError git_no_repository_error() { return validation_error(kNoRepository); }

GitRepository detect_repository_root(const GitContext& git, const GitExecutor& executor,
                                     std::string_view authorized_root, const Place& target,
                                     const GitCallsAhead& ahead) {
  const auto* folder = dynamic_cast<const LocalGitExecutor*>(&executor);
  if (!ahead || !folder || !own_git_folder(folder->root_path())) {
    return detect_repository_root(git, executor, authorized_root, target);
  }
  // The calls for the repository stay in the folder; the detection itself
  // looks wherever git would. It starts last: it is the quickest.
  std::vector<LocalGitRunAhead> runs;
  for (std::vector<std::string>& args : ahead(folder->root_path())) runs.push_back({std::move(args), true});
  runs.push_back({git_detection_args(), false});
  std::unique_ptr<LocalGitExecutor> started = folder->with_runs_ahead(runs);
  GitRepository repository = detect_repository_root(git, *started, authorized_root, target);
  if (repository && static_cast<const LocalGitExecutor&>(*repository).root_path() == started->root_path()) {
    return started;
  }
  return repository;
}

GitRepository locate_git_repository(const GitContext& git, const Place& target, const GitCallsAhead& ahead) {
  if (ahead && std::holds_alternative<Place::Local>(target.value)) {
    const GitRepository executor = create_git_executor(git, target);
    GitRepository repository = detect_repository_root(git, *executor, executor->root(), target, ahead);
    if (!repository) throw git_no_repository_error();
    return repository;
  }
  if (const Place::Ssh* ssh = ssh_target(target)) {
    const SshGitSession session = ssh_git_session(git, *ssh);
    if (const auto session_id = connected_git_session(*git.sessions, session)) {
      const auto entry = git.root_cache->find(root_cache_key(session, *ssh));
      if (entry && entry->session_id == *session_id && entry->root == ssh->path) {
        return std::make_unique<SshGitExecutor>(session, entry->root, git.sessions, git.cancel);
      }
    }
  }
  const GitRepository executor = create_git_executor(git, target);
  GitRepository repository = detect_repository_root(git, *executor, executor->root(), target);
  if (!repository) throw git_no_repository_error();
  return repository;
}

GitRepository open_change_repository(const GitContext& git, std::string_view authorized_root,
                                     const Place& target) {
  if (!ssh_target(target)) {
    const GitRepository executor = create_git_executor(git, target);
    return detect_repository_root(git, *executor, executor->root(), target);
  }
  if (GitRepository cached = lookup_git_root_cache(git, authorized_root, target)) return cached;
  const GitRepository executor = create_git_executor(git, target);
  GitRepository repository = detect_repository_root(git, *executor, authorized_root, target);
  if (repository) store_git_root_cache(git, repository->root(), authorized_root, target);
  return repository;
}

Place open_git_repository(const GitContext& git, std::string_view authorized_root, const Place& target) {
  const Place::Ssh* ssh = ssh_target(target);
  if (!ssh) return target;
  if (const auto cached = lookup_git_root_cache(git, authorized_root, target)) {
    return target.with_folder(cached->root());
  }
  const GitRepository executor = create_git_executor(git, target);
  const GitRepository repository = detect_repository_root(git, *executor, authorized_root, target);
  if (!repository) return target;
  const std::string root = repository->root();
  store_git_root_cache(git, root, authorized_root, target);
  return target.with_folder(root);
}

}  // namespace qv
