#include "git/remotes.h"

#include "git/revalidation.h"
#include "text/ascii.h"
#include "text/unicode.h"

namespace qv {
namespace {

constexpr std::size_t kMaxRemoteUrlBytes = 2048;
constexpr std::size_t kMaxBranchNameBytes = 255;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_alpha(c) || (c >= '0' && c <= '9'); }

bool has_nul_or_line_break(std::string_view text) {
  return text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos;
}

// "scheme://" at the start, scheme per RFC 3986: a letter, then letters,
// digits, "+", "-" or ".". Its length, or 0.
std::size_t scheme_prefix(std::string_view url) {
  if (url.empty() || !is_alpha(url.front())) return 0;
  std::size_t i = 1;
  while (i < url.size() && (is_alnum(url[i]) || url[i] == '+' || url[i] == '-' || url[i] == '.')) ++i;
  return url.substr(i).starts_with("://") ? i + 3 : 0;
}

// "http:" or "https:" at the start, in any letter case, with the slashes
// that follow it: its length, or 0. Git and curl read "https:/host" and
// "https:host" as "https://host", so those forms carry user information just
// the same.
std::size_t http_prefix(std::string_view url) {
  std::size_t end = 0;
  for (const std::string_view scheme : {std::string_view("http:"), std::string_view("https:")}) {
    if (url.size() >= scheme.size() && text::equals_ignoring_ascii_case(url.substr(0, scheme.size()), scheme)) {
      end = scheme.size();
    }
  }
  if (end == 0) return 0;
  while (end < url.size() && url[end] == '/') ++end;
  return end;
}

// The text after a prefix up to the first "/", or all of it.
std::string_view authority_after(std::string_view url, std::size_t prefix) {
  const std::string_view rest = url.substr(prefix);
  return rest.substr(0, rest.find('/'));
}

[[noreturn]] void credential_in_url() {
  throw app_error_with_suggestion(validation_error("Não coloque usuário, token ou senha na URL do remote."),
                                  "Use uma URL HTTPS limpa; o Git Credential Manager abrirá o login seguro.");
}

std::string trimmed_branch_name(std::string_view name) {
  const std::string_view trimmed = text::trim_white_space(name);
  if (trimmed.empty() || trimmed.size() > kMaxBranchNameBytes || trimmed.front() == '-' ||
      has_nul_or_line_break(trimmed)) {
    throw validation_error("Nome de branch inválido.");
  }
  return std::string(trimmed);
}

std::string check_branch_with_git(const GitExecutor& repository, std::string name) {
  git_failure_message(repository.run(git_args_vec({"check-ref-format", "--branch", name}), kGitCommandWait),
                      "validar o nome da branch");
  return name;
}

GitOperationResult run_remote_invocation(const GitExecutor& repository, std::vector<std::string> args,
                                         std::string_view label) {
  return {run_git_invocation(repository, GitInvocation{std::move(args), label, kGitRemoteCommandWait})};
}

constexpr std::string_view kPullLabel = "receber as alterações remotas";
constexpr std::string_view kPushLabel = "enviar os commits";

}  // namespace

std::string validate_git_remote_url(std::string_view url) {
  const std::string_view trimmed = text::trim_white_space(url);
  if (trimmed.empty() || trimmed.size() > kMaxRemoteUrlBytes || trimmed.front() == '-' ||
      has_nul_or_line_break(trimmed)) {
    throw validation_error("URL do remote inválida.");
  }
  if (const std::size_t prefix = http_prefix(trimmed)) {
    // Over http(s) any user information is a credential (a token is often
    // the user name).
    if (authority_after(trimmed, prefix).find('@') != std::string_view::npos) credential_in_url();
  } else if (const std::size_t prefix = scheme_prefix(trimmed)) {
    // Elsewhere a user name is how ssh picks the account, but a password
    // written beside it would land in .git/config.
    const std::string_view authority = authority_after(trimmed, prefix);
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos && authority.substr(0, at).find(':') != std::string_view::npos) {
      credential_in_url();
    }
  }
  return std::string(trimmed);
}

std::string validate_git_branch_name(const GitExecutor& repository, std::string_view name) {
  return check_branch_with_git(repository, trimmed_branch_name(name));
}

GitOperationResult set_git_remote(const GitContext& git, const Place& repository_target, std::string_view name,
                                  std::string_view url) {
  const GitRepository repository = locate_git_repository(git, repository_target);
  const std::optional<std::string> remote = validate_git_remote_name(std::string(name));
  if (!remote) throw validation_error("Informe um nome para o remote.");
  const std::string checked_url = validate_git_remote_url(url);
  // Only the exit code matters: 0 when the remote exists.
  const CommandOutput probe = repository->run(git_args_vec({"remote", "get-url", *remote}), kGitCommandWait);
  const char* verb = probe.exit_code == 0 ? "set-url" : "add";
  return {run_git_invocation(*repository,
                             GitInvocation{git_args_vec({"remote", verb, *remote, checked_url}), "configurar o remote"})};
}

