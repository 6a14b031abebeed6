#include "git/conflict_state.h"

#include <chrono>

#include "git/conflict_markers.h"
#include "git/parallel.h"
#include "json/declared_forms.h"
#include "runtime/deadline.h"

namespace qv {

GitConflictState load_git_conflict_state(const GitContext& git, const Place& repository_target) {
  const std::vector<std::string> listing_args = unmerged_listing_args();
  // The listing starts with the lookup: the block count waits for it. The
  // operation's probes are not needed before the block count ends, and start
  // beside it instead: started ahead they would slow the lookup and the
  // listing down, which everything else waits for.
  const GitRepository repository = locate_git_repository(
      git, repository_target,
      [&](const std::filesystem::path&) { return std::vector<std::vector<std::string>>{listing_args}; });
  const auto started = std::chrono::steady_clock::now();
  const CommandOutput listing = repository->run(listing_args, kGitCommandWait);
  git_failure_message(listing, "listar os conflitos");
  GitConflictState state;
  state.conflicts = parse_ls_files_unmerged(listing.stdout_bytes);

  std::vector<std::string> paths;
  paths.reserve(state.conflicts.size());
  for (const GitConflictFile& file : state.conflicts) paths.push_back(file.relative_path);
  std::map<std::string, std::uint64_t> blocks;
  const bool has_conflicts = !paths.empty();
  run_parallel_git_calls(*repository,
                         {[&](const GitExecutor& runner) { blocks = count_conflict_blocks(runner, paths); },
                          [&](const GitExecutor& runner) {
                            state.operation = describe_git_operation(runner, has_conflicts);
                          }});
  for (GitConflictFile& file : state.conflicts) {
    const auto found = blocks.find(file.relative_path);
    file.pending_blocks = found == blocks.end() ? 0 : found->second;
  }
  state.elapsed_ms = whole_ms(std::chrono::steady_clock::now() - started);
  git.performance->record("git.merge.state", state.elapsed_ms, state.conflicts.size(), 3, has_conflicts ? 1 : 0);
  state.repository_root = repository->root();
  return state;
}

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::GitConflictState> {
  using Form = Record<qv::GitConflictState, JsonForm>;
  using T = qv::GitConflictState;
  static constexpr std::string_view name = "GitConflictState";
  static constexpr auto fields =
      std::tuple{qv::json::Field{"repositoryRoot", &T::repository_root}, qv::json::Field{"operation", &T::operation},
                 qv::json::Field{"conflicts", &T::conflicts}, qv::json::Field{"elapsedMs", &T::elapsed_ms}};
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::GitConflictState)

}  // namespace qv::json
