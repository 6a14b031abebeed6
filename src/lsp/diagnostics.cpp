// Diagnostics a server publishes: mapped back to the document's path,
// dropped when stale or outside the workspace, stored per server and
// document under the workspace's cap, then shown to every window.
#include <limits>
#include <utility>

#include "errors/app_error.h"
#include "json/json.h"
#include "json/members.h"
#include "json/write.h"
#include "lsp/manager.h"
#include "lsp/paths.h"
#include "text/digest.h"
#include "text/utf8.h"
#include "text/utf8_cut.h"

namespace qv {
namespace {

constexpr std::size_t kMaxDiagnosticMessageBytes = 8192;
constexpr std::size_t kMaxDiagnosticSourceBytes = 128;

// A JSON integer that is not negative, as a 64-bit number.
std::optional<std::uint64_t> non_negative(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const std::int64_t number = value->get<std::int64_t>();
    if (number >= 0) return static_cast<std::uint64_t>(number);
  }
  return std::nullopt;
}

const Json* path_member(const Json& object, std::initializer_list<std::string_view> names) {
  const Json* at = &object;
  for (std::string_view name : names) {
    at = json_member(*at, name);
    if (!at) return nullptr;
  }
  return at;
}

std::optional<std::int32_t> document_version(const Json* value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    const std::uint64_t number = value->get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(number);
  }
  const std::int64_t number = value->get<std::int64_t>();
  if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(number);
}

// One-based; a position past the 32-bit range is clamped to it.
std::uint32_t one_based(std::uint64_t position) {
  return position >= std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                : static_cast<std::uint32_t>(position + 1);
}

}  // namespace

std::optional<LspDiagnostic> parse_lsp_diagnostic(const Json& value, const LspDiagnosticContext& context) {
  const Json* message = json_member(value, "message");
  if (!message || !message->is_string()) return std::nullopt;
  const auto line = non_negative(path_member(value, {"range", "start", "line"}));
  const auto character = non_negative(path_member(value, {"range", "start", "character"}));
  if (!line || !character) return std::nullopt;

  LspDiagnostic record;
  record.server_id = context.server_id;
  record.workspace_id = context.workspace_id;
  record.path = context.path;
  record.document_version = context.version;
  record.stale = false;
  record.message = std::string(text::truncate_utf8(message->get_ref<const std::string&>(), kMaxDiagnosticMessageBytes));
  record.severity = 3;
  if (const auto severity = non_negative(json_member(value, "severity"))) {
    record.severity = *severity == 0 ? 1 : *severity >= 4 ? 4 : static_cast<std::uint8_t>(*severity);
  }
  record.line = one_based(*line);
  record.column = one_based(*character);
  const auto end_line = non_negative(path_member(value, {"range", "end", "line"}));
  const auto end_character = non_negative(path_member(value, {"range", "end", "character"}));
  record.end_line = end_line ? one_based(*end_line) : record.line;
  record.end_column = end_character ? one_based(*end_character) : record.column;
  if (const Json* source = json_member(value, "source"); source && source->is_string()) {
    record.source = std::string(text::truncate_utf8(source->get_ref<const std::string&>(), kMaxDiagnosticSourceBytes));
  }
  if (const Json* code = json_member(value, "code")) {
    if (code->is_string()) {
      record.code = code->get<std::string>();
    } else if (code->is_number()) {
      record.code = code->dump();
    }
  }
  std::string identity;
  identity.reserve(record.server_id.size() + record.path.size() + record.message.size() + 64);
  for (const std::string& part : {record.server_id, record.path, std::to_string(record.line),
                                  std::to_string(record.column), record.code.value_or(std::string())}) {
    identity += part;
    identity.push_back('\0');
  }
  identity += record.message;
  record.id = text::sha256_hex(identity);
  return record;
}

std::vector<LspDiagnostic> collect_lsp_diagnostics(const Json& diagnostics, const LspDiagnosticContext& context) {
  std::vector<LspDiagnostic> records;
  if (!diagnostics.is_array()) return records;
  const std::size_t offered = std::min(diagnostics.size(), kMaxPublishedDiagnostics);
  records.reserve(offered);
  for (std::size_t i = 0; i < offered; ++i) {
    if (auto record = parse_lsp_diagnostic(diagnostics[i], context)) records.push_back(std::move(*record));
  }
  return records;
}

void ingest_published_diagnostics(LspManager& manager, const LspBroadcast& broadcast, const Json& notification,
                                  const std::string& server_id, std::string* snapshot_buffer) {
  const Json* uri = path_member(notification, {"params", "uri"});
  if (!uri || !uri->is_string()) return;
  const std::optional<std::string> path = lsp_uri_to_path(uri->get_ref<const std::string&>());
  if (!path) return;

  struct Owner {
    std::string workspace_id;
    std::string root_path;
    std::optional<std::int32_t> open_version;
  };
  const std::optional<Owner> owner = manager.servers.read([&](const LspServerMap& map) -> std::optional<Owner> {
    const auto entry = map.find(server_id);
    if (entry == map.end()) return std::nullopt;
    Owner found{entry->second.snapshot.workspace_id, entry->second.root_path, std::nullopt};
    const auto open = entry->second.open_documents.find(*path);
    if (open != entry->second.open_documents.end()) found.open_version = open->second;
    return found;
  });
  if (!owner) return;
  try {
    check_lsp_document_path(owner->root_path, *path);
  } catch (const AppError&) {
    return;
  }
  const std::optional<std::int32_t> version = document_version(path_member(notification, {"params", "version"}));
  if (version && owner->open_version && *version < *owner->open_version) return;

  static const Json kNoDiagnostics = Json::array();
  const Json* published = path_member(notification, {"params", "diagnostics"});
  std::vector<LspDiagnostic> records = collect_lsp_diagnostics(
      published ? *published : kNoDiagnostics, LspDiagnosticContext{server_id, owner->workspace_id, *path, version});

  // Each record's snapshot text is written here, once, outside the lock.
  LspDiagnosticList list;
  list.reserve(records.size());
  for (LspDiagnostic& record : records) {
    std::string text = json::write_compact(to_json(record));
    list.push_back(LspStoredDiagnostic{std::move(record), std::move(text)});
  }

  const std::string key = lsp_diagnostic_key(server_id, *path);
  // The list it replaces is let go of after the lock.
  std::shared_ptr<const LspDiagnosticList> replaced;
  manager.diagnostics.write([&](LspDiagnosticStore& store) {
    std::size_t others = 0;
    for (const auto& [stored_key, stored] : store) {
      // Every record of a list carries the same workspace.
      if (stored_key != key && !stored->empty() && stored->front().record.workspace_id == owner->workspace_id) {
        others += stored->size();
      }
    }
    const std::size_t room = others >= kMaxWorkspaceDiagnostics ? 0 : kMaxWorkspaceDiagnostics - others;
    const auto found = store.find(key);
    if (list.size() > room) list.erase(list.begin() + static_cast<std::ptrdiff_t>(room), list.end());
    if (list.empty()) {
      if (found != store.end()) {
        replaced = std::move(found->second);
        store.erase(found);
      }
    } else if (found != store.end()) {
      replaced = std::exchange(found->second, std::make_shared<const LspDiagnosticList>(std::move(list)));
    } else {
      store.emplace(key, std::make_shared<const LspDiagnosticList>(std::move(list)));
    }
  });
  replaced.reset();
  emit_lsp_snapshot(manager, broadcast, owner->workspace_id, snapshot_buffer);
}

}  // namespace qv
