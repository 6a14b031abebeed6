#include "git/target.h"

#include "errors/app_error.h"
#include "json/command_args.h"
#include "json/declared_forms.h"
#include "place/wire.h"
#include "text/unicode.h"

namespace qv {
namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

Place decode_git_target(const json::CommandArgs& args) { return args.get<GitTargetForm>("target").place; }

GitMutationExpectation decode_git_expected_state(const json::CommandArgs& args) {
  return args.get<GitMutationExpectation>("expectedState");
}

std::optional<GitMutationExpectation> decode_optional_git_expected_state(const json::CommandArgs& args) {
  return args.get<std::optional<GitMutationExpectation>>("expectedState");
}

std::optional<std::string> validate_git_remote_name(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  const std::string_view trimmed = text::trim_white_space(*name);
  if (trimmed.empty()) return std::nullopt;
  const bool forbidden = trimmed.size() > 255 || trimmed.find_first_of(std::string_view("\0\n\r/:\\", 6)) !=
                                                     std::string_view::npos;
  if (forbidden || trimmed.front() == '-') throw validation_error("Nome de remote inválido.");
  return std::string(trimmed);
}

std::string require_expected_remote_name(const std::optional<std::string>& name) {
  if (!name) throw validation_error("Remote esperado inválido.");
  return *name;
}

std::string validate_git_commit_id(std::string_view id) {
  const std::string_view trimmed = text::trim_white_space(id);
  bool valid = trimmed.size() >= 7 && trimmed.size() <= 64;
  for (char c : trimmed) valid = valid && is_hex_digit(c);
  if (!valid) throw validation_error("Identificador de commit inválido.");
  std::string out(trimmed);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void validate_git_relative_path(std::string_view path) {
  const AppError refused = validation_error("Caminho Git inválido.");
  if (path.size() > 32768 || text::trim_white_space(path).empty()) throw refused;
  if (path.find('\0') != std::string_view::npos) throw refused;
  // A root, a UNC share, a device or verbatim prefix all begin with a separator.
  if (is_separator(path.front())) throw refused;
  // A drive prefix ("C:", "C:name").
  const auto first = static_cast<unsigned char>(path[0]);
  if (path.size() >= 2 && path[1] == ':' && ((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) {
    throw refused;
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    if (path.substr(start, end - start) == "..") throw refused;
    start = end + 1;
  }
}

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::GitMutationExpectation> {
  using Form = Record<qv::GitMutationExpectation, JsonForm>;
  static constexpr std::string_view name = "GitMutationExpectation";
  static constexpr auto fields =
      std::tuple{qv::json::Field{"root", &qv::GitMutationExpectation::root},
                 qv::json::Field{"head", &qv::GitMutationExpectation::head},
                 qv::json::Field{"branch", &qv::GitMutationExpectation::branch},
                 qv::json::Field{"upstream", &qv::GitMutationExpectation::upstream},
                 qv::json::Field{"remoteName", &qv::GitMutationExpectation::remote_name},
                 qv::json::Field{"remoteIdentity", &qv::GitMutationExpectation::remote_identity}};
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::GitMutationExpectation)

}  // namespace qv::json
