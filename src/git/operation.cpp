#include "git/operation.h"

#include "git/local_refs.h"
#include "git/local_runner.h"
#include "git/parallel.h"
#include "json/declared_forms.h"
#include "text/unicode.h"

namespace qv {
namespace {

constexpr std::string_view kDetectLabel = "detectar a operação Git";
constexpr std::string_view kContextLabel = "ler o contexto da operação Git";

std::string trimmed_text(std::string_view bytes) {
  const std::string text = git_output_text(bytes);
  return std::string(text::trim_white_space(text));
}

std::optional<std::string> non_empty(std::vector<std::string>& fields, std::size_t index) {
  if (index >= fields.size() || fields[index].empty()) return std::nullopt;
  return std::move(fields[index]);
}

std::string labelled(std::string_view base, const std::optional<std::string>& name) {
  std::string out(base);
  if (name) out.append(" · ").append(*name);
  return out;
}

// The record of one of the four operations git records.
GitOperationState known_operation(GitOperationKind kind, const std::optional<std::string>& branch,
                                  const ConflictCommitContext& commit, const std::optional<std::string>& incoming) {
  GitOperationState state;
  state.kind = kind;
  state.in_progress = true;
  state.current_ref = branch;
  state.commit_sha = commit.commit_sha;
  state.commit_message = commit.commit_message;
  state.author = commit.author;
  state.can_continue = true;
  state.can_abort = true;
  state.can_skip = kind != GitOperationKind::Merge;
  switch (kind) {
    case GitOperationKind::Rebase:
      state.title = "Rebase em andamento";
      state.current_label = "Destino do rebase";
      state.incoming_label = format_commit_label("Commit sendo reaplicado", commit);
      state.current_description = "Estágio 2 (ours): estado da branch de destino sobre a qual o commit é reaplicado.";
      state.incoming_description = "Estágio 3 (theirs): alteração do commit que está sendo reaplicado.";
      state.continue_label = "Continuar rebase";
      state.guidance =
          "Durante rebase, os nomes ours/theirs do Git parecem invertidos: a base de destino é ours e o commit "
          "reaplicado é theirs.";
      break;
    case GitOperationKind::CherryPick:
      state.title = "Cherry-pick em andamento";
      state.current_label = labelled("Estado atual antes da aplicação", branch);
      state.incoming_label = format_commit_label("Commit sendo aplicado", commit);
      state.current_description = "Estágio 2 (ours): conteúdo existente antes de aplicar o commit.";
      state.incoming_description = "Estágio 3 (theirs): conteúdo trazido pelo commit selecionado.";
      state.continue_label = "Continuar cherry-pick";
      break;
    case GitOperationKind::Revert:
      state.title = "Revert em andamento";
      state.current_label = "Estado atual antes da reversão";
      state.incoming_label = format_commit_label("Reversão sendo aplicada", commit);
      state.current_description = "Estágio 2 (ours): estado atual do arquivo.";
      state.incoming_description = "Estágio 3 (theirs): resultado proposto pela reversão do commit.";
      state.continue_label = "Continuar revert";
      break;
    case GitOperationKind::Merge:
      state.title = "Merge em andamento";
      state.current_label = labelled("Branch atual", branch);
      state.incoming_ref = incoming;
      state.incoming_label =
          incoming ? labelled("Alteração recebida", incoming) : format_commit_label("Alteração recebida", commit);
      state.current_description = "Estágio 2 (ours): conteúdo da branch atual.";
      state.incoming_description = "Estágio 3 (theirs): conteúdo da branch incorporada.";
      state.continue_label = "Concluir merge";
      break;
    case GitOperationKind::Generic:
      break;
  }
  return state;
}

std::vector<std::string> detect_args(std::string_view ref) {
  return git_args_vec({"rev-parse", "-q", "--verify", ref});
}

std::vector<std::string> branch_args() { return git_args_vec({"symbolic-ref", "--quiet", "--short", "HEAD"}); }

std::vector<std::string> commit_context_args(std::string_view ref) {
  return git_args_vec({"show", "-s", "--format=%h%x00%s%x00%an", ref});
}

std::vector<std::string> incoming_branch_args() {
  return git_args_vec({"name-rev", "--name-only", "--exclude=tags/*", "MERGE_HEAD"});
}

}  // namespace

bool detect_git_operation(const GitExecutor& repository, std::string_view ref) {
  // git would answer "no such ref" (exit code 1), as the files already tell.
  if (repository.ref_surely_absent(ref)) return false;
  const CommandOutput output = repository.run(detect_args(ref), kGitCommandWait);
  if (output.exit_code == 1) return false;
  git_failure_message(output, kDetectLabel);
  return true;
}

std::optional<std::string> read_optional_git_output(const GitExecutor& repository,
                                                    const std::vector<std::string>& args) {
  const CommandOutput output = repository.run(args, kGitCommandWait);
  if (output.exit_code == 1) return std::nullopt;
  git_failure_message(output, kContextLabel);
  std::string text = trimmed_text(output.stdout_bytes);
  if (text.empty() || text == "undefined") return std::nullopt;
  return text;
}

ConflictCommitContext load_conflict_commit_context(const GitExecutor& repository, std::string_view ref) {
  const CommandOutput output = repository.run(commit_context_args(ref), kGitCommandWait);
  git_failure_message(output, kContextLabel);
  std::vector<std::string> fields = split_trimmed_nul_fields(output.stdout_bytes);
  return ConflictCommitContext{non_empty(fields, 0), non_empty(fields, 1), non_empty(fields, 2)};
}

std::string format_commit_label(std::string_view base, const ConflictCommitContext& context) {
  std::string out(base);
  if (!context.commit_sha) return out;
  out.append(" · ").append(*context.commit_sha);
  if (context.commit_message) out.append(" — ").append(*context.commit_message);
  return out;
}

GitOperationState conflict_stage_labels(bool has_conflicts) {
  GitOperationState state;
  state.kind = GitOperationKind::Generic;
  state.in_progress = has_conflicts;
  state.title = has_conflicts ? "Conflitos Git" : "Nenhuma operação Git em andamento";
  state.current_label = "Versão atual (ours)";
  state.incoming_label = "Versão recebida (theirs)";
  state.current_description = "Conteúdo do estágio 2 do índice Git.";
  state.incoming_description = "Conteúdo do estágio 3 do índice Git.";
  if (has_conflicts) {
    state.guidance =
        "Há arquivos não mesclados, mas o Git não informou uma operação continuável. Resolva e prepare os arquivos "
        "manualmente.";
  }
  return state;
}

std::vector<std::string> split_trimmed_nul_fields(std::string_view bytes) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = bytes.find('\0', start);
    out.push_back(trimmed_text(bytes.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

std::vector<std::vector<std::string>> local_git_operation_calls(const std::filesystem::path& folder) {
  // The probes that will ask git: the executor answers the others from the
  // files (see LocalGitExecutor::rebase_in_progress and ref_surely_absent).
  const LocalGitExecutor executor(folder);
  std::vector<std::vector<std::string>> calls;
  for (const std::string_view ref : {"REBASE_HEAD", "CHERRY_PICK_HEAD", "REVERT_HEAD", "MERGE_HEAD"}) {
    if (!executor.ref_surely_absent(ref)) calls.push_back(detect_args(ref));
  }
  if (!own_git_folder(folder)) calls.push_back(local_rebase_folders_args());
  calls.push_back(branch_args());
  const std::filesystem::path git_dir = folder / ".git";
  const auto present = [&](const char* name) {
    std::error_code ignored;
    return std::filesystem::exists(git_dir / name, ignored);
  };
  // The precedence below, as the files tell it.
  if (present("rebase-merge") || present("rebase-apply")) {
    calls.push_back(commit_context_args(present("REBASE_HEAD") ? "REBASE_HEAD" : "HEAD"));
  } else if (present("CHERRY_PICK_HEAD")) {
    calls.push_back(commit_context_args("CHERRY_PICK_HEAD"));
  } else if (present("REVERT_HEAD")) {
    calls.push_back(commit_context_args("REVERT_HEAD"));
  } else if (present("MERGE_HEAD")) {
    calls.push_back(commit_context_args("MERGE_HEAD"));
    calls.push_back(incoming_branch_args());
  }
  return calls;
}

GitOperationState describe_git_operation(const GitExecutor& repository, bool has_conflicts) {
  bool rebase_head = false;
  bool rebase_folder = false;
  bool cherry_pick_head = false;
  bool revert_head = false;
  bool merge_head = false;
  std::optional<std::string> branch;
  run_parallel_git_calls(
      repository,
      {[&](const GitExecutor& git) { rebase_head = detect_git_operation(git, "REBASE_HEAD"); },
       [&](const GitExecutor& git) { rebase_folder = git.rebase_in_progress(); },
       [&](const GitExecutor& git) { cherry_pick_head = detect_git_operation(git, "CHERRY_PICK_HEAD"); },
       [&](const GitExecutor& git) { revert_head = detect_git_operation(git, "REVERT_HEAD"); },
       [&](const GitExecutor& git) { merge_head = detect_git_operation(git, "MERGE_HEAD"); },
       [&](const GitExecutor& git) {
         branch = read_optional_git_output(git, branch_args());
       }});

  // git 2.39 leaves REBASE_HEAD behind when `rebase --skip` ends the rebase,
  // so only the rebase folder says one is in progress; the ref only names
  // the commit being replayed.
  if (rebase_folder) {
    const ConflictCommitContext commit =
        load_conflict_commit_context(repository, rebase_head ? "REBASE_HEAD" : "HEAD");
    return known_operation(GitOperationKind::Rebase, branch, commit, std::nullopt);
  }
  if (cherry_pick_head) {
    return known_operation(GitOperationKind::CherryPick, branch,
                           load_conflict_commit_context(repository, "CHERRY_PICK_HEAD"), std::nullopt);
  }
  if (revert_head) {
    return known_operation(GitOperationKind::Revert, branch, load_conflict_commit_context(repository, "REVERT_HEAD"),
                           std::nullopt);
  }
  if (!merge_head) {
    GitOperationState state = conflict_stage_labels(has_conflicts);
    if (has_conflicts) {
      state.guidance =
          "O conflito pode ter sido criado por stash, aplicação de patch ou uma ferramenta externa. Stash não possui "
          "um comando seguro de continuar/abortar; resolva e prepare cada arquivo.";
    }
    return state;
  }
  ConflictCommitContext commit;
  std::optional<std::string> incoming;
  run_parallel_git_calls(
      repository, {[&](const GitExecutor& git) { commit = load_conflict_commit_context(git, "MERGE_HEAD"); },
                   [&](const GitExecutor& git) {
                     incoming = read_optional_git_output(git, incoming_branch_args());
                   }});
  return known_operation(GitOperationKind::Merge, branch, commit, incoming);
}

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::GitOperationKind> {
  using Form = Enum<qv::GitOperationKind, JsonForm>;
  static constexpr std::string_view name = "GitOperationKind";
  static constexpr std::array variants{std::pair{qv::GitOperationKind::Merge, std::string_view("merge")},
                                       std::pair{qv::GitOperationKind::CherryPick, std::string_view("cherry_pick")},
                                       std::pair{qv::GitOperationKind::Rebase, std::string_view("rebase")},
                                       std::pair{qv::GitOperationKind::Revert, std::string_view("revert")},
                                       std::pair{qv::GitOperationKind::Generic, std::string_view("generic")}};
};

template <>
struct JsonForm<qv::GitOperationState> {
  using Form = Record<qv::GitOperationState, JsonForm>;
  using T = qv::GitOperationState;
  static constexpr std::string_view name = "GitOperationState";
  static constexpr auto fields = std::tuple{qv::json::Field{"kind", &T::kind},
                                            qv::json::Field{"inProgress", &T::in_progress},
                                            qv::json::Field{"title", &T::title},
                                            qv::json::Field{"currentLabel", &T::current_label},
                                            qv::json::Field{"incomingLabel", &T::incoming_label},
                                            qv::json::Field{"currentDescription", &T::current_description},
                                            qv::json::Field{"incomingDescription", &T::incoming_description},
                                            qv::json::Field{"currentRef", &T::current_ref},
                                            qv::json::Field{"incomingRef", &T::incoming_ref},
                                            qv::json::Field{"commitSha", &T::commit_sha},
                                            qv::json::Field{"commitMessage", &T::commit_message},
                                            qv::json::Field{"author", &T::author},
                                            qv::json::Field{"continueLabel", &T::continue_label},
                                            qv::json::Field{"canContinue", &T::can_continue},
                                            qv::json::Field{"canSkip", &T::can_skip},
                                            qv::json::Field{"canAbort", &T::can_abort},
                                            qv::json::Field{"guidance", &T::guidance}};
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::GitOperationKind)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::GitOperationState)

}  // namespace qv::json
