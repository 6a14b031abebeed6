#include "git/ssh_runner.h"

#include <charconv>
#include <chrono>
#include <limits>

#include "errors/error_mapping.h"
#include "git/detection.h"
#include "git/repository_info.h"
#include "place/process.h"
#include "runtime/deadline.h"
#include "ssh/session_registry.h"
#include "text/shell_quote.h"
#include "text/unicode.h"

namespace qv {
namespace {

constexpr std::string_view kGitEnvironment =
    "GIT_PAGER=cat GIT_EDITOR=true GIT_MERGE_AUTOEDIT=no GIT_TERMINAL_PROMPT=0 GPG_TTY= LC_ALL=C";

// The argument list as git on the server receives it. Runs start with the
// global option that makes pathspecs literal paths: paths the user picked
// must never act as globs or pathspec magic (the local runner sets the
// matching variable in git's environment).
std::string quoted_git_args(const std::vector<std::string>& args) {
  std::string out = git_args_use_literal_pathspecs(args) ? text::shell_quote("--literal-pathspecs") : std::string();
  for (const std::string& word : join_shell_words(args)) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

// A section read as the output of its own git run, beside the probe's stderr.
CommandOutput section_output(const GitProbeSection& section, const CommandOutput& probe) {
  return CommandOutput{std::string(section.body), probe.stderr_bytes, section.code, false};
}

std::optional<std::int32_t> parse_section_code(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace

std::vector<std::string> join_shell_words(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const std::string& word : words) out.push_back(text::shell_quote(word));
  return out;
}

std::string ssh_git_run_line(std::string_view root, const std::vector<std::string>& args) {
  std::string editor;
  for (const std::string& arg : args) {
    if (arg.starts_with(kSequenceEditorPrefix)) {
      editor = "GIT_SEQUENCE_EDITOR=" + text::shell_quote(std::string_view(arg).substr(kSequenceEditorPrefix.size())) +
               " ";
      break;
    }
  }
  std::string rest = editor;
  rest.append(kGitEnvironment).append(" git ").append(quoted_git_args(args));
  return place_shell_line(root, rest);
}

std::string ssh_git_probe_line(std::string_view root, const std::vector<std::string>& args) {
  std::string rest(
      "{ export GIT_PAGER=cat GIT_EDITOR=true GIT_MERGE_AUTOEDIT=no GIT_TERMINAL_PROMPT=0 GPG_TTY= LC_ALL=C; "
      "git remote -v; qv_code=$?; printf '\\000QVR_REMOTES:%s\\000' \"$qv_code\"; "
      "git config --get user.name; qv_code=$?; printf '\\000QVR_NAME:%s\\000' \"$qv_code\"; "
      "git config --get user.email; qv_code=$?; printf '\\000QVR_EMAIL:%s\\000' \"$qv_code\"; "
      "git --version; qv_code=$?; printf '\\000QVR_VERSION:%s\\000' \"$qv_code\"; git ");
  rest.append(quoted_git_args(args));
  rest.append("; }");
  return place_shell_line(root, rest);
}

std::string ssh_git_rebase_line(std::string_view root) {
  return place_shell_line(root,
                          "{ test -d \"$(git rev-parse --git-path rebase-merge)\" || "
                          "test -d \"$(git rev-parse --git-path rebase-apply)\"; }");
}

GitProbeSection read_probe_section(std::string_view rest, std::string_view name) {
  std::string marker(1, '\0');
  marker.append(name).push_back(':');
  const std::size_t at = rest.find(marker);
  if (at == std::string_view::npos) {
    throw internal_error("O Git remoto não retornou a seção " + std::string(name) + " do snapshot.");
  }
  const std::size_t code_start = at + marker.size();
  const std::size_t code_end = code_start < rest.size() ? rest.find('\0', code_start) : std::string_view::npos;
  if (code_end == std::string_view::npos) {
    throw internal_error("O Git remoto retornou a seção " + std::string(name) + " incompleta.");
  }
  const std::string code_text = git_output_text(rest.substr(code_start, code_end - code_start));
  const std::optional<std::int32_t> code = parse_section_code(code_text);
  if (!code) throw internal_error("O Git remoto retornou um código de saída inválido.");
  return GitProbeSection{rest.substr(0, at), *code, rest.substr(code_end + 1)};
}

GitRepositoryInfo parse_git_probe_output(const CommandOutput& probe, std::uint64_t elapsed_ms) {
  const GitProbeSection remotes = read_probe_section(probe.stdout_bytes, "QVR_REMOTES");
  const GitProbeSection name = read_probe_section(remotes.rest, "QVR_NAME");
  const GitProbeSection email = read_probe_section(name.rest, "QVR_EMAIL");
  const GitProbeSection version = read_probe_section(email.rest, "QVR_VERSION");

  git_failure_message(section_output(remotes, probe), "listar os remotes");
  git_failure_message(section_output(version, probe), "consultar a versão");

  GitRepositoryInfo info;
  info.user_name = git_config_value(section_output(name, probe));
  info.user_email = git_config_value(section_output(email, probe));
  info.version = std::string(text::trim_white_space(git_output_text(version.body)));
  if (info.version.empty()) throw internal_error("O Git retornou uma versão vazia.");
  info.remotes = parse_git_remotes(git_output_text(remotes.body));
  info.output = CommandOutput{std::string(version.rest), probe.stderr_bytes, probe.exit_code, probe.truncated};
  info.status_ms = elapsed_ms;
  info.metadata_ms = elapsed_ms;
  info.command_count = 1;
  return info;
}

std::optional<std::string> connected_git_session(SshSessionRegistry& sessions, const SshGitSession& session) {
  if (!session.session_id) return find_connected_profile_session(sessions, session.profile);
  const bool connected = sessions.sessions->read([&](const auto& entries) {
    const auto it = entries.find(*session.session_id);
    return it != entries.end() && it->second.is_connected();
  });
  return connected ? session.session_id : std::nullopt;
}

CommandOutput ssh_exec_git_line(SshSessionRegistry& sessions, const SshGitSession& session, std::string_view line,
                                NamedWait limit, const CancellationToken& cancel) {
  return ssh_exec_git_line(sessions, session, line, limit, cancel, SshGitLineOptions{});
}

CommandOutput ssh_exec_git_line(SshSessionRegistry& sessions, const SshGitSession& session, std::string_view line,
                                NamedWait limit, const CancellationToken& cancel, const SshGitLineOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  if (cancel.is_cancelled()) throw git_canceled_error();
  const std::optional<std::string> session_id = connected_git_session(sessions, session);
  if (!session_id) throw validation_error("Conecte este perfil SSH no Quorvalent antes de executar comandos pela IA.");
  std::uint64_t streamed = 0;
  PlaceRunOptions run;
  run.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(clamp_git_limit(limit.get()));
  run.input = options.input;
  run.output_cap = options.cap;
  if (options.on_output) {
    run.on_stdout = [&streamed, &on_output = *options.on_output](std::string_view bytes) {
      streamed += bytes.size();
      on_output(bytes);
    };
  }
  PlaceCommandOutput ran = run_remote_line(sessions, *session_id, line, run, cancel);
  if (ran.cancelled) throw git_canceled_error();
  if (ran.timed_out) throw timeout_error();
  CommandOutput output{std::move(ran.stdout_bytes), std::move(ran.stderr_bytes), ran.exit_code, ran.truncated};
  sessions.performance->record("ssh.exec", whole_ms(std::chrono::steady_clock::now() - started),
                               streamed + output.stdout_bytes.size() + output.stderr_bytes.size(), 1, 1);
  return output;
}

CommandOutput SshGitExecutor::run(const std::vector<std::string>& args, NamedWait limit) const {
  return ssh_exec_git_line(*sessions_, session_, ssh_git_run_line(root_, args), limit, cancel_token());
}

CommandOutput SshGitExecutor::run_capped(const std::vector<std::string>& args, NamedWait limit,
                                         std::size_t cap) const {
  return ssh_exec_git_line(*sessions_, session_, ssh_git_run_line(root_, args), limit, cancel_token(),
                           SshGitLineOptions{cap});
}

CommandOutput SshGitExecutor::run_streamed(const std::vector<std::string>& args, std::string_view input,
                                           NamedWait limit,
                                           const std::function<void(std::string_view)>& on_output) const {
  return ssh_exec_git_line(*sessions_, session_, ssh_git_run_line(root_, args), limit, cancel_token(),
                           SshGitLineOptions{kSshGitOutputCap, input, &on_output});
}

GitRepositoryInfo SshGitExecutor::repository_info(const std::vector<std::string>& args) const {
  const auto started = std::chrono::steady_clock::now();
  const CommandOutput probe =
      ssh_exec_git_line(*sessions_, session_, ssh_git_probe_line(root_, args), kGitCommandWait, cancel_token());
  return parse_git_probe_output(probe, whole_ms(std::chrono::steady_clock::now() - started));
}

std::string SshGitExecutor::join(std::string_view relative) const {
  std::string out = *join_prefix();
  out.append(relative);
  return out;
}

std::optional<std::string> SshGitExecutor::join_prefix() const {
  std::string_view base = root_;
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string out(base);
  out.push_back('/');
  return out;
}

bool SshGitExecutor::rebase_in_progress() const {
  const CommandOutput output =
      ssh_exec_git_line(*sessions_, session_, ssh_git_rebase_line(root_), kGitCommandWait, cancel_token());
  if (output.exit_code == 0) return true;
  if (output.exit_code == 1) return false;
  throw validation_error("Não foi possível verificar o estado do rebase remoto.");
}

std::unique_ptr<GitExecutor> SshGitExecutor::with_cancel(CancellationToken cancel) const {
  return std::make_unique<SshGitExecutor>(session_, root_, sessions_, std::move(cancel));
}

bool SshGitExecutor::folder_is_inside(std::string_view relative) const {
  std::string_view base = root_;
  while (base.ends_with('/')) base.remove_suffix(1);
  const std::string path = std::string(base) + "/" + std::string(relative);
  const std::optional<std::string> session_id = connected_git_session(*sessions_, session_);
  if (!session_id) throw not_found_error("sessão SSH");
  const std::shared_ptr<SftpClient> sftp = session_sftp_client(*sessions_, *session_id);
  std::string resolved;
  try {
    const SftpCall call{deadline_after(kGitDetectSftpWait.get()), &cancel_token()};
    resolved = sftp->realpath(path, call);
    if (!sftp->stat(resolved, call).is_directory()) return false;
  } catch (const SftpError& failure) {
    if (failure.kind == SftpError::Kind::Status) return false;
    if (failure.kind == SftpError::Kind::Canceled) throw git_canceled_error();
    throw app_error_from_sftp(failure.what());
  }
  return resolved.starts_with('/') && remote_path_is_within(root_, resolved);
}

}  // namespace qv
