// Reads what a remote grep engine prints (rg JSON records, git grep or grep
// records whose names end with a NUL) into search matches, keeps those inside
// the folder that pass the include, exclude, hidden and editor-buffer rules,
// counts them against the result limit and sends them to the window in
// batches of 32.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "remote_search/remote_engine.h"
#include "workspace_search/events.h"
#include "workspace_search/records.h"

namespace qv {

inline constexpr std::size_t kRemoteSearchBatchSize = 32;

struct RemoteSearchCollector {
  SearchEventSink emit;
  std::string request_id;
  WorkspaceSearchIdentity identity;
  // The folder as the UI sent it; full result paths are built under it.
  std::string root;
  std::string query;
  WorkspaceSearchOptions options;
  std::string pending;
  std::vector<WorkspaceSearchMatch> batch;
  WorkspaceSearchStats stats;
  std::unordered_set<std::string> buffer_paths;
  std::unordered_set<std::string> files_with_matches;
  std::uint64_t generation = 0;
  std::uint64_t limit = 1;
  RemoteSearchEngine mode = RemoteSearchEngine::Ripgrep;
  // Called once, when output arrives after the limit was reached: the remote
  // command has nothing more to give and should be stopped.
  std::function<void()> on_limit_reached;
};

RemoteSearchCollector new_remote_search_collector(SearchEventSink emit, std::string request_id,
                                                  std::uint64_t generation, WorkspaceSearchIdentity identity,
                                                  RemoteSearchEngine mode, std::string query,
                                                  WorkspaceSearchOptions options, std::uint64_t limit,
                                                  std::unordered_set<std::string> buffer_paths);

// One chunk of standard output; complete records are handled now, the rest
// waits (a record may be split anywhere, inside a character too). A record is
// one line, except that a grep record's name may hold line breaks of its own.
void push_remote_output(RemoteSearchCollector& collector, std::string_view chunk);
// The last unterminated line, then the last partial batch.
void finish_remote_output(RemoteSearchCollector& collector);
void handle_remote_output_line(RemoteSearchCollector& collector, std::string_view line);

std::optional<WorkspaceSearchMatch> parse_rg_json_match(std::string_view root, std::string_view line);
// One grep or git grep record: the name, a NUL, the line number, ":" or a
// NUL, and the line's text. A name is taken as it is (a backslash or a colon
// is part of it).
std::optional<WorkspaceSearchMatch> parse_grep_output_line(std::string_view root, std::string_view line,
                                                           std::string_view query,
                                                           const WorkspaceSearchOptions& options);

}  // namespace qv
