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

#include "json/codec_fwd.h"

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
struct Codec<SearchCaseMode> : Declared<SearchCaseMode> {};

template <>
struct Codec<WorkspaceEntrySource> : Declared<WorkspaceEntrySource> {};

template <>
struct Codec<WorkspaceSearchEventKind> : Declared<WorkspaceSearchEventKind> {};

template <>
struct Codec<WorkspaceSearchErrorCategory> : Declared<WorkspaceSearchErrorCategory> {};

template <>
struct Codec<WorkspaceSearchOptions> : Declared<WorkspaceSearchOptions> {};

template <>
struct Codec<SearchBufferSnapshot> : Declared<SearchBufferSnapshot> {};

template <>
struct Codec<SearchMatchRange> : Declared<SearchMatchRange> {};

template <>
struct Codec<WorkspaceReplaceFile> : Declared<WorkspaceReplaceFile> {};

template <>
struct Codec<WorkspaceSearchMatch> : Declared<WorkspaceSearchMatch> {};

template <>
struct Codec<WorkspaceSearchStats> : Declared<WorkspaceSearchStats> {};

template <>
struct Codec<WorkspaceFileEntry> : Declared<WorkspaceFileEntry> {};

template <>
struct Codec<WorkspaceReplaceResult> : Declared<WorkspaceReplaceResult> {};

// Written only: keys left out as the event's kind requires.
template <>
struct Codec<WorkspaceSearchEvent> {
  static std::string expected() { return "struct WorkspaceSearchEvent"; }
  static Json encode(const WorkspaceSearchEvent& event);
};

}  // namespace qv::json

QV_JSON_DECLARED(qv::SearchCaseMode)
QV_JSON_DECLARED(qv::WorkspaceEntrySource)
QV_JSON_DECLARED(qv::WorkspaceSearchEventKind)
QV_JSON_DECLARED(qv::WorkspaceSearchErrorCategory)
QV_JSON_DECLARED(qv::WorkspaceSearchOptions)
QV_JSON_DECLARED(qv::SearchBufferSnapshot)
QV_JSON_DECLARED(qv::SearchMatchRange)
QV_JSON_DECLARED(qv::WorkspaceReplaceFile)
QV_JSON_DECLARED(qv::WorkspaceSearchMatch)
QV_JSON_DECLARED(qv::WorkspaceSearchStats)
QV_JSON_DECLARED(qv::WorkspaceFileEntry)
QV_JSON_DECLARED(qv::WorkspaceReplaceResult)
