#include "git/commit.h"

#include <chrono>

#include "errors/error_mapping.h"
#include "git/commit_preflight.h"
#include "git/conflict_entries.h"
#include "git/parallel.h"
#include "git/staged_markers.h"
#include "runtime/deadline.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxMessageChars = 500;

std::uint64_t ms_since(Clock::time_point start) { return whole_ms(Clock::now() - start); }

}  // namespace

std::string validate_git_commit_message(std::string_view message) {
  const std::string_view trimmed = text::trim_white_space(message);
  const std::size_t chars = text::scalar_count(trimmed);
  if (chars == 0 || chars > kMaxMessageChars || trimmed.find('\0') != std::string_view::npos) {
    throw validation_error("A mensagem do commit deve ter entre 1 e 500 caracteres.");
  }
  return std::string(trimmed);
}

GitOperationResult create_git_commit(const GitContext& git, ConflictExceptionStore& exceptions,
                                     const Place& repository_target, std::string_view message) {
  const Clock::time_point ui_started = Clock::now();
  const std::string trimmed = validate_git_commit_message(message);

  Clock::time_point started = Clock::now();
  const GitRepository repository = locate_git_repository(git, repository_target);
  git.performance->record("git.commit.repo_validation", ms_since(started), 0, 1, 0);

  started = Clock::now();
  std::vector<std::string> unmerged;
  std::vector<GitMarkerFinding> markers;
  run_parallel_git_calls(*repository,
                         {[&](const GitExecutor& runner) { unmerged = list_unmerged_files(runner); },
                          [&](const GitExecutor& runner) { markers = scan_staged_conflict_markers(runner); }});
  GitOperationState operation = conflict_stage_labels(!unmerged.empty());
  const GitCommitPreflight preflight =
      apply_conflict_exceptions(exceptions, repository->root(),
                                build_preflight_summary(std::move(unmerged), std::move(markers), std::move(operation)));
  git.performance->record("git.commit.preflight", ms_since(started), 0, 2, 1);
  if (!preflight.allowed) {
    throw app_error_with_suggestion(
        validation_error(preflight.summary),
        "Abra Conflitos no controle de código-fonte, resolva os arquivos e execute a verificação novamente.");
  }
  // No hook is looked for: git runs the repository's own hooks itself.
  git.performance->record("git.commit.hook_detection", 0, 0, 0, 0);

  started = Clock::now();
  const auto record_commit_spans = [&] {
    git.performance->record("git.commit.command", ms_since(started), 0, 1, 1);
    git.performance->record("git.commit.ui_ack", ms_since(ui_started), 0, 1, 2);
  };
  try {
    std::string result = run_git_invocation(
        *repository, {git_args_vec({"commit", "--no-gpg-sign", "-m", trimmed}), "criar o commit", kGitCommandWait});
    record_commit_spans();
    return GitOperationResult{std::move(result)};
  } catch (...) {
    record_commit_spans();
    throw;
  }
}

}  // namespace qv
