#include "git/repository_info.h"

#include <map>

#include "text/digest.h"
#include "text/unicode.h"

namespace qv {

std::vector<GitRemote> parse_git_remotes(std::string_view text) {
  std::map<std::string, GitRemote> by_name;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;

    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view name = text::trim_white_space(line.substr(0, tab));
    std::string_view rest = line.substr(tab + 1);
    // A CRLF line reads like an LF one: the carriage return must not hide
    // the "(fetch)" or "(push)" suffix.
    if (rest.ends_with('\r')) rest.remove_suffix(1);
    if (rest.ends_with(" (fetch)")) {
      rest.remove_suffix(8);
    } else if (rest.ends_with(" (push)")) {
      rest.remove_suffix(7);
    }
    const std::string_view url = text::trim_white_space(rest);
    if (name.empty() || url.empty()) continue;
    if (by_name.contains(std::string(name))) continue;
    by_name.emplace(std::string(name),
                    GitRemote{std::string(name), mask_url_credentials(url), git_remote_identity(name, url)});
  }
  std::vector<GitRemote> out;
  out.reserve(by_name.size());
  for (auto& [name, remote] : by_name) out.push_back(std::move(remote));
  return out;
}

std::string git_remote_identity(std::string_view name, std::string_view url) {
  std::string bytes;
  bytes.reserve(name.size() + 1 + url.size());
  bytes.append(name);
  bytes.push_back('\0');
  bytes.append(url);
  return text::sha256_hex(bytes);
}

std::optional<std::string> read_git_config_value(const GitExecutor& executor, std::string_view key) {
  return git_config_value(executor.run({"config", "--get", std::string(key)}, kGitCommandWait));
}

std::optional<std::string> git_config_value(const CommandOutput& output) {
  if (output.exit_code && *output.exit_code == 1) return std::nullopt;
  git_failure_message(output, "consultar a configuração Git");
  const std::string value = git_output_text(output.stdout_bytes);
  const std::string_view trimmed = text::trim_white_space(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string read_git_version(const GitExecutor& executor) {
  const CommandOutput output = executor.run({"--version"}, kGitCommandWait);
  git_failure_message(output, "consultar a versão do Git");
  const std::string value = git_output_text(output.stdout_bytes);
  return std::string(text::trim_white_space(value));
}

}  // namespace qv
