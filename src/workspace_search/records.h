// The records the find-in-files area exchanges with the UI: search options,
// editor buffers, replace requests, match ranges, hits, counters, the event
// payload and file-list entries, with their JSON forms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/decode.h"

namespace qv {

enum class SearchCaseMode : std::uint8_t { Smart, Sensitive, Insensitive };

enum class WorkspaceEntrySource : std::uint8_t { Local, Remote, UnsavedBuffer };

enum class WorkspaceSearchEventKind : std::uint8_t {
  Started,
  Batch,
  Progress,
  Completed,
  NoMatch,
  Partial,
  Canceled,
  Error,
};

enum class WorkspaceSearchErrorCategory : std::uint8_t {
  RgNotFound,
  RootNotFound,
  PermissionDenied,
  SshDisconnected,
  Timeout,
  InvalidRegex,
  Unknown,
};

struct WorkspaceSearchOptions {
  bool regex = false;
  SearchCaseMode case_mode = SearchCaseMode::Smart;
  bool whole_word = false;
  bool multiline = false;
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  bool use_ignore_files = true;
  bool use_global_ignore_files = true;
  bool search_hidden = false;
  bool follow_symlinks = false;
  std::uint64_t max_file_size = 1048576;
  std::uint64_t max_results = 10000;
  std::uint64_t context_lines = 1;

  friend bool operator==(const WorkspaceSearchOptions&, const WorkspaceSearchOptions&) = default;
};

struct SearchBufferSnapshot {
  std::string path;
  std::string content;
  bool dirty = false;
};

struct SearchMatchRange {
  std::uint32_t start_line = 0;
  std::uint32_t start_column = 0;
  std::uint32_t end_line = 0;
  std::uint32_t end_column = 0;
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;

  friend bool operator==(const SearchMatchRange&, const SearchMatchRange&) = default;
};

struct WorkspaceReplaceFile {
  std::string path;
  std::string snapshot_hash;
  std::vector<SearchMatchRange> ranges;
  std::vector<std::string> expected_texts;
};

struct WorkspaceSearchMatch {
  std::string path;
  std::string relative_path;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::string preview;
  std::vector<std::string> context_before;
  std::vector<std::string> context_after;
  std::vector<SearchMatchRange> ranges;
  WorkspaceEntrySource source = WorkspaceEntrySource::Local;
  std::string snapshot_hash;
};

struct WorkspaceSearchStats {
  std::uint64_t files_scanned = 0;
  std::uint64_t files_skipped = 0;
  std::uint64_t binary_skipped = 0;
  std::uint64_t large_skipped = 0;
  std::uint64_t matches = 0;
  std::uint64_t duration_ms = 0;
  bool limit_reached = false;
  bool truncated = false;

  friend bool operator==(const WorkspaceSearchStats&, const WorkspaceSearchStats&) = default;
};

struct WorkspaceSearchEvent {
  std::string request_id;
  std::uint64_t generation = 0;
  std::string context_id;
  std::string workspace_root;
  std::string query_id;
  WorkspaceSearchEventKind kind = WorkspaceSearchEventKind::Started;
  std::vector<WorkspaceSearchMatch> matches;
  std::optional<WorkspaceSearchStats> stats;
  std::optional<std::string> message;
  std::optional<std::string> engine;
  std::optional<WorkspaceSearchErrorCategory> error_category;
  std::optional<std::string> diagnostic;
  std::optional<std::uint32_t> exit_code;
};

struct WorkspaceFileEntry {
  std::string path;
  std::string relative_path;
  std::uint64_t size = 0;
  bool hidden = false;
  WorkspaceEntrySource source = WorkspaceEntrySource::Local;

  friend bool operator==(const WorkspaceFileEntry&, const WorkspaceFileEntry&) = default;
};

// What a replace changed: files written and ranges replaced in them.
struct WorkspaceReplaceResult {
  std::uint64_t files_changed = 0;
  std::uint64_t replacements = 0;

  friend bool operator==(const WorkspaceReplaceResult&, const WorkspaceReplaceResult&) = default;
};

// The compact text with all thirteen option keys in declaration order, so
// that equal options always give the same text (part of a cache key).
std::string canonical_options_text(const WorkspaceSearchOptions& options);

Json event_to_json(const WorkspaceSearchEvent& event);

}  // namespace qv

