#include "workspace_search/records.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "json/command_args.h"
#include "json/write.h"
#include "workspace_search/events.h"

namespace qv {
namespace {

template <class T>
T decode(std::string_view text) {
  return json::decode_text<T>(text);
}

template <class T>
std::string refusal(std::string_view text) {
  try {
    (void)json::decode_text<T>(text);
  } catch (const json::Error& error) {
    return error.reason();
  }
  return "";
}

TEST(SearchRecords, EmptyOptionsTakeTheDefaults) {
  const auto options = decode<WorkspaceSearchOptions>("{}");
  EXPECT_EQ(options, WorkspaceSearchOptions{});
  EXPECT_EQ(options.case_mode, SearchCaseMode::Smart);
  EXPECT_TRUE(options.use_ignore_files);
  EXPECT_TRUE(options.use_global_ignore_files);
  EXPECT_FALSE(options.regex || options.whole_word || options.multiline || options.search_hidden ||
               options.follow_symlinks);
  EXPECT_EQ(options.max_file_size, 1048576u);
  EXPECT_EQ(options.max_results, 10000u);
  EXPECT_EQ(options.context_lines, 1u);
}

TEST(SearchRecords, OptionValuesAreReadOrRefused) {
  struct Case {
    const char* json;
    bool accepted;
    const char* reason_part;
  };
  const Case cases[] = {
      {R"({"maxResults":0})", true, ""},
      {R"({"maxResults":200000})", true, ""},
      {R"({"maxResults":-1})", false, "invalid value"},
      {R"({"maxResults":1.5})", false, "invalid type"},
      {R"({"maxResults":1e3})", false, "invalid type"},
      {R"({"include":null})", false, "invalid type: null"},
      {R"({"include":[]})", true, ""},
      {R"({"caseMode":"Smart"})", false, "unknown variant `Smart`"},
      {R"({"caseMode":"insensitive"})", true, ""},
      {R"({"caseMode":{"sensitive":null}})", true, ""},
      {R"({"regex":null})", false, "invalid type: null"},
      {R"({"regex":true,"regex":false})", false, "duplicate field `regex`"},
      {R"({"unknownKey":[1,2]})", true, ""},
      {R"([true,"sensitive"])", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const std::string reason = refusal<WorkspaceSearchOptions>(c.json);
    if (c.accepted) {
      EXPECT_EQ(reason, "");
    } else {
      EXPECT_NE(reason.find(c.reason_part), std::string::npos) << reason;
    }
  }
  EXPECT_EQ(decode<WorkspaceSearchOptions>(R"([true,"sensitive"])").case_mode, SearchCaseMode::Sensitive);
  EXPECT_EQ(decode<WorkspaceSearchOptions>(R"({"maxResults":200000})").max_results, 200000u);
}

TEST(SearchRecords, BuffersAndReplaceFilesRequireTheirKeys) {
  EXPECT_NE(refusal<SearchBufferSnapshot>(R"({"path":"a","content":"x"})").find("missing field `dirty`"),
            std::string::npos);
  const auto buffer = decode<SearchBufferSnapshot>(R"({"path":"a","content":"x","dirty":true,"tab":3})");
  EXPECT_TRUE(buffer.dirty);

  const auto file = decode<WorkspaceReplaceFile>(R"({"path":"/r/a","snapshotHash":"h","ranges":[]})");
  EXPECT_TRUE(file.expected_texts.empty());
  EXPECT_NE(refusal<WorkspaceReplaceFile>(R"({"path":"/r/a","ranges":[]})").find("missing field `snapshotHash`"),
            std::string::npos);
  EXPECT_NE(refusal<SearchMatchRange>(R"({"startLine":1,"startColumn":1,"endLine":1,"endColumn":2,"startByte":0})")
                .find("missing field `endByte`"),
            std::string::npos);
}

TEST(SearchRecords, EventsLeaveOutWhatIsNotSet) {
  const WorkspaceSearchIdentity identity{"ctx", "/root as sent", "q1"};
  WorkspaceSearchEvent progress = new_workspace_search_event(identity, "req", std::numeric_limits<std::uint64_t>::max(),
                                                             WorkspaceSearchEventKind::Progress);
  progress.stats = WorkspaceSearchStats{};
  EXPECT_EQ(json::write_compact(event_to_json(progress)),
            R"({"requestId":"req","generation":18446744073709551615,"contextId":"ctx","workspaceRoot":"/root as sent",)"
            R"("queryId":"q1","kind":"progress","stats":{"filesScanned":0,"filesSkipped":0,"binarySkipped":0,)"
            R"("largeSkipped":0,"matches":0,"durationMs":0,"limitReached":false,"truncated":false}})");

  const WorkspaceSearchEvent error = search_error_event(identity, "req", 2, validation_error("Digite um termo para pesquisar."));
  const Json json = event_to_json(error);
  EXPECT_EQ(json["kind"], "error");
  EXPECT_EQ(json["errorCategory"], "UNKNOWN");
  EXPECT_FALSE(json.contains("matches"));
  EXPECT_FALSE(json.contains("stats"));
  EXPECT_FALSE(json.contains("exitCode"));

  WorkspaceSearchEvent remote = new_workspace_search_event(identity, "req", 2, WorkspaceSearchEventKind::Error);
  remote.exit_code = 127;
  EXPECT_FALSE(event_to_json(remote).contains("errorCategory"));
  EXPECT_EQ(event_to_json(remote)["exitCode"], 127);
}

TEST(SearchRecords, EventsWriteEverySetKeyInOneOrder) {
  const WorkspaceSearchIdentity identity{"ctx", "/root", "q1"};
  WorkspaceSearchEvent event = new_workspace_search_event(identity, "req", 7, WorkspaceSearchEventKind::Error);
  WorkspaceSearchMatch match;
  match.path = "/root/a.txt";
  match.relative_path = "a.txt";
  match.line = 3;
  match.preview = "needle";
  match.ranges = {SearchMatchRange{3, 1, 3, 7, 10, 16}};
  event.matches = {match};
  event.stats = WorkspaceSearchStats{};
  event.message = "falhou";
  event.engine = "rg";
  event.error_category = WorkspaceSearchErrorCategory::PermissionDenied;
  event.diagnostic = "denied";
  event.exit_code = 2;

  const Json json = event_to_json(event);
  std::vector<std::string> keys;
  for (const auto& member : json.items()) keys.push_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"requestId", "generation", "contextId", "workspaceRoot", "queryId", "kind",
                                            "matches", "stats", "message", "engine", "errorCategory", "diagnostic",
                                            "exitCode"}));
  EXPECT_EQ(json["matches"], Json::array({json::encode(match)}));
  EXPECT_EQ(json["stats"], json::encode(*event.stats));
  EXPECT_EQ(json["errorCategory"], json::encode(*event.error_category));
  EXPECT_EQ(json["generation"], 7);
  EXPECT_EQ(json["message"], "falhou");
  EXPECT_EQ(json["exitCode"], 2);
}

