#include "git/head.h"

#include <chrono>

#include "git/status.h"
#include "json/declared_forms.h"
#include "runtime/deadline.h"

namespace qv {

GitHeadSnapshot read_git_head(const GitContext& git, const Place& target, std::string_view workspace_folder) {
  const auto started = std::chrono::steady_clock::now();
  GitRepository repository = lookup_git_root_cache(git, workspace_folder, target);
  if (!repository) {
    const GitRepository folder = create_git_executor(git, target);
    repository = detect_repository_root(git, *folder, workspace_folder, target);
    if (repository) store_git_root_cache(git, repository->root(), workspace_folder, target);
  }
  GitHeadSnapshot snapshot;
  snapshot.generation = git.generations->next();
  snapshot.generated_at_ms = git_wall_clock_ms();
  if (repository) {
    const CommandOutput output = repository->run({"-c", "color.ui=false", "status", "--porcelain=v2", "--branch",
                                                  "-z", "--untracked-files=no", "--ignore-submodules=all"},
                                                 kGitCommandWait);
    git_failure_message(output, "consultar a referência HEAD");
    GitStatusSnapshot parsed = parse_porcelain_v2_status(*repository, output.stdout_bytes);
    snapshot.repository = true;
    snapshot.root = repository->root();
    snapshot.branch = std::move(parsed.branch);
    snapshot.head = std::move(parsed.head);
  }
  snapshot.duration_ms = elapsed_ms(started);
  return snapshot;
}

GitDetection detect_git_repository(const GitContext& git, const Place& target, std::string_view workspace_folder) {
  const GitRepository folder = create_git_executor(git, target);
  const GitRepository repository = detect_repository_root(git, *folder, workspace_folder, target);
  GitDetection detection;
  if (!repository) return detection;
  const CommandOutput output = repository->run(
      {"-c", "color.ui=false", "status", "--porcelain=v2", "--branch", "-z", "--untracked-files=all"},
      kGitCommandWait);
  git_failure_message(output, "detectar o repositório");
  GitStatusSnapshot parsed = parse_porcelain_v2_status(*repository, output.stdout_bytes);
  detection.repository = true;
  detection.root = repository->root();
  detection.branch = std::move(parsed.branch);
  detection.changes = parsed.files.size();
  return detection;
}

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::GitHeadSnapshot> {
  using Form = Record<qv::GitHeadSnapshot, JsonForm>;
  static constexpr std::string_view name = "GitHeadSnapshot";
  static constexpr auto fields = std::tuple{qv::json::Field{"generation", &qv::GitHeadSnapshot::generation},
                                            qv::json::Field{"generatedAtMs", &qv::GitHeadSnapshot::generated_at_ms},
                                            qv::json::Field{"repository", &qv::GitHeadSnapshot::repository},
                                            qv::json::Field{"root", &qv::GitHeadSnapshot::root},
                                            qv::json::Field{"branch", &qv::GitHeadSnapshot::branch},
                                            qv::json::Field{"head", &qv::GitHeadSnapshot::head},
                                            qv::json::Field{"durationMs", &qv::GitHeadSnapshot::duration_ms}};
};

template <>
struct JsonForm<qv::GitDetection> {
  using Form = Record<qv::GitDetection, JsonForm>;
  static constexpr std::string_view name = "GitDetection";
  static constexpr auto fields = std::tuple{
      qv::json::Field{"repository", &qv::GitDetection::repository}, qv::json::Field{"root", &qv::GitDetection::root},
      qv::json::Field{"branch", &qv::GitDetection::branch}, qv::json::Field{"changes", &qv::GitDetection::changes}};
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::GitHeadSnapshot)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::GitDetection)

}  // namespace qv::json
