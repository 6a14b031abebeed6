#include "remote_search/collector.h"

#include <limits>

#include "json/json.h"
#include "remote_search/remote_events.h"
#include "text/unicode.h"
#include "text/utf8.h"
#include "workspace_search/matcher.h"

namespace qv {
namespace {

std::string engine_relative_path(std::string_view reported) {
  while (reported.starts_with("./")) reported.remove_prefix(2);
  return std::string(reported);
}

// Where the record that begins at `start` ends (its line feed), or npos while
// it is incomplete. A grep record's name ends with a NUL and may itself hold
// line feeds: only a line feed after that NUL ends the record.
std::size_t record_end(RemoteSearchEngine mode, std::string_view pending, std::size_t start) {
  if (mode == RemoteSearchEngine::Ripgrep) return pending.find('\n', start);
  const std::size_t name_end = pending.find('\0', start);
  if (name_end == std::string_view::npos) return std::string_view::npos;
  return pending.find('\n', name_end + 1);
}

std::optional<std::uint64_t> unsigned_member(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  }
  return std::nullopt;
}

// 1 + characters of `preview` before byte `offset`; an offset inside a
// character counts from that character's first byte.
std::uint32_t column_at(std::string_view preview, std::uint64_t offset) {
  std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(offset, preview.size()));
  while (end > 0 && end < preview.size() && (static_cast<unsigned char>(preview[end]) & 0xC0) == 0x80) --end;
  return static_cast<std::uint32_t>(1 + text::scalar_count(preview.substr(0, end)));
}

bool has_hidden_segment(std::string_view relative) {
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    if (slash > start && relative[start] == '.') return true;
    start = slash + 1;
  }
  return false;
}

bool passes_filters(const RemoteSearchCollector& collector, const WorkspaceSearchMatch& match) {
  const auto& options = collector.options;
  if (!options.include.empty()) {
    bool included = false;
    for (const std::string& pattern : options.include) {
      if (glob_matches_path(pattern, match.relative_path)) {
        included = true;
        break;
      }
    }
    if (!included) return false;
  }
  for (const std::string& pattern : options.exclude) {
    if (glob_matches_path(pattern, match.relative_path)) return false;
  }
  if (!options.search_hidden && has_hidden_segment(match.relative_path)) return false;
  return !collector.buffer_paths.contains(normalize_remote_path(match.path));
}

void send_batch(RemoteSearchCollector& collector) {
  if (collector.batch.empty()) return;
  std::vector<WorkspaceSearchMatch> batch;
  batch.swap(collector.batch);
  emit_search_batch_event(collector.emit, collector.identity, collector.request_id, collector.generation,
                          std::move(batch));
}

void handle_complete_line(RemoteSearchCollector& collector, std::string_view raw) {
  const std::string decoded = text::utf8_lossy(raw);
  handle_remote_output_line(collector, text::trim_end_white_space(decoded));
}

}  // namespace

RemoteSearchCollector new_remote_search_collector(SearchEventSink emit, std::string request_id,
                                                  std::uint64_t generation, WorkspaceSearchIdentity identity,
                                                  RemoteSearchEngine mode, std::string query,
                                                  WorkspaceSearchOptions options, std::uint64_t limit,
                                                  std::unordered_set<std::string> buffer_paths) {
  RemoteSearchCollector collector;
  collector.emit = std::move(emit);
  collector.request_id = std::move(request_id);
  collector.generation = generation;
  collector.root = identity.workspace_root;
  collector.identity = std::move(identity);
  collector.mode = mode;
  collector.query = std::move(query);
  collector.options = std::move(options);
  collector.limit = limit;
  collector.buffer_paths = std::move(buffer_paths);
  return collector;
}

void push_remote_output(RemoteSearchCollector& collector, std::string_view chunk) {
  collector.pending.append(chunk);
  std::size_t start = 0;
  std::size_t newline;
  while ((newline = record_end(collector.mode, collector.pending, start)) != std::string::npos) {
    handle_complete_line(collector, std::string_view(collector.pending).substr(start, newline + 1 - start));
    start = newline + 1;
  }
  collector.pending.erase(0, start);
}

void finish_remote_output(RemoteSearchCollector& collector) {
  if (!collector.pending.empty()) {
    const std::string last = std::move(collector.pending);
    collector.pending.clear();
    handle_complete_line(collector, last);
  }
  send_batch(collector);
}