TEST(SearchRecords, ErrorCategoriesFollowTheErrorKind) {
  struct Case {
    AppError error;
    WorkspaceSearchErrorCategory category;
  };
  const Case cases[] = {
      {validation_error("Regex invalida: missing )"), WorkspaceSearchErrorCategory::InvalidRegex},
      {validation_error("Bad REGEX here"), WorkspaceSearchErrorCategory::InvalidRegex},
      {validation_error("Glob de include invalido (x): y"), WorkspaceSearchErrorCategory::Unknown},
      {not_found_error("pasta"), WorkspaceSearchErrorCategory::RootNotFound},
      {permission_denied_error("pasta"), WorkspaceSearchErrorCategory::PermissionDenied},
      {timeout_error(), WorkspaceSearchErrorCategory::Timeout},
      {connection_interrupted_error(), WorkspaceSearchErrorCategory::SshDisconnected},
      {new_app_error(AppErrorKind::Internal, "x"), WorkspaceSearchErrorCategory::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.message);
    EXPECT_EQ(search_error_category(c.error), c.category);
  }
  const auto event = search_error_event({}, "r", 1, validation_error("Regex invalida: x"));
  EXPECT_EQ(event.diagnostic, "A expressão foi rejeitada antes de executar o motor remoto.");
}

TEST(SearchRecords, CanonicalOptionsIgnoreKeyOrderButKeepPatternOrder) {
  const auto a = decode<WorkspaceSearchOptions>(R"({"include":["a","b\"c"],"regex":true,"maxResults":5})");
  const auto b = decode<WorkspaceSearchOptions>(R"({"maxResults":5,"regex":true,"include":["a","b\"c"]})");
  const auto c = decode<WorkspaceSearchOptions>(R"({"maxResults":5,"regex":true,"include":["b\"c","a"]})");
  EXPECT_EQ(canonical_options_text(a), canonical_options_text(b));
  EXPECT_NE(canonical_options_text(a), canonical_options_text(c));
  EXPECT_EQ(canonical_options_text(WorkspaceSearchOptions{}),
            R"({"regex":false,"caseMode":"smart","wholeWord":false,"multiline":false,"include":[],"exclude":[],)"
            R"("useIgnoreFiles":true,"useGlobalIgnoreFiles":true,"searchHidden":false,"followSymlinks":false,)"
            R"("maxFileSize":1048576,"maxResults":10000,"contextLines":1})");
}

}  // namespace
}  // namespace qv
