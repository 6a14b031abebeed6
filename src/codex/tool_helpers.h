// Small records, conversions and checks that the agent's workbench tools
// share: required text arguments, a new local file's target, the JSON forms
// of saved remote files, listings, columns and environment tags, the request
// lookup, the approval preview of a tool's arguments, and the browser tools'
// checks and picks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apiclient/model.h"
#include "browser/capture.h"
#include "codex/codex_manager.h"
#include "database/catalog_records.h"
#include "json/json_fwd.h"
#include "profiles/profile.h"
#include "sftp/listing.h"
#include "sftp/save.h"

namespace qv {

// The text member, or the validation error naming it.
std::string require_tool_string_argument(const Json& arguments, std::string_view name);
// (parent folder, file name) of a local file to create.
std::pair<std::string, std::string> local_write_target_parts(const std::string& path);
Json file_stat_to_json(const SftpWriteResult& saved);
Json remote_entries_to_json(const std::vector<SftpDirEntry>& entries);
Json columns_to_json(const std::vector<DbColumn>& columns);
Json environment_tag_to_json(const std::optional<Environment>& tag);
std::optional<ApiRequest> find_api_request_by_id(const std::vector<ApiRequest>& requests, std::string_view id);
// The arguments without "requestId", pretty-printed with sorted members.
std::optional<std::string> approval_arguments_preview(const Json& arguments);
// (owner window, bound browser session) when the agent may drive the browser.
std::pair<std::string, std::string> check_browser_control_allowed(const CodexConversationPolicy& policy);
// A JSON integer that is not negative (a fraction, a text or null is none);
// the second form reads the member of an arguments object.
std::optional<std::uint64_t> tool_non_negative_integer(const Json* value);
std::optional<std::uint64_t> tool_non_negative_integer(const Json& arguments, std::string_view name);
// A non-negative integer node id within 64 bits; null for an absent member.
std::uint64_t require_backend_dom_node_id(const Json* value);
// Newest first, at most `count`: warnings and errors.
std::vector<browser::BrowserConsoleEntry> recent_console_problems(
    const std::vector<browser::BrowserConsoleEntry>& entries, std::size_t count);
// Newest first, at most `count`: failed requests and answers of 400 or more.
std::vector<browser::BrowserNetworkEntry> recent_failed_requests(
    const std::vector<browser::BrowserNetworkEntry>& entries, std::size_t count);

}  // namespace qv
