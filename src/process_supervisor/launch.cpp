#include "process_supervisor/launch.h"

#include <unistd.h>

#include "errors/app_error.h"
#include "text/unicode.h"

extern char** environ;

namespace qv {
namespace {

bool has_forbidden(std::string_view text) { return text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos; }

bool valid_word(std::string_view text, std::size_t limit) {
  return !text::trim_white_space(text).empty() && text.size() <= limit && !has_forbidden(text);
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

void validate_dev_process_command(const PlaceCommand& command, const std::string& cwd) {
  if (!valid_word(command.program, kMaxExecutableBytes)) {
    throw validation_error("O executável do processo de desenvolvimento é inválido.");
  }
  if (!valid_word(cwd, kMaxCwdBytes)) throw validation_error("O diretório de trabalho do processo é inválido.");
  bool args_ok = command.args.size() <= kMaxDevProcessArgs;
  for (const std::string& arg : command.args) {
    if (arg.size() > kMaxDevProcessArgBytes || has_forbidden(arg)) args_ok = false;
  }
  if (!args_ok) throw validation_error("Os argumentos do processo de desenvolvimento excedem os limites permitidos.");
}

std::map<std::string, std::string> filter_dev_process_env(const std::map<std::string, std::string>& environment) {
  std::map<std::string, std::string> kept;
  for (const auto& [name, value] : environment) {
    for (std::string_view allowed : kDevProcessEnvAllowlist) {
      if (iequals(name, allowed)) {
        kept.emplace(name, value);
        break;
      }
    }
  }
  return kept;
}

std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return environment;
}

}  // namespace qv
