#include "workspace_search/records.h"

#include "json/declared_forms.h"
#include "json/write.h"

namespace qv {

std::string canonical_options_text(const WorkspaceSearchOptions& options) {
  // The record's codec writes every key in declaration order; the compact
  // writer escapes exactly what the canonical form asks for.
  return json::write_compact(json::encode(options));
}

Json event_to_json(const WorkspaceSearchEvent& event) { return json::encode(event); }

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<SearchCaseMode> {
  using Form = Enum<SearchCaseMode, JsonForm>;
  static constexpr std::string_view name = "SearchCaseMode";
  static constexpr std::array variants{
      std::pair{SearchCaseMode::Smart, std::string_view("smart")},
      std::pair{SearchCaseMode::Sensitive, std::string_view("sensitive")},
      std::pair{SearchCaseMode::Insensitive, std::string_view("insensitive")},
  };
};

template <>
struct JsonForm<WorkspaceEntrySource> {
  using Form = Enum<WorkspaceEntrySource, JsonForm>;
  static constexpr std::string_view name = "WorkspaceEntrySource";
  static constexpr std::array variants{
      std::pair{WorkspaceEntrySource::Local, std::string_view("local")},
      std::pair{WorkspaceEntrySource::Remote, std::string_view("remote")},
      std::pair{WorkspaceEntrySource::UnsavedBuffer, std::string_view("unsaved_buffer")},
  };
};

template <>
struct JsonForm<WorkspaceSearchEventKind> {
  using Form = Enum<WorkspaceSearchEventKind, JsonForm>;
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
struct JsonForm<WorkspaceSearchErrorCategory> {
  using Form = Enum<WorkspaceSearchErrorCategory, JsonForm>;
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
struct JsonForm<WorkspaceSearchOptions> {
  using Form = Record<WorkspaceSearchOptions, JsonForm>;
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
struct JsonForm<SearchBufferSnapshot> {
  using Form = Record<SearchBufferSnapshot, JsonForm>;
  static constexpr std::string_view name = "SearchBufferSnapshot";
  static constexpr auto fields = std::tuple{
      Field{"path", &SearchBufferSnapshot::path},
      Field{"content", &SearchBufferSnapshot::content},
      Field{"dirty", &SearchBufferSnapshot::dirty},
  };
};

template <>
struct JsonForm<SearchMatchRange> {
  using Form = Record<SearchMatchRange, JsonForm>;
  static constexpr std::string_view name = "SearchMatchRange";
  static constexpr auto fields = std::tuple{
      Field{"startLine", &SearchMatchRange::start_line}, Field{"startColumn", &SearchMatchRange::start_column},
      Field{"endLine", &SearchMatchRange::end_line},     Field{"endColumn", &SearchMatchRange::end_column},
      Field{"startByte", &SearchMatchRange::start_byte}, Field{"endByte", &SearchMatchRange::end_byte},
  };
};

template <>
struct JsonForm<WorkspaceReplaceFile> {
  using Form = Record<WorkspaceReplaceFile, JsonForm>;
  static constexpr std::string_view name = "WorkspaceReplaceFile";
  static constexpr auto fields = std::tuple{
      Field{"path", &WorkspaceReplaceFile::path},
      Field{"snapshotHash", &WorkspaceReplaceFile::snapshot_hash},
      Field{"ranges", &WorkspaceReplaceFile::ranges},
      Field{"expectedTexts", &WorkspaceReplaceFile::expected_texts, kDefaulted},
  };
};

template <>
struct JsonForm<WorkspaceSearchMatch> {
  using Form = Record<WorkspaceSearchMatch, JsonForm>;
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
struct JsonForm<WorkspaceSearchStats> {
  using Form = Record<WorkspaceSearchStats, JsonForm>;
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
struct JsonForm<WorkspaceFileEntry> {
  using Form = Record<WorkspaceFileEntry, JsonForm>;
  static constexpr std::string_view name = "WorkspaceFileEntry";
  static constexpr auto fields = std::tuple{
      Field{"path", &WorkspaceFileEntry::path},     Field{"relativePath", &WorkspaceFileEntry::relative_path},
      Field{"size", &WorkspaceFileEntry::size},     Field{"hidden", &WorkspaceFileEntry::hidden},
      Field{"source", &WorkspaceFileEntry::source},
  };
};

template <>
struct JsonForm<WorkspaceReplaceResult> {
  using Form = Record<WorkspaceReplaceResult, JsonForm>;
  static constexpr std::string_view name = "WorkspaceReplaceResult";
  static constexpr auto fields = std::tuple{
      Field{"filesChanged", &WorkspaceReplaceResult::files_changed},
      Field{"replacements", &WorkspaceReplaceResult::replacements},
  };
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, SearchCaseMode)
QV_JSON_DEFINE_DECLARED(JsonForm, WorkspaceEntrySource)
QV_JSON_DEFINE_DECLARED(JsonForm, WorkspaceSearchEventKind)
QV_JSON_DEFINE_DECLARED(JsonForm, WorkspaceSearchErrorCategory)
QV_JSON_DEFINE_DECLARED(JsonForm, WorkspaceSearchOptions)
QV_JSON_DEFINE_DECLARED(JsonForm, SearchBufferSnapshot)
QV_JSON_DEFINE_DECLARED(JsonForm, SearchMatchRange)
QV_JSON_DEFINE_DECLARED(JsonForm, WorkspaceReplaceFile)
QV_JSON_DEFINE_DECLARED(JsonForm, WorkspaceSearchMatch)
QV_JSON_DEFINE_DECLARED(JsonForm, WorkspaceSearchStats)
QV_JSON_DEFINE_DECLARED(JsonForm, WorkspaceFileEntry)
QV_JSON_DEFINE_DECLARED(JsonForm, WorkspaceReplaceResult)

namespace {

// Written only: the keys after "kind" appear as the event's kind fills them.
struct SearchEventForm {
  using E = qv::WorkspaceSearchEvent;
  static constexpr std::string_view name = "WorkspaceSearchEvent";
  static constexpr auto fields = std::tuple{
      Field{"requestId", &E::request_id},
      Field{"generation", &E::generation},
      Field{"contextId", &E::context_id},
      Field{"workspaceRoot", &E::workspace_root},
      Field{"queryId", &E::query_id},
      Field{"kind", &E::kind},
      Field{"matches", &E::matches, kSkipIfEmpty},
      Field{"stats", &E::stats, kSkipIfNone},
      Field{"message", &E::message, kSkipIfNone},
      Field{"engine", &E::engine, kSkipIfNone},
      Field{"errorCategory", &E::error_category, kSkipIfNone},
      Field{"diagnostic", &E::diagnostic, kSkipIfNone},
      Field{"exitCode", &E::exit_code, kSkipIfNone},
  };
};

}  // namespace

Json Codec<WorkspaceSearchEvent>::encode(const WorkspaceSearchEvent& event) {
  return Record<WorkspaceSearchEvent, SearchEventForm>::encode(event);
}

}  // namespace qv::json
