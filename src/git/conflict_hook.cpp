#include "git/conflict_hook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "errors/error_mapping.h"
#include "json/declared_forms.h"
#include "local/fs_util.h"
#include "local/local_paths.h"
#include "platform/paths.h"
#include "runtime/fd_io.h"
#include "runtime/unique_fd.h"
#include "runtime/working_file.h"
#include "storage/json_store.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOutsideRepository =
    "O caminho configurado para hooks Git está fora do repositório autorizado. Remova ou ajuste core.hooksPath antes "
    "de instalar o hook gerenciado.";

[[noreturn]] void fail_io(int error_number) { throw app_error_from_io(io_error_from_errno(error_number)); }

fs::path canonical_or_internal(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (error) throw internal_error(std::system_error(error, "canonicalização do caminho do hook"));
  return resolved;
}

void create_parent_folders(const fs::path& hook) {
  std::error_code error;
  fs::create_directories(hook.parent_path(), error);
  if (error) throw app_error_from_io(error);
}

// A new file beside the hook, never an existing one (a name taken already
// is replaced by a fresh random one), that takes the hook's name once whole.
void write_new_hook(const fs::path& hook) {
  create_parent_folders(hook);
  WorkingFile file;
  for (;;) {
    const fs::path temp = hook.parent_path() / ("." + hook.filename().string() + "." + local_detail::random_alnum(6));
    const int error = file.create(temp.string());
    if (error == 0) break;
    if (error != EEXIST) fail_io(error);
  }
  // 0755 less the umask: git on Linux skips a hook that is not executable.
  file.set_final_mode(0755 & ~process_umask());
  if (const int error = write_all_fd(file.fd(), managed_pre_commit_hook_text()); error != 0) fail_io(error);
  if (const int error = file.place(hook.string(), WorkingFile::Flush::ToDisk); error != 0) fail_io(error);
  sync_parent_folder(hook);
}

}  // namespace

std::string managed_pre_commit_hook_text() {
  std::string text = "#!/bin/sh\n";
  text.append(kManagedHookBegin).push_back('\n');
  text.append(
      "if test -n \"$(git ls-files -u)\"; then\n"
      "  echo 'Quorvalent: commit bloqueado; há arquivos não mesclados.' >&2\n"
      "  exit 1\n"
      "fi\n"
      "if git diff --cached --check | grep -E 'leftover conflict marker' >/dev/null 2>&1; then\n"
      "  echo 'Quorvalent: commit bloqueado; há marcadores de conflito preparados.' >&2\n"
      "  exit 1\n"
      "fi\n");
  text.append(kManagedHookEnd).push_back('\n');
  return text;
}

void check_hooks_path_inside_repository(const fs::path& root, const fs::path& hook) {
  const fs::path canonical_root = canonical_or_internal(root);
  fs::path existing = hook;
  std::error_code error;
  while (!fs::exists(existing, error)) {
    if (!existing.has_relative_path() || existing.parent_path() == existing) {
      throw validation_error("O caminho configurado para hooks Git está fora do repositório autorizado.");
    }
    existing = existing.parent_path();
  }
  if (!platform::local_path_is_inside(canonical_or_internal(existing), canonical_root)) throw validation_error(kOutsideRepository);
  if (existing == hook) {
    if (!platform::local_path_is_inside(canonical_or_internal(hook), canonical_root)) {
      throw validation_error("O hook Git configurado resolve para fora do repositório autorizado.");
    }
  }
}

void write_managed_pre_commit_hook(const fs::path& hook) {
  struct stat info;
  if (::lstat(hook.c_str(), &info) != 0) {
    if (errno != ENOENT) fail_io(errno);
    write_new_hook(hook);
    return;
  }
  if (!S_ISREG(info.st_mode)) throw validation_error("O pre-commit hook configurado não é um arquivo regular seguro.");
  std::string bytes;
  {
    UniqueFd fd(::open(hook.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) fail_io(errno);
    if (const int failure = read_whole_fd(fd.get(), bytes)) fail_io(failure);
  }
  if (!text::is_valid_utf8(bytes)) {
    throw validation_error(
        "O pre-commit hook existente não é texto UTF-8. O Quorvalent preservou seus bytes sem alteração.");
  }
  if (bytes.find(kManagedHookBegin) != std::string::npos) return;
  if (!text::trim_white_space(bytes).empty()) {
    throw validation_error(
        "Já existe um pre-commit hook. O Quorvalent não o substituiu; faça o encadeamento manual para preservar o "
        "comportamento existente.");
  }
  write_new_hook(hook);
}

GitHookInstallResult install_git_conflict_hook(const GitContext& git, const Place& repository_target) {
  if (std::holds_alternative<Place::Ssh>(repository_target.value)) {
    throw validation_error(
        "A instalação gerenciada do hook está disponível somente em repositórios locais. Em SSH, revise o hook com o "
        "administrador do servidor.");
  }
  const GitRepository repository = locate_git_repository(git, repository_target);
  const CommandOutput output = repository->run({"rev-parse", "--git-path", "hooks/pre-commit"}, kGitCommandWait);
  git_failure_message(output, "localizar o hook pre-commit");
  const std::string printed(text::trim_white_space(git_output_text(output.stdout_bytes)));
  const fs::path root(repository->root());
  const fs::path hook = fs::path(printed).is_absolute() ? fs::path(printed) : root / printed;

  check_hooks_path_inside_repository(root, hook);
  create_parent_folders(hook);
  check_hooks_path_inside_repository(root, hook);
  write_managed_pre_commit_hook(hook);
  return GitHookInstallResult{true, display_local_path(hook), "Hook local instalado sem alterar hooks existentes."};
}

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::GitHookInstallResult> {
  using Form = Record<qv::GitHookInstallResult, JsonForm>;
  static constexpr std::string_view name = "GitHookInstallResult";
  static constexpr auto fields = std::tuple{qv::json::Field{"installed", &qv::GitHookInstallResult::installed},
                                            qv::json::Field{"path", &qv::GitHookInstallResult::path},
                                            qv::json::Field{"message", &qv::GitHookInstallResult::message}};
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::GitHookInstallResult)

}  // namespace qv::json