GitOperationResult remove_git_remote(const GitContext& git, const Place& repository_target,
                                     std::string_view name) {
  const GitRepository repository = locate_git_repository(git, repository_target);
  const std::optional<std::string> remote = validate_git_remote_name(std::string(name));
  if (!remote) throw validation_error("Informe o remote que será removido.");
  return {run_git_invocation(*repository,
                             GitInvocation{git_args_vec({"remote", "remove", *remote}), "remover o remote"})};
}

GitOperationResult fetch_git_remote(const GitContext& git, const Place& repository_target,
                                    const std::optional<std::string>& remote) {
  const GitRepository repository = locate_git_repository(git, repository_target);
  std::vector<std::string> args = git_args_vec({"fetch", "--prune"});
  if (const std::optional<std::string> name = validate_git_remote_name(remote)) args.push_back(*name);
  return run_remote_invocation(*repository, std::move(args), "buscar atualizações remotas");
}

GitOperationResult pull_git_changes(const GitContext& git, const Place& repository_target,
                                    const std::optional<std::string>& remote,
                                    const std::optional<std::string>& upstream_branch) {
  const GitRepository repository = locate_git_repository(git, repository_target);
  std::vector<std::string> args = git_args_vec({"pull", "--ff-only"});
  const std::optional<std::string> name = validate_git_remote_name(remote);
  if (name.has_value() != upstream_branch.has_value()) {
    throw validation_error("Informe remote e branch upstream juntos para o pull.");
  }
  if (name) {
    std::string branch = validate_git_branch_name(*repository, *upstream_branch);
    args.push_back(*name);
    args.push_back(std::move(branch));
  }
  return run_remote_invocation(*repository, std::move(args), kPullLabel);
}

GitOperationResult push_git_commits(const GitContext& git, const Place& repository_target,
                                    const GitPushRequest& request) {
  const GitRepository repository = locate_git_repository(git, repository_target);
  const std::optional<std::string> remote = validate_git_remote_name(request.remote);
  // A blank local branch counts as none; a blank remote branch is refused.
  std::optional<std::string> branch;
  if (request.branch && !text::trim_white_space(*request.branch).empty()) {
    branch = validate_git_branch_name(*repository, *request.branch);
  }
  std::optional<std::string> upstream;
  if (request.upstream_branch) upstream = validate_git_branch_name(*repository, *request.upstream_branch);

  std::vector<std::string> args{"push"};
  if (!remote && !branch && !upstream && !request.set_upstream) {
    // The plain push to the configured upstream.
  } else if (remote && branch && !upstream && request.set_upstream) {
    args.insert(args.end(), {"--set-upstream", *remote, *branch});
  } else if (remote && branch && upstream && !request.set_upstream) {
    args.insert(args.end(), {*remote, "HEAD:" + *upstream});
  } else {
    throw validation_error("O alvo de push não corresponde à branch/upstream confirmada.");
  }
  return run_remote_invocation(*repository, std::move(args), kPushLabel);
}

GitOperationResult sync_git_branch(const GitContext& git, const Place& repository_target,
                                   const std::string& remote, const std::string& branch,
                                   const std::optional<std::string>& upstream_branch, bool set_upstream,
                                   const GitMutationExpectation& expectation) {
  const GitRepository repository = locate_git_repository(git, repository_target);
  revalidate_git_expectation(*repository, expectation);
  const std::optional<std::string> remote_name = validate_git_remote_name(remote);
  if (!remote_name) throw validation_error("Informe o remote confirmado.");
  const std::string local_branch = validate_git_branch_name(*repository, branch);
  std::optional<std::string> upstream;
  if (upstream_branch) upstream = validate_git_branch_name(*repository, *upstream_branch);

  const bool pull_mode = expectation.upstream.has_value();
  if (set_upstream == pull_mode) throw git_state_changed_error();
  if (pull_mode) {
    if (!upstream || *remote_name + "/" + *upstream != *expectation.upstream) throw git_state_changed_error();
    run_remote_invocation(*repository, git_args_vec({"pull", "--ff-only", *remote_name, *upstream}), kPullLabel);
  }

  // The pull may have moved HEAD: the push goes ahead only if the repository
  // is otherwise as confirmed and HEAD is where the pull left it.
  GitMutationExpectation moved = expectation;
  const CommandOutput head = repository->run(git_args_vec({"rev-parse", "--verify", "HEAD"}), kGitCommandWait);
  git_failure_message(head, "revalidar o HEAD");
  const std::string head_text = git_output_text(head.stdout_bytes);
  moved.head = std::string(text::trim_white_space(head_text));
  revalidate_git_expectation(*repository, moved);

  std::vector<std::string> args{"push"};
  if (pull_mode) {
    args.insert(args.end(), {*remote_name, "HEAD:" + *upstream});
  } else {
    args.insert(args.end(), {"--set-upstream", *remote_name, local_branch});
  }
  return run_remote_invocation(*repository, std::move(args), kPushLabel);
}

}  // namespace qv
