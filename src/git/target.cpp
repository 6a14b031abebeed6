#include "git/target.h"

#include <array>

#include "errors/app_error.h"
#include "text/unicode.h"

namespace qv {
namespace {

std::string string_field(const json::Node& node, std::string_view key) {
  const Json& value = node.value();
  const auto it = value.find(std::string(key));
  if (it == value.end()) node.missing_field(key);
  if (node.has_duplicate(key)) node.duplicate_field(key);
  return json::decode<std::string>(json::Node(*it, node, key));
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

GitTarget decode_git_target(const json::CommandArgs& args) { return args.get<GitTarget>("target"); }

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

qv::GitTarget qv::json::Codec<qv::GitTarget>::decode(const Node& node) {
  const Json& value = node.value();
  if (!value.is_object()) node.invalid_type(expected());
  const auto kind = value.find("kind");
  if (kind == value.end()) node.missing_field("kind");
  if (node.has_duplicate("kind")) node.duplicate_field("kind");
  const Node kind_node(*kind, node, std::string_view("kind"));
  if (!kind->is_string()) kind_node.invalid_type("variant identifier");
  const std::string& name = kind->get_ref<const std::string&>();
  if (name == "local") return GitTarget::local(string_field(node, "root"));
  if (name == "ssh") {
    std::string profile_id = string_field(node, "profileId");
    std::string path = string_field(node, "path");
    return GitTarget::ssh(std::move(profile_id), std::move(path));
  }
  static constexpr std::array<std::string_view, 2> variants{"local", "ssh"};
  kind_node.unknown_variant(name, variants);
}

qv::Json qv::json::Codec<qv::GitTarget>::encode(const qv::GitTarget& target) {
  Json out = Json::object();
  if (const auto* local = std::get_if<GitTarget::Local>(&target.value)) {
    out["kind"] = "local";
    out["root"] = local->root;
  } else {
    const auto& ssh = std::get<GitTarget::Ssh>(target.value);
    out["kind"] = "ssh";
    out["profileId"] = ssh.profile_id;
    out["path"] = ssh.path;
  }
  return out;
}