void handle_remote_output_line(RemoteSearchCollector& collector, std::string_view line) {
  if (collector.stats.matches >= collector.limit) {
    if (!collector.stats.limit_reached) {
      collector.stats.limit_reached = true;
      if (collector.on_limit_reached) collector.on_limit_reached();
    }
    return;
  }
  std::optional<WorkspaceSearchMatch> candidate;
  switch (collector.mode) {
    case RemoteSearchEngine::Ripgrep:
      candidate = parse_rg_json_match(collector.root, line);
      break;
    case RemoteSearchEngine::FindGrep:
      while (line.starts_with("./")) line.remove_prefix(2);
      [[fallthrough]];
    case RemoteSearchEngine::GitGrep:
      candidate = parse_grep_output_line(collector.root, line, collector.query, collector.options);
      break;
    case RemoteSearchEngine::Sftp:
      break;
  }
  if (!candidate || !passes_filters(collector, *candidate)) return;
  collector.stats.matches += 1;
  if (collector.files_with_matches.insert(candidate->path).second) collector.stats.files_scanned += 1;
  collector.batch.push_back(std::move(*candidate));
  if (collector.batch.size() >= kRemoteSearchBatchSize) send_batch(collector);
}

std::optional<WorkspaceSearchMatch> parse_rg_json_match(std::string_view root, std::string_view line) {
  Json record = Json::parse(line.begin(), line.end(), nullptr, false);
  if (record.is_discarded() || !record.is_object()) return std::nullopt;
  const auto type = record.find("type");
  if (type == record.end() || !type->is_string() || type->get_ref<const std::string&>() != "match") return std::nullopt;
  const auto data_it = record.find("data");
  if (data_it == record.end() || !data_it->is_object()) return std::nullopt;
  const Json& data = *data_it;

  const Json::json_pointer path_pointer("/path/text");
  if (!data.contains(path_pointer) || !data.at(path_pointer).is_string()) return std::nullopt;
  std::string relative = engine_relative_path(data.at(path_pointer).get_ref<const std::string&>());
  std::optional<std::string> full = normalize_remote_result_path(root, relative);
  if (!full) return std::nullopt;

  const std::optional<std::uint64_t> line_number = unsigned_member(data, "line_number");
  if (!line_number) return std::nullopt;

  const Json::json_pointer text_pointer("/lines/text");
  if (!data.contains(text_pointer) || !data.at(text_pointer).is_string()) return std::nullopt;
  std::string preview = data.at(text_pointer).get<std::string>();
  while (!preview.empty() && (preview.back() == '\r' || preview.back() == '\n')) preview.pop_back();

  const auto submatches = data.find("submatches");
  if (submatches == data.end() || !submatches->is_array() || submatches->empty()) return std::nullopt;
  const Json& first = submatches->front();
  if (!first.is_object()) return std::nullopt;
  const std::optional<std::uint64_t> start = unsigned_member(first, "start");
  const std::optional<std::uint64_t> end = unsigned_member(first, "end");
  if (!start || !end) return std::nullopt;
  const std::optional<std::uint64_t> absolute = unsigned_member(data, "absolute_offset");
  if (!absolute) return std::nullopt;

  const auto line_value = static_cast<std::uint32_t>(*line_number);
  SearchMatchRange range;
  range.start_byte = *absolute + *start;
  range.end_byte = *absolute + *end;
  range.start_line = line_value;
  range.end_line = line_value;
  range.start_column = column_at(preview, *start);
  range.end_column = column_at(preview, *end);

  WorkspaceSearchMatch match;
  match.path = std::move(*full);
  match.relative_path = std::move(relative);
  match.line = line_value;
  match.column = range.start_column;
  match.preview = std::move(preview);
  match.ranges.push_back(range);
  match.snapshot_hash.clear();
  match.source = WorkspaceEntrySource::Remote;
  return match;
}

std::optional<WorkspaceSearchMatch> parse_grep_output_line(std::string_view root, std::string_view line,
                                                           std::string_view query,
                                                           const WorkspaceSearchOptions& options) {
  // The name ends with a NUL; the line number with ":" (grep) or a NUL (git
  // grep).
  const std::size_t name_end = line.find('\0');
  if (name_end == std::string_view::npos) return std::nullopt;
  const std::size_t number_end = line.find_first_of(std::string_view(":\0", 2), name_end + 1);
  if (number_end == std::string_view::npos) return std::nullopt;

  std::string relative(line.substr(0, name_end));
  std::optional<std::string> full = normalize_remote_result_path(root, relative);
  if (!full) return std::nullopt;

  std::string_view digits = line.substr(name_end + 1, number_end - name_end - 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
    if (number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }

  const std::string_view text = line.substr(number_end + 1);
  std::vector<WorkspaceSearchMatch> hits;
  try {
    hits = search_text_matches(*full, relative, text, WorkspaceEntrySource::Remote, query, options);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (hits.empty()) return std::nullopt;

  WorkspaceSearchMatch match;
  match.path = std::move(*full);
  match.relative_path = std::move(relative);
  match.line = static_cast<std::uint32_t>(number);
  match.column = hits.front().column;
  match.preview = std::string(text);
  match.source = WorkspaceEntrySource::Remote;
  return match;
}

}  // namespace qv
