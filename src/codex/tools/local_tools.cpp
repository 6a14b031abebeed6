#include "codex/tools/local_tools.h"

#include <string>
#include <vector>

#include "codex/tool_helpers.h"
#include "database/connection.h"
#include "database/connection_key.h"
#include "errors/app_error.h"
#include "json/json.h"
#include "local/local_entries.h"
#include "local/local_files.h"
#include "local/local_listing.h"
#include "local/local_paths.h"
#include "profiles/profile_store.h"
#include "spreadsheet/write/blank_workbook.h"
#include "ssh/session_registry.h"

namespace qv {
namespace {

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

AuthorizedLocalRoots& roots_of(const CodexToolCall& call) { return *call.handles.local_workspaces->roots; }

Json connection_entry(const CodexToolCall& call, const Profile& profile) {
  bool connected = false;
  Json active_database = nullptr;
  switch (profile.kind) {
    case ProfileKind::Ssh:
      if (call.handles.ssh_sessions) {
        connected = find_window_profile_session(*call.handles.ssh_sessions, call.owner_label, profile.id).has_value();
      }
      break;
    case ProfileKind::S3:
      // An S3 profile has no live connection to report: each use builds its
      // own client.
      break;
    case ProfileKind::Database:
      if (call.handles.databases) {
        const auto info = read_database_connection_info(*call.handles.databases,
                                                        database_connection_key(call.owner_label, profile.id));
        if (info) {
          connected = true;
          active_database = info->database;
        }
      }
      break;
  }
  // Never a credential: no key path, access key id or password reaches the
  // agent.
  Json entry = Json::object();
  entry["activeDatabase"] = std::move(active_database);
  entry["bucket"] = optional_text(profile.bucket);
  entry["configuredDatabase"] = optional_text(profile.database);
  entry["connected"] = connected;
  entry["databaseEngine"] = profile.db_engine ? json::Codec<DbEngine>::encode(*profile.db_engine) : Json(nullptr);
  entry["environment"] = environment_tag_to_json(profile.environment);
  entry["host"] = optional_text(profile.host);
  entry["id"] = profile.id;
  entry["kind"] = json::Codec<ProfileKind>::encode(profile.kind);
  entry["name"] = profile.name;
  entry["port"] = profile.port ? Json(*profile.port) : Json(nullptr);
  entry["region"] = optional_text(profile.region);
  entry["remoteDir"] = optional_text(profile.remote_dir);
  entry["username"] = optional_text(profile.username);
  return entry;
}

}  // namespace

Json run_list_connections(const CodexToolCall& call) {
  Json entries = Json::array();
  if (!call.handles.profiles) return entries;
  for (const Profile& profile : call.handles.profiles->list_profiles()) {
    // A dropped call stops between profiles; it has changed nothing.
    if (call.cancel.is_cancelled()) throw workspace_untrusted_error();
    entries.push_back(connection_entry(call, profile));
  }
  return entries;
}

Json run_local_list_roots(const CodexToolCall& call) {
  Json roots = Json::array();
  for (std::string& root : list_authorized_local_roots(roots_of(call))) roots.push_back(std::move(root));
  Json result = Json::object();
  result["roots"] = std::move(roots);
  return result;
}

Json run_local_list(const CodexToolCall& call) {
  const std::string root = require_tool_string_argument(call.arguments, "root");
  const std::string path = require_tool_string_argument(call.arguments, "path");
  const std::string target = join_tool_local_path(root, path);
  Json entries = Json::array();
  for (const LocalEntry& entry : list_local_dir(roots_of(call), root, target)) {
    entries.push_back(json::Codec<LocalEntry>::encode(entry));
  }
  return cap_tool_list_result(std::move(entries));
}

Json run_local_read_text(const CodexToolCall& call) {
  const std::string root = require_tool_string_argument(call.arguments, "root");
  const std::string path = require_tool_string_argument(call.arguments, "path");
  const std::string target = join_tool_local_path(root, path);
  LocalTextFile file = load_local_text_file(roots_of(call), root, target);
  return build_tool_text_result("path", std::move(file.path), file.content, file.size);
}

Json run_local_write_text(const CodexToolCall& call) {
  const std::string root = require_tool_string_argument(call.arguments, "root");
  const std::string path = require_tool_string_argument(call.arguments, "path");
  const std::string target = join_tool_local_path(root, path);
  const std::string content = require_tool_string_argument(call.arguments, "content");
  // Refused before any file is looked at, authorised root or not.
  check_tool_write_size(content.size());

  AuthorizedLocalRoots& roots = roots_of(call);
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
    saved = save_local_file_checked(roots, *call.handles.local_workspaces->saves, root, target, content,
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

}  // namespace qv
