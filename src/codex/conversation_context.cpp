#include "codex/conversation_context.h"

#include <algorithm>
#include <set>

#include "codex/path_names.h"
#include "text/ascii.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace qv {
namespace {

constexpr std::size_t kInstructionSourcesLimit = 32;

// The parent folder's last component of a path ("" when there is none).
std::string_view parent_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string_view parent = path.substr(0, slash);
  if (parent.empty()) return {};
  return path_last_component(parent).value_or("");
}

}  // namespace

bool is_api_client_context(const std::optional<std::string>& application_context) {
  return application_context && *application_context == kApiClientContext;
}

std::vector<std::string> list_instruction_sources(const Json& answer) {
  std::vector<std::string> kept;
  if (!answer.is_object()) return kept;
  const auto found = answer.find("instructionSources");
  if (found == answer.end() || !found->is_array()) return kept;
  std::set<std::string> seen;
  for (const Json& element : *found) {
    if (kept.size() >= kInstructionSourcesLimit) break;
    if (!element.is_string()) continue;
    const std::string& text = element.get_ref<const std::string&>();
    if (text::is_blank(text) || !seen.insert(text).second) continue;
    kept.push_back(text);
  }
  return kept;
}

std::string normalize_agent_path(std::string_view path) {
  std::string out = std::string(text::trim_white_space(path));
  std::replace(out.begin(), out.end(), '\\', '/');
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

bool agent_paths_equal(std::string_view a, std::string_view b) {
  return normalize_agent_path(a) == normalize_agent_path(b);
}

bool is_isolated_agent_cwd(std::string_view path) {
  const std::string_view parent = parent_name(path);
  if (!text::is_valid_utf8(parent) || text::scalar_count(parent) != 12) return false;
  return text::ascii_lower(parent) == "codex-remote";
}

std::string local_context_label(std::string_view folder) {
  const std::string_view name = path_last_component(folder).value_or("");
  if (name.empty() || name == "/" || !text::is_valid_utf8(name)) return "Pasta local";
  return std::string(name);
}

}  // namespace qv
