#include "git/diff.h"

#include <chrono>

#include "git/local_runner.h"
#include "git/target.h"
#include "json/declared_forms.h"
#include "runtime/deadline.h"

namespace qv {

GitDiff load_git_diff(const GitContext& git, const Place& target, std::string_view workspace_folder,
                      const std::string& relative_path, bool staged, bool untracked) {
  const Place repository_target = open_git_repository(git, workspace_folder, target);
  const auto started = std::chrono::steady_clock::now();
  const bool over_ssh = std::holds_alternative<Place::Ssh>(repository_target.value);
  validate_git_relative_path(relative_path);

  const bool untracked_view = untracked && !staged;
  std::vector<std::string> args{"-c", "color.ui=false", "diff", "--no-ext-diff", "--no-textconv", "--find-renames"};
  if (staged) {
    args.insert(args.end(), {"--cached", "--", relative_path});
  } else if (untracked) {
    args.insert(args.end(), {"--no-index", "--", "/dev/null", relative_path});
  } else {
    args.insert(args.end(), {"--", relative_path});
  }
  // Outside the index git follows every link on the way to the file: a
  // linked folder would show a file from anywhere on the machine.
  const std::size_t slash = untracked_view ? relative_path.rfind('/') : std::string::npos;
  const auto folder_is_inside = [&](const GitExecutor& repository) {
    return slash == std::string::npos || repository.folder_is_inside(std::string_view(relative_path).substr(0, slash));
  };
  const GitRepository repository =
      locate_git_repository(git, repository_target, [&](const std::filesystem::path& folder) {
        // The diff starts early only for a file git may read there.
        if (!folder_is_inside(LocalGitExecutor(folder))) return std::vector<std::vector<std::string>>{};
        return std::vector<std::vector<std::string>>{args};
      });
  if (!folder_is_inside(*repository)) throw validation_error("Caminho Git inválido.");

  CommandOutput output = repository->run(args, kGitCommandWait);
  // In --no-index mode git exits with 1 whenever the two sides differ.
  if (!(untracked_view && output.exit_code == 1)) git_failure_message(output, "gerar o diff");

  GitDiff diff;
  diff.relative_path = relative_path;
  diff.staged = staged;
  diff.patch = take_git_output_text(std::move(output.stdout_bytes));
  diff.binary = diff.patch.find("Binary files ") != std::string::npos ||
                diff.patch.find("GIT binary patch") != std::string::npos;
  diff.truncated = output.truncated;
  if (over_ssh) {
    git.performance->record("ssh.git.diff", elapsed_ms(started),
                            diff.patch.size(), 1, 2);
  }
  return diff;
}

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::GitDiff> {
  using Form = Record<qv::GitDiff, JsonForm>;
  static constexpr std::string_view name = "GitDiff";
  static constexpr auto fields = std::tuple{
      qv::json::Field{"relativePath", &qv::GitDiff::relative_path}, qv::json::Field{"staged", &qv::GitDiff::staged},
      qv::json::Field{"patch", &qv::GitDiff::patch}, qv::json::Field{"binary", &qv::GitDiff::binary},
      qv::json::Field{"truncated", &qv::GitDiff::truncated}};
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::GitDiff)

}  // namespace qv::json
