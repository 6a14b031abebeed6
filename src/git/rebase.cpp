#include "git/rebase.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "git/local_refs.h"
#include "git/local_runner.h"
#include "git/revalidation.h"
#include "git/revisions.h"
#include "git/status.h"
#include "text/shell_quote.h"
#include "text/unicode.h"
#include "text/uuid.h"

namespace qv {
namespace {

constexpr std::size_t kMaxPlanCommits = 100;
constexpr std::size_t kMaxRewordBytes = 500;

std::string recovery_branch_name() {
  std::string uuid = text::new_uuid_v4();
  std::erase(uuid, '-');
  return std::string(kRebaseRecoveryPrefix) + uuid;
}

std::string_view action_word(GitRebaseAction action) {
  switch (action) {
    case GitRebaseAction::Pick:
    case GitRebaseAction::Reword: return "pick";
    case GitRebaseAction::Squash: return "squash";
    case GitRebaseAction::Fixup: return "fixup";
    case GitRebaseAction::Drop: return "drop";
  }
  return "pick";
}

std::vector<std::string> merge_base_args(std::string_view base, std::string_view head) {
  return git_args_vec({"merge-base", base, head});
}

// One commit more than a plan may hold, so a longer range shows without
// being listed whole.
std::vector<std::string> plan_log_args(std::string_view base, std::string_view head) {
  return git_args_vec(
      {"log", "--reverse", "--topo-order", "-101", "--format=%H%x00%P%x00%s", fmt::format("{}..{}", base, head), "--"});
}

// Every git call of a plan, for a repository that is its own folder's:
// those that need a commit id take the one the repository's files suggest,
// and serve only when git resolves the same.
std::vector<std::vector<std::string>> plan_calls_ahead(const std::filesystem::path& folder, const std::string& base) {
  std::vector<std::vector<std::string>> calls;
  if (!is_git_revision_text(base)) return calls;
  calls.push_back(git_revision_id_args(base));
  calls.push_back(git_revision_id_args("HEAD"));
  const std::optional<std::string> base_hash = guess_local_commit(folder / ".git", base);
  const std::optional<std::string> head_hash = guess_local_commit(folder / ".git", "HEAD");
  if (base_hash) calls.push_back(git_revision_details_args(*base_hash));
  if (head_hash) calls.push_back(git_revision_details_args(*head_hash));
  if (base_hash && head_hash) {
    calls.push_back(merge_base_args(*base_hash, *head_hash));
    calls.push_back(plan_log_args(*base_hash, *head_hash));
  }
  return calls;
}

// One line of the plan's listing (`--format=%H%x00%P%x00%s`); none when it
// lacks a field.
struct PlanLine {
  std::string_view hash;
  std::string_view parents;
  std::string_view subject;
};
std::optional<PlanLine> read_plan_line(std::string_view line) {
  const std::size_t first = line.find('\0');
  const std::size_t second = first == std::string_view::npos ? first : line.find('\0', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return PlanLine{line.substr(0, first), line.substr(first + 1, second - first - 1), line.substr(second + 1)};
}

// The commits of a finished listing, in its order, or the plan's refusal.
std::vector<GitRebaseStep> read_plan_commits(const CommandOutput& log) {
  std::vector<GitRebaseStep> commits;
  const std::string text = git_output_text(log.stdout_bytes);
  for (const std::string_view text_line : split_git_lines(text)) {
    const std::optional<PlanLine> line = read_plan_line(text_line);
    if (!line) throw validation_error("Resposta Git inválida para o plano de rebase.");
    if (split_owned_git_fields(line->parents).size() >= 2) {
      throw validation_error(
          "O plano visual exige uma sequência sem commits de merge. Escolha uma base posterior ao merge ou use a "
          "integração de branches.");
    }
    commits.push_back(GitRebaseStep{validate_git_commit_id(line->hash), sanitize_git_text(line->subject),
                                    GitRebaseAction::Pick, std::nullopt});
  }
  if (log.truncated || commits.size() > kMaxPlanCommits) {
    throw validation_error("O plano visual permite até 100 commits. Escolha uma base mais recente.");
  }
  if (commits.empty()) {
    throw validation_error("Não há commits exclusivos da branch atual para reorganizar sobre essa base.");
  }
  return commits;
}

// For a listing that is one line of commits, each with one parent and the
// child of the one before it: the parent of the oldest and the number of
// commits. None for any other listing.
struct ListingChain {
  std::string_view parent;
  std::size_t commits = 0;
};
std::optional<ListingChain> listing_chain(const CommandOutput& log) {
  if (log.exit_code != 0 || log.truncated || log.stdout_bytes.empty() || log.stdout_bytes.back() != '\n') {
    return std::nullopt;
  }
  const std::string_view text = log.stdout_bytes;
  ListingChain chain;
  std::string_view previous;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    const std::optional<PlanLine> line = read_plan_line(text.substr(start, end - start));
    start = end + 1;
    if (!line) return std::nullopt;
    const std::string_view parent = line->parents;
    if (parent.empty() || parent.find(' ') != std::string_view::npos) return std::nullopt;
    if (chain.commits == 0) {
      chain.parent = parent;
    } else if (parent != previous) {
      return std::nullopt;
    }
    previous = line->hash;
    if (previous.empty()) return std::nullopt;
    ++chain.commits;
  }
  return chain;
}

// Whether a listing from the base to HEAD proves that they share history, so
// that `merge-base` would succeed: a chain whose oldest commit is a child of
// the base, or a whole range (at most 100 commits) that is a chain. The
// oldest commit's parent then lies outside the range, so the base reaches it.
bool listing_shows_common_ancestor(const CommandOutput& log, std::string_view base_hash) {
  const std::optional<ListingChain> chain = listing_chain(log);
  return chain && (chain->commits <= kMaxPlanCommits || chain->parent == base_hash);
}

// One line of a listing in `--format=%H%x00...`: its text after the hash and
// the NUL, when it is the line of `hash`.
std::optional<std::string_view> line_of_commit(std::string_view line, std::string_view hash) {
  if (line.size() <= hash.size() || !line.starts_with(hash) || line[hash.size()] != '\0') return std::nullopt;
  return line.substr(hash.size() + 1);
}

bool is_lower_hex_id(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The details of the base and of HEAD in one call, each commit's line led by
// its id, where resolving them asks for each commit alone.
std::vector<std::string> plan_details_args(const std::string& base_hash, const std::string& head_hash) {
  std::vector<std::string> args{"show", "-s", "--format=%H%x00%P%x00%s", base_hash};
  if (head_hash != base_hash) args.push_back(head_hash);
  args.emplace_back("--");
  return args;
}

// The base's part of a details answer, as the details call of the base alone
// prints it; none unless the answer is exactly one line per commit, in
// order.
std::optional<std::string> base_details_of(const CommandOutput& shown, std::string_view base_hash,
                                           std::string_view head_hash) {
  if (shown.exit_code != 0 || shown.truncated) return std::nullopt;
  const std::string_view text = shown.stdout_bytes;
  const std::size_t base_end = text.find('\n');
  if (base_end == std::string_view::npos) return std::nullopt;
  const std::optional<std::string_view> base_details = line_of_commit(text.substr(0, base_end), base_hash);
  if (!base_details) return std::nullopt;
  const std::string_view rest = text.substr(base_end + 1);
  if (head_hash == base_hash ? !rest.empty()
                             : rest.empty() || rest.find('\n') != rest.size() - 1 ||
                                   !line_of_commit(rest.substr(0, rest.size() - 1), head_hash)) {
    return std::nullopt;
  }
  return std::string(*base_details) + "\n";
}

// The plan of a local folder that is its own repository's root, in three git
// runs instead of the seven of the lookup and the plan one after another:
// the lookup together with the base's id (`rev-parse` takes both), then the
// details of the base and of the commit the repository's files name for
// HEAD, and the listing from the base up to HEAD, all three at once: by the
// commit the files name for the base, or else by the base's text. What git's
// id for the base does not bear out runs again by that id. Used only when git
// confirms every guess and
// each answer is the one the separate calls give; none otherwise (a guess git
// does not confirm, a call that failed, an empty range, an unusual folder),
// and the caller plans the usual way, which answers every refusal.
// `merge-base` runs only when the listing leaves the shared history in doubt.
std::optional<GitRebasePreview> plan_in_own_folder(const GitContext& git, const Place& target,
                                                   const std::string& base) {
  if (!std::holds_alternative<Place::Local>(target.value) || !is_git_revision_text(base)) return std::nullopt;
  const GitRepository executor = create_git_executor(git, target);
  const auto& folder = static_cast<const LocalGitExecutor&>(*executor);
  const std::optional<std::filesystem::path> git_dir = own_git_folder(folder.root_path());
  if (!git_dir || !folder.runs_can_be_fenced()) return std::nullopt;
  const std::optional<std::string> head_hash = guess_local_commit(*git_dir, "HEAD");
  if (!head_hash) return std::nullopt;
  const std::optional<std::string> base_guess = guess_local_commit(*git_dir, base);

  std::vector<std::string> lookup = git_detection_args();
  lookup.insert(lookup.end(), {"--verify", "--end-of-options", base + "^{commit}"});
  // Without a guess the base is named by its text; what these answer counts
  // only where git's id for the text shows it serves (below).
  const std::string base_commit = base + "^{commit}";
  const std::vector<std::string> details_by_text{"show", "-s", "--format=%H%x00%P%x00%s", "--end-of-options",
                                                 base_commit, *head_hash, "--"};
  const std::vector<std::string> listing_by_text = plan_log_args(base_commit, "HEAD");
  std::vector<LocalGitRunAhead> first{{lookup, true}};
  if (base_guess) {
    first.push_back({plan_details_args(*base_guess, *head_hash), true});
    first.push_back({plan_log_args(*base_guess, "HEAD"), true});
  } else {
    first.push_back({details_by_text, true});
    first.push_back({listing_by_text, true});
  }
  std::unique_ptr<LocalGitExecutor> started = folder.with_runs_ahead(first);

  // The lookup's three lines, then the base's id on a line of its own.
  const CommandOutput located = started->run(lookup, kGitCommandWait);
  const std::string_view located_text = located.stdout_bytes;
  if (located.exit_code != 0 || located.truncated || located_text.size() < 2 || located_text.back() != '\n') {
    return std::nullopt;
  }
  const std::size_t id_start = located_text.rfind('\n', located_text.size() - 2) + 1;
  const std::string base_hash(located_text.substr(id_start, located_text.size() - 1 - id_start));
  if (id_start == 0 || !is_lower_hex_id(base_hash)) return std::nullopt;
  const GitRepository repository = repository_from_detection(git, located, executor->root(), target);
  if (!repository || static_cast<const LocalGitExecutor&>(*repository).root_path() != started->root_path()) {
    return std::nullopt;
  }

  const std::vector<std::string> details = plan_details_args(base_hash, *head_hash);
  const std::vector<std::string> listing = plan_log_args(base_hash, "HEAD");
  std::optional<std::string> base_details;
  std::optional<CommandOutput> log;
  if (base_guess == base_hash) {
    base_details = base_details_of(started->run(details, kGitCommandWait), base_hash, *head_hash);
    if (!base_details) return std::nullopt;
    log = started->run(listing, kGitCommandWait);
  } else if (!base_guess) {
    // Each line of the details leads with the commit's id. A listing that
    // climbs from a child of the base to HEAD one parent at a time is the
    // whole range from the base, whatever git took the text for: every other
    // commit HEAD reaches the base reaches too.
    base_details = base_details_of(started->run(details_by_text, kGitCommandWait), base_hash, *head_hash);
    log = started->run(listing_by_text, kGitCommandWait);
    const std::optional<ListingChain> chain = listing_chain(*log);
    if (!chain || chain->parent != base_hash) log.reset();
  }
  // What the guesses did not answer runs now, by the base's id.
  std::vector<LocalGitRunAhead> second;
  if (!base_details) second.push_back({details, true});
  if (!log) second.push_back({listing, true});
  if (!second.empty()) {
    started = started->with_runs_ahead(second);
    if (!base_details) base_details = base_details_of(started->run(details, kGitCommandWait), base_hash, *head_hash);
    if (!base_details) return std::nullopt;
    if (!log) log = started->run(listing, kGitCommandWait);
  }

  // HEAD is the newest commit of a non-empty range: the listing's last line.
  if (log->exit_code != 0 || log->truncated || log->stdout_bytes.empty() || log->stdout_bytes.back() != '\n') {
    return std::nullopt;
  }
  const std::string_view log_text = std::string_view(log->stdout_bytes).substr(0, log->stdout_bytes.size() - 1);
  if (!line_of_commit(log_text.substr(log_text.rfind('\n') + 1), *head_hash)) return std::nullopt;

  GitRebasePreview plan;
  plan.base = git_revision_from_details(base, base_hash, *base_details);
  plan.head = *head_hash;
  if (!listing_shows_common_ancestor(*log, plan.base.hash)) {
    git_failure_message(started->run(merge_base_args(plan.base.hash, plan.head), kGitCommandWait),
                        "encontrar uma base comum para o rebase");
  }
  plan.commits = read_plan_commits(*log);
  return plan;
}

}  // namespace

GitRebasePreview plan_git_rebase(const GitExecutor& repository, const std::string& base) {
  GitRebasePreview plan;
  plan.base = resolve_git_revision(repository, base);
  plan.head = resolve_git_revision(repository, "HEAD").hash;
  git_failure_message(repository.run(merge_base_args(plan.base.hash, plan.head), kGitCommandWait),
                      "encontrar uma base comum para o rebase");
  const CommandOutput log = repository.run(plan_log_args(plan.base.hash, plan.head), kGitCommandWait);
  git_failure_message(log, "carregar os commits do rebase");
  plan.commits = read_plan_commits(log);
  return plan;
}

GitRebasePreview preview_git_rebase(const GitContext& git, const Place& target, std::string_view workspace_folder,
                                    const std::string& base) {
  if (std::optional<GitRebasePreview> plan = plan_in_own_folder(git, target, base)) return std::move(*plan);
  const GitRepository repository =
      locate_git_repository(git, open_git_repository(git, workspace_folder, target),
                            [&base](const std::filesystem::path& folder) { return plan_calls_ahead(folder, base); });
  return plan_git_rebase(*repository, base);
}

std::vector<std::string> collect_rebase_step_hashes(const std::vector<GitRebaseStep>& steps) {
  std::vector<std::string> hashes;
  hashes.reserve(steps.size());
  for (const GitRebaseStep& step : steps) hashes.push_back(step.hash);
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  return hashes;
}

std::string build_rebase_todo(const GitRebasePreview& plan, const std::vector<GitRebaseStep>& steps) {
  const std::vector<std::string> planned = collect_rebase_step_hashes(plan.commits);
  if (steps.size() != planned.size() || collect_rebase_step_hashes(steps) != planned) {
    throw validation_error("O plano não corresponde aos commits revisados. Atualize a prévia.");
  }
  std::string todo;
  bool kept = false;
  for (const GitRebaseStep& step : steps) {
    switch (step.action) {
      case GitRebaseAction::Pick:
      case GitRebaseAction::Reword: kept = true; break;
      case GitRebaseAction::Squash:
      case GitRebaseAction::Fixup:
        if (!kept) throw validation_error("Squash/fixup precisam de um commit anterior mantido no plano.");
        break;
      case GitRebaseAction::Drop: break;
    }
    fmt::format_to(std::back_inserter(todo), "{} {}\n", action_word(step.action), step.hash);
    if (step.action != GitRebaseAction::Reword) continue;
    const std::string_view message = step.message ? text::trim_white_space(*step.message) : std::string_view();
    if (message.empty() || message.size() > kMaxRewordBytes ||
        message.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
      throw validation_error("Informe uma mensagem de até 500 bytes em uma linha para renomear o commit.");
    }
    // The exec line runs in git's shell: the message is one quoted word.
    fmt::format_to(std::back_inserter(todo), "exec git commit --amend --only -m {}\n", text::shell_quote(message));
  }
  return todo;
}

std::string rebase_sequence_editor_config(std::string_view todo) {
  // Git runs the editor through the shell with the todo file's path as one
  // more argument: `sh -c SCRIPT sh PATH` makes that path "$1", and printf
  // '%s' writes the text without reading escapes in it.
  const std::string script = fmt::format("printf '%s' {} > \"$1\"", text::shell_quote(todo));
  return fmt::format("sequence.editor=sh -c {} sh", text::shell_quote(script));
}

GitOperationResult start_git_rebase(const GitContext& git, const Place& repository_target,
                                    const std::string& revision, std::string_view expected_hash,
                                    const std::vector<GitRebaseStep>& steps) {
  const GitRepository repository = locate_git_repository(git, repository_target);
  check_integration_preconditions(*repository);
  git_failure_message(repository->run(git_args_vec({"symbolic-ref", "--quiet", "--short", "HEAD"}), kGitCommandWait),
                      "selecionar uma branch antes do rebase");
  const GitRebasePreview plan = plan_git_rebase(*repository, revision);
  if (plan.base.hash != expected_hash) {
    throw git_state_changed_error();
  }
  const std::string todo = build_rebase_todo(plan, steps);
  std::vector<std::string> args{"-c",
                                rebase_sequence_editor_config(todo),
                                "-c",
                                "rebase.updateRefs=false",
                                "rebase",
                                "--interactive",
                                "--no-autostash",
                                "--reapply-cherry-picks",
                                "--empty=ask",
                                plan.base.hash};
  // Checked before anything is written: a plan that cannot be handed to git
  // must not leave a recovery branch behind.
  if (repository->longest_exec_string(args) > kMaxExecStringBytes) {
    throw validation_error(
        "O plano de rebase é grande demais para ser enviado ao Git. Encurte as mensagens ou divida o rebase.");
  }

  const std::string recovery = recovery_branch_name();
  run_git_invocation(*repository,
                     GitInvocation{git_args_vec({"branch", recovery, plan.head}), "criar a referência de recuperação"});
  try {
    const std::string message = run_git_invocation(
        *repository, GitInvocation{std::move(args), "executar o plano de rebase", kGitRemoteCommandWait});
    return {fmt::format("{}\nRecuperação: branch {} aponta para o estado anterior.", message, recovery)};
  } catch (const AppError& error) {
    throw app_error_with_suggestion(
        error, fmt::format("Resolva os conflitos e continue, ou aborte pelo painel Git. O estado anterior foi "
                           "preservado na branch {}.",
                           recovery));
  }
}

}  // namespace qv
