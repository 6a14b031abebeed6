#include "git/executor.h"

#include <algorithm>

#include "json/declared_forms.h"
#include "text/unicode.h"

namespace qv {

std::chrono::milliseconds clamp_git_limit(std::chrono::milliseconds limit) {
  return std::clamp<std::chrono::milliseconds>(limit, std::chrono::milliseconds(1), std::chrono::seconds(120));
}

std::size_t GitExecutor::longest_exec_string(const std::vector<std::string>& args) const {
  std::size_t longest = 0;
  bool editor = false;
  // Git hands every "-c" setting on to the programs it starts in one
  // variable, each as 'key'='value' with every apostrophe written '\''.
  std::size_t config = std::string_view("GIT_CONFIG_PARAMETERS=").size() + 1;
  bool has_config = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    longest = std::max(longest, arg.size() + 1);
    if (arg == "-c" && i + 1 < args.size()) {
      const std::string& setting = args[i + 1];
      has_config = true;
      config += setting.size() + 3 * static_cast<std::size_t>(std::count(setting.begin(), setting.end(), '\'')) + 6;
    }
    if (!editor && arg.starts_with(kSequenceEditorPrefix)) {
      editor = true;
      const std::size_t variable = std::string_view("GIT_SEQUENCE_EDITOR=").size() + arg.size() -
                                   kSequenceEditorPrefix.size() + 1;
      longest = std::max(longest, variable);
    }
  }
  return has_config ? std::max(longest, config) : longest;
}

GitRepositoryInfo GitExecutor::repository_info_watched(const std::vector<std::string>& args,
                                                       const std::function<void(std::string_view)>& on_output) const {
  // A runner that has the output only once the command is over shows it then.
  GitRepositoryInfo info = repository_info(args);
  on_output(info.output.stdout_bytes);
  return info;
}

AppError git_canceled_error() { return new_app_error(AppErrorKind::Canceled, "Operação Git cancelada."); }

std::string run_git_invocation(const GitExecutor& executor, GitInvocation invocation) {
  CommandOutput output = executor.run(invocation.args, invocation.limit);
  return git_operation_message(std::move(output), invocation.label);
}

namespace {

std::string masked_trimmed(std::string_view bytes) {
  const std::string masked = sanitize_git_text(git_output_text(bytes));
  return std::string(text::trim_white_space(masked));
}

}  // namespace

void git_failure_message(const CommandOutput& output, std::string_view label) {
  if (output.exit_code && *output.exit_code == 0) return;
  std::string detail = masked_trimmed(output.stderr_bytes);
  if (detail.empty()) detail = masked_trimmed(output.stdout_bytes);
  if (detail.empty()) detail = "o Git não informou detalhes";
  std::string message = "Não foi possível ";
  message.append(label).append(": ").append(detail);
  throw validation_error(message);
}

std::string git_operation_message(CommandOutput output, std::string_view label) {
  git_failure_message(output, label);
  // Trimmed before masking: masking keeps whitespace, so the result is the
  // same as masking first, and the message keeps its inner line breaks.
  const std::string out = git_output_text(output.stdout_bytes);
  std::string_view trimmed = text::trim_white_space(out);
  if (!trimmed.empty()) return sanitize_git_text(trimmed);
  std::string err = masked_trimmed(output.stderr_bytes);
  if (!err.empty()) return err;
  return "Operação concluída com sucesso.";
}

bool git_args_use_literal_pathspecs(const std::vector<std::string>& args) {
  return args.empty() || args.front() != "stash";
}

std::vector<std::string> git_args_vec(std::initializer_list<std::string_view> args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (std::string_view arg : args) out.emplace_back(arg);
  return out;
}

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::GitOperationResult> {
  using Form = Record<qv::GitOperationResult, JsonForm>;
  static constexpr std::string_view name = "GitOperationResult";
  static constexpr auto fields = std::tuple{qv::json::Field{"message", &qv::GitOperationResult::message}};
};

template <>
struct JsonForm<qv::GitRemote> {
  using Form = Record<qv::GitRemote, JsonForm>;
  static constexpr std::string_view name = "GitRemote";
  static constexpr auto fields =
      std::tuple{qv::json::Field{"name", &qv::GitRemote::name}, qv::json::Field{"url", &qv::GitRemote::url},
                 qv::json::Field{"identity", &qv::GitRemote::identity}};
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::GitOperationResult)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::GitRemote)

}  // namespace qv::json
