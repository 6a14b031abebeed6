#include "local/agent_tools.h"

#include <filesystem>
#include <string>
#include <vector>

#include "agent_tools/agent_tool.h"
#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/json.h"
#include "local/local_entries.h"
#include "local/local_files.h"
#include "local/local_listing.h"
#include "local/local_paths.h"
#include "local/local_registry.h"
#include "spreadsheet/write/blank_workbook.h"
#include "text/utf8.h"

namespace qv {
namespace {

AuthorizedLocalRoots& roots_of(const LocalRegistry& local) { return *local.roots; }

}  // namespace

Json run_local_list_roots(const LocalRegistry& local) {
  Json roots = Json::array();
  for (std::string& root : list_authorized_local_roots(roots_of(local))) roots.push_back(std::move(root));
  Json result = Json::object();
  result["roots"] = std::move(roots);
  return result;
}

Json run_local_list(const LocalRegistry& local, const AgentToolCall& call) {
  const std::string root = require_tool_string_argument(call.arguments, "root");
  const std::string path = require_tool_string_argument(call.arguments, "path");
  const std::string target = join_tool_local_path(root, path);
  Json entries = Json::array();
  for (const LocalEntry& entry : list_local_dir(roots_of(local), root, target)) {
    entries.push_back(json::Codec<LocalEntry>::encode(entry));
  }
  return cap_tool_list_result(std::move(entries));
}

Json run_local_read_text(const LocalRegistry& local, const AgentToolCall& call) {
  const std::string root = require_tool_string_argument(call.arguments, "root");
  const std::string path = require_tool_string_argument(call.arguments, "path");
  const std::string target = join_tool_local_path(root, path);
  LocalTextFile file = load_local_text_file(roots_of(local), root, target);
  return build_tool_text_result("path", std::move(file.path), file.content, file.size);
}

Json run_local_write_text(const LocalRegistry& local, const AgentToolCall& call) {
  const std::string root = require_tool_string_argument(call.arguments, "root");
  const std::string path = require_tool_string_argument(call.arguments, "path");
  const std::string target = join_tool_local_path(root, path);
  const std::string content = require_tool_string_argument(call.arguments, "content");
  // Refused before any file is looked at, authorised root or not.
  check_tool_write_size(content.size());

  AuthorizedLocalRoots& roots = roots_of(local);
  std::string expected_hash;
  bool created = false;
  try {
    expected_hash = load_local_text_file(roots, root, target).content_hash;
  } catch (const AppError& error) {
    if (error.kind != AppErrorKind::NotFound) throw;
    const auto [parent, name] = local_write_target_parts(target);
    create_local_file(roots, root, parent, name, blank_workbook_for);
    // A failure here leaves the new empty file in place: it could not be
    // read back, so it is not ours to judge.
    expected_hash = load_local_text_file(roots, root, target).content_hash;
    created = true;
  }
  LocalWriteResult saved;
  try {
    saved = save_local_file_checked(roots, *local.saves, root, target, content,
                                    /*allow_empty_overwrite=*/true, expected_hash);
  } catch (const AppError&) {
    if (created) {
      try {
        delete_local_path(roots, root, target);
      } catch (const AppError&) {
        // The save's error is the one worth reporting.
      }
    }
    throw;
  }
  Json result = Json::object();
  result["contentHash"] = std::move(saved.content_hash);
  result["created"] = created;
  result["path"] = target;
  result["size"] = saved.size;
  return result;
}
std::string join_tool_local_path(std::string_view root, std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  return (std::filesystem::path(root) / std::filesystem::path(path)).string();
}

std::pair<std::string, std::string> local_write_target_parts(const std::string& path) {
  std::string_view text = path;
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  const auto slash = text.rfind('/');
  const std::string_view parent =
      slash == std::string_view::npos ? std::string_view() : text.substr(0, slash == 0 ? 1 : slash);
  const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (slash == std::string_view::npos || text == "/" || !text::is_valid_utf8(parent)) {
    throw validation_error("O arquivo local não possui uma pasta de destino válida.");
  }
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name)) {
    throw validation_error("O arquivo local não possui um nome válido.");
  }
  return {std::string(parent), std::string(name)};
}

}  // namespace qv