namespace qv::json {

template <>
struct Codec<SearchCaseMode> : Enum<SearchCaseMode> {
  static constexpr std::string_view name = "SearchCaseMode";
  static constexpr std::array variants{
      std::pair{SearchCaseMode::Smart, std::string_view("smart")},
      std::pair{SearchCaseMode::Sensitive, std::string_view("sensitive")},
      std::pair{SearchCaseMode::Insensitive, std::string_view("insensitive")},
  };
};

template <>
struct Codec<WorkspaceEntrySource> : Enum<WorkspaceEntrySource> {
  static constexpr std::string_view name = "WorkspaceEntrySource";
  static constexpr std::array variants{
      std::pair{WorkspaceEntrySource::Local, std::string_view("local")},
      std::pair{WorkspaceEntrySource::Remote, std::string_view("remote")},
      std::pair{WorkspaceEntrySource::UnsavedBuffer, std::string_view("unsaved_buffer")},
  };
};

template <>
struct Codec<WorkspaceSearchEventKind> : Enum<WorkspaceSearchEventKind> {
  static constexpr std::string_view name = "WorkspaceSearchEventKind";
  static constexpr std::array variants{
      std::pair{WorkspaceSearchEventKind::Started, std::string_view("started")},
      std::pair{WorkspaceSearchEventKind::Batch, std::string_view("batch")},
      std::pair{WorkspaceSearchEventKind::Progress, std::string_view("progress")},
      std::pair{WorkspaceSearchEventKind::Completed, std::string_view("completed")},
      std::pair{WorkspaceSearchEventKind::NoMatch, std::string_view("no_match")},
      std::pair{WorkspaceSearchEventKind::Partial, std::string_view("partial")},
      std::pair{WorkspaceSearchEventKind::Canceled, std::string_view("canceled")},
      std::pair{WorkspaceSearchEventKind::Error, std::string_view("error")},
  };
};

template <>
struct Codec<WorkspaceSearchErrorCategory> : Enum<WorkspaceSearchErrorCategory> {
  static constexpr std::string_view name = "WorkspaceSearchErrorCategory";
  static constexpr std::array variants{
      std::pair{WorkspaceSearchErrorCategory::RgNotFound, std::string_view("RG_NOT_FOUND")},
      std::pair{WorkspaceSearchErrorCategory::RootNotFound, std::string_view("ROOT_NOT_FOUND")},
      std::pair{WorkspaceSearchErrorCategory::PermissionDenied, std::string_view("PERMISSION_DENIED")},
      std::pair{WorkspaceSearchErrorCategory::SshDisconnected, std::string_view("SSH_DISCONNECTED")},
      std::pair{WorkspaceSearchErrorCategory::Timeout, std::string_view("TIMEOUT")},
      std::pair{WorkspaceSearchErrorCategory::InvalidRegex, std::string_view("INVALID_REGEX")},
      std::pair{WorkspaceSearchErrorCategory::Unknown, std::string_view("UNKNOWN")},
  };
};

template <>
struct Codec<WorkspaceSearchOptions> : Record<WorkspaceSearchOptions> {
  static constexpr std::string_view name = "WorkspaceSearchOptions";
  static constexpr auto fields = std::tuple{
      Field{"regex", &WorkspaceSearchOptions::regex, kDefaulted},
      Field{"caseMode", &WorkspaceSearchOptions::case_mode, kDefaulted},
      Field{"wholeWord", &WorkspaceSearchOptions::whole_word, kDefaulted},
      Field{"multiline", &WorkspaceSearchOptions::multiline, kDefaulted},
      Field{"include", &WorkspaceSearchOptions::include, kDefaulted},
      Field{"exclude", &WorkspaceSearchOptions::exclude, kDefaulted},
      Field{"useIgnoreFiles", &WorkspaceSearchOptions::use_ignore_files, kDefaulted},
      Field{"useGlobalIgnoreFiles", &WorkspaceSearchOptions::use_global_ignore_files, kDefaulted},
      Field{"searchHidden", &WorkspaceSearchOptions::search_hidden, kDefaulted},
      Field{"followSymlinks", &WorkspaceSearchOptions::follow_symlinks, kDefaulted},
      Field{"maxFileSize", &WorkspaceSearchOptions::max_file_size, kDefaulted},
      Field{"maxResults", &WorkspaceSearchOptions::max_results, kDefaulted},
      Field{"contextLines", &WorkspaceSearchOptions::context_lines, kDefaulted},
  };
};

template <>
struct Codec<SearchBufferSnapshot> : Record<SearchBufferSnapshot> {
  static constexpr std::string_view name = "SearchBufferSnapshot";
  static constexpr auto fields = std::tuple{
      Field{"path", &SearchBufferSnapshot::path},
      Field{"content", &SearchBufferSnapshot::content},
      Field{"dirty", &SearchBufferSnapshot::dirty},
  };
};

template <>
struct Codec<SearchMatchRange> : Record<SearchMatchRange> {
  static constexpr std::string_view name = "SearchMatchRange";
  static constexpr auto fields = std::tuple{
      Field{"startLine", &SearchMatchRange::start_line},
      Field{"startColumn", &SearchMatchRange::start_column},
      Field{"endLine", &SearchMatchRange::end_line},
      Field{"endColumn", &SearchMatchRange::end_column},
      Field{"startByte", &SearchMatchRange::start_byte},
      Field{"endByte", &SearchMatchRange::end_byte},
  };
};

template <>
struct Codec<WorkspaceReplaceFile> : Record<WorkspaceReplaceFile> {
  static constexpr std::string_view name = "WorkspaceReplaceFile";
  static constexpr auto fields = std::tuple{
      Field{"path", &WorkspaceReplaceFile::path},
      Field{"snapshotHash", &WorkspaceReplaceFile::snapshot_hash},
      Field{"ranges", &WorkspaceReplaceFile::ranges},
      Field{"expectedTexts", &WorkspaceReplaceFile::expected_texts, kDefaulted},
  };
};

template <>
struct Codec<WorkspaceSearchMatch> : Record<WorkspaceSearchMatch> {
  static constexpr std::string_view name = "WorkspaceSearchMatch";
  static constexpr auto fields = std::tuple{
      Field{"path", &WorkspaceSearchMatch::path},
      Field{"relativePath", &WorkspaceSearchMatch::relative_path},
      Field{"line", &WorkspaceSearchMatch::line},
      Field{"column", &WorkspaceSearchMatch::column},
      Field{"preview", &WorkspaceSearchMatch::preview},
      Field{"contextBefore", &WorkspaceSearchMatch::context_before},
      Field{"contextAfter", &WorkspaceSearchMatch::context_after},
      Field{"ranges", &WorkspaceSearchMatch::ranges},
      Field{"source", &WorkspaceSearchMatch::source},
      Field{"snapshotHash", &WorkspaceSearchMatch::snapshot_hash},
  };
};

template <>
struct Codec<WorkspaceSearchStats> : Record<WorkspaceSearchStats> {
  static constexpr std::string_view name = "WorkspaceSearchStats";
  static constexpr auto fields = std::tuple{
      Field{"filesScanned", &WorkspaceSearchStats::files_scanned},
      Field{"filesSkipped", &WorkspaceSearchStats::files_skipped},
      Field{"binarySkipped", &WorkspaceSearchStats::binary_skipped},
      Field{"largeSkipped", &WorkspaceSearchStats::large_skipped},
      Field{"matches", &WorkspaceSearchStats::matches},
      Field{"durationMs", &WorkspaceSearchStats::duration_ms},
      Field{"limitReached", &WorkspaceSearchStats::limit_reached},
      Field{"truncated", &WorkspaceSearchStats::truncated},
  };
};

template <>
struct Codec<WorkspaceFileEntry> : Record<WorkspaceFileEntry> {
  static constexpr std::string_view name = "WorkspaceFileEntry";
  static constexpr auto fields = std::tuple{
      Field{"path", &WorkspaceFileEntry::path},
      Field{"relativePath", &WorkspaceFileEntry::relative_path},
      Field{"size", &WorkspaceFileEntry::size},
      Field{"hidden", &WorkspaceFileEntry::hidden},
      Field{"source", &WorkspaceFileEntry::source},
  };
};

template <>
struct Codec<WorkspaceReplaceResult> : Record<WorkspaceReplaceResult> {
  static constexpr std::string_view name = "WorkspaceReplaceResult";
  static constexpr auto fields = std::tuple{
      Field{"filesChanged", &WorkspaceReplaceResult::files_changed},
      Field{"replacements", &WorkspaceReplaceResult::replacements},
  };
};

// Written only: keys left out as the event's kind requires.
template <>
struct Codec<WorkspaceSearchEvent> {
  static std::string expected() { return "struct WorkspaceSearchEvent"; }
  static Json encode(const WorkspaceSearchEvent& event) { return event_to_json(event); }
};

}  // namespace qv::json
