// The pure rules of the language-server client: the catalogue, document
// paths and URIs, reading one published diagnostic, and the PHP lint's
// output rules and cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "errors/app_error.h"
#include "json/json.h"
#include "json/write.h"
#include "lsp/catalog.h"
#include "lsp/manager.h"
#include "lsp/paths.h"
#include "lsp/tools.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(LspCatalog, ElevenEntriesInOrderWithTheirFixedShape) {
  const Json catalog = lsp_catalog_json();
  ASSERT_EQ(catalog.size(), 11u);
  std::vector<std::string> ids;
  for (const Json& entry : catalog) ids.push_back(entry["id"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"typescript", "php-phpactor", "php", "python", "rust", "go", "html", "css",
                                           "json", "yaml", "shell"}));
  EXPECT_EQ(json::write_compact(catalog[4]),
            R"({"id":"rust","name":"rust-analyzer","languageIds":["rust"],"executable":"rust-analyzer",)"
            R"("arguments":[],"installCommand":"rustup component add rust-analyzer","license":"MIT/Apache-2.0"})");
  EXPECT_EQ(catalog[2]["license"], "Proprietária (freemium)");
  EXPECT_EQ(catalog[1]["installCommand"].get<std::string>().size(), 131u);
  EXPECT_EQ(catalog[5]["installCommand"], "go install golang.org/x/tools/gopls@latest");
  EXPECT_EQ(catalog[7]["languageIds"], Json::array({"css", "scss", "less"}));
}

// A definition with arguments and one without an install command, and both
// probe answers, byte for byte.
TEST(LspCatalog, DefinitionAndProbeFormsKeepTheirBytes) {
  const struct {
    const char* name;
    Json value;
    const char* expected;
  } cases[] = {
      {"first entry", lsp_catalog_json()[0],
       R"({"id":"typescript","name":"TypeScript Language Server","languageIds":["javascript","typescript"],)"
       R"("executable":"typescript-language-server","arguments":["--stdio"],)"
       R"("installCommand":"npm install -g typescript typescript-language-server","license":"MIT"})"},
      {"no install command", to_json(LspServerDefinition{"x", "X \"1\"", {}, "x", {"-a", "b c"}, std::nullopt, ""}),
       R"({"id":"x","name":"X \"1\"","languageIds":[],"executable":"x","arguments":["-a","b c"],)"
       R"("installCommand":null,"license":""})"},
      {"found", to_json(LspProbeResult{"go", true, "/usr/bin/gopls", "go install x"}),
       R"({"definitionId":"go","available":true,"detail":"/usr/bin/gopls","installCommand":"go install x"})"},
      {"missing", to_json(LspProbeResult{"go", false, std::nullopt, std::nullopt}),
       R"({"definitionId":"go","available":false,"detail":null,"installCommand":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write_compact(c.value), c.expected) << c.name;
}

TEST(LspCatalog, LookupIsExactAndFailsAsNotFound) {
  EXPECT_EQ(find_lsp_server_definition("php").name, "Intelephense");
  for (const std::string id : {"PHP", "php ", ""}) {
    try {
      find_lsp_server_definition(id);
      ADD_FAILURE() << "found " << id;
    } catch (const AppError& error) {
      EXPECT_EQ(error.kind, AppErrorKind::NotFound);
      EXPECT_EQ(error.message, "\"servidor de linguagem\" não foi encontrado.");
    }
  }
}

enum class PathOutcome { Accepted, Invalid, Denied };

TEST(LspDocumentPath, RootContainmentAndFormRules) {
  struct Case {
    std::string root;
    std::string path;
    PathOutcome outcome;
  };
  const std::string long_inside = "/srv/app/" + std::string(4096 - 9, 'a');
  const Case cases[] = {
      {"/srv/app", "/srv/app/./x.php", PathOutcome::Accepted},
      {"/srv/app", "/srv/app/...", PathOutcome::Accepted},
      {"/srv/app", "/srv/app/src/a\tb.ts", PathOutcome::Accepted},
      {"/srv/app/", "/srv/app", PathOutcome::Accepted},
      {"/", "/etc/hosts", PathOutcome::Accepted},
      {"/srv/app", long_inside, PathOutcome::Accepted},
      {"/srv/app", long_inside + "b", PathOutcome::Invalid},
      {"/srv/app", "", PathOutcome::Invalid},
      {"/srv/app", "/srv/app/../app/a.ts", PathOutcome::Invalid},
      {"/srv/app", "/srv/app/a\\..\\b.ts", PathOutcome::Invalid},
      {"/srv/app", "/srv/app/a\nb.ts", PathOutcome::Invalid},
      {"/srv/app", "/srv/app/a\rb.ts", PathOutcome::Invalid},
      {"/srv/app", std::string("/srv/app/a\0b.ts", 15), PathOutcome::Invalid},
      {"/srv/app", "/srv/App/x.php", PathOutcome::Denied},
      {"/srv/app", "/srv/apple/x.php", PathOutcome::Denied},
      {"/srv/app", "/srv/app\\x.php", PathOutcome::Denied},
      {"/srv/app", "srv/app/x.php", PathOutcome::Denied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 60));
    try {
      check_lsp_document_path(c.root, c.path);
      EXPECT_EQ(c.outcome, PathOutcome::Accepted);
    } catch (const AppError& error) {
      if (c.outcome == PathOutcome::Invalid) {
        EXPECT_EQ(error.kind, AppErrorKind::Validation);
        EXPECT_EQ(error.message, "O caminho do documento LSP é inválido.");
      } else {
        EXPECT_EQ(c.outcome, PathOutcome::Denied);
        EXPECT_EQ(error.kind, AppErrorKind::PermissionDenied);
        EXPECT_EQ(error.message, "Permissão negada ao acessar \"" + c.path + "\".");
      }
    }
  }
}

TEST(LspDocumentUri, EncodesAndMapsBackToExactlyThePath) {
  const std::pair<std::string, std::string> cases[] = {
      {"/srv/app/index.php", "file:///srv/app/index.php"},
      {"/srv/app/a#b?c%d.php", "file:///srv/app/a%23b%3Fc%25d.php"},
      {"/work/app/Relatório 1.ts", "file:///work/app/Relat%C3%B3rio%201.ts"},
      {"/work/app/x[1];y.ts", "file:///work/app/x[1];y.ts"},
      {"/work/C:\\x {a}`<b>\"", "file:///work/C:%5Cx%20%7Ba%7D%60%3Cb%3E%22"},
      {"/C:/x", "file:///C:/x"},
  };
  for (const auto& [path, uri] : cases) {
    EXPECT_EQ(path_to_lsp_uri(path), uri);
    EXPECT_EQ(lsp_uri_to_path(uri), path);
  }
  EXPECT_EQ(lsp_uri_to_path("FILE:///x"), std::nullopt);
  EXPECT_EQ(lsp_uri_to_path("untitled:///x"), std::nullopt);
  EXPECT_EQ(lsp_uri_to_path("file:///%FF"), std::nullopt);
  EXPECT_EQ(lsp_uri_to_path("file:///a%2"), "/a%2");
}

TEST(LspDocumentUri, FolderNames) {
  EXPECT_EQ(workspace_folder_name("/srv/app"), "app");
  EXPECT_EQ(workspace_folder_name("/srv/app//"), "app");
  EXPECT_EQ(workspace_folder_name("/"), "workspace");
  EXPECT_EQ(workspace_folder_name(""), "workspace");
}

LspDiagnosticContext context() { return LspDiagnosticContext{"server-1", "ws-1", "/srv/app/a.ts", 4}; }

TEST(LspPublishedDiagnostic, FieldsFromOneElement) {
  const Json full = Json::parse(
      R"({"range":{"start":{"line":0,"character":0},"end":{"line":2,"character":5}},"severity":2,)"
      R"("source":"tsc","code":2304,"message":"Cannot find name"})");
  const std::optional<LspDiagnostic> record = parse_lsp_diagnostic(full, context());
  ASSERT_TRUE(record);
  EXPECT_EQ(json::write_compact(to_json(*record)),
            R"({"id":")" + record->id +
                R"(","serverId":"server-1","workspaceId":"ws-1","path":"/srv/app/a.ts","documentVersion":4,)"
                R"("stale":false,"message":"Cannot find name","severity":2,"line":1,"column":1,"endLine":3,)"
                R"("endColumn":6,"source":"tsc","code":"2304"})");
  EXPECT_EQ(record->id.size(), 64u);

  // Severity, source and end position do not take part in the id.
  Json other = full;
  other["severity"] = 1;
  other["source"] = "x";
  other["range"].erase("end");
  const auto twin = parse_lsp_diagnostic(other, context());
  ASSERT_TRUE(twin);
  EXPECT_EQ(twin->id, record->id);
  EXPECT_EQ(twin->end_line, 1u);
  EXPECT_EQ(twin->end_column, 1u);
}

TEST(LspPublishedDiagnostic, SeverityCodeAndRejections) {
  struct Case {
    const char* json;
    std::optional<std::uint8_t> severity;  // none: rejected
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {R"({"range":{"start":{"line":1,"character":1}},"message":"m","severity":0})", 1, std::nullopt},
      {R"({"range":{"start":{"line":1,"character":1}},"message":"m","severity":7})", 4, std::nullopt},
      {R"({"range":{"start":{"line":1,"character":1}},"message":"m","severity":-1})", 3, std::nullopt},
      {R"({"range":{"start":{"line":1,"character":1}},"message":"m","severity":1.5})", 3, std::nullopt},
      {R"({"range":{"start":{"line":1,"character":1}},"message":"m","code":"E1"})", 3, "E1"},
      {R"({"range":{"start":{"line":1,"character":1}},"message":"m","code":{"value":1}})", 3, std::nullopt},
      {R"({"range":{"start":{"line":1,"character":1}},"message":"m","code":[1]})", 3, std::nullopt},
      {R"({"range":{"start":{"line":1,"character":-1}},"message":"m"})", std::nullopt, std::nullopt},
      {R"({"range":{"start":{"line":1,"character":1}}})", std::nullopt, std::nullopt},
      {R"({"range":{"start":{"line":1,"character":1}},"message":3})", std::nullopt, std::nullopt},
      {R"([1])", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const auto record = parse_lsp_diagnostic(Json::parse(c.json), context());
    ASSERT_EQ(record.has_value(), c.severity.has_value());
    if (!record) continue;
    EXPECT_EQ(record->severity, *c.severity);
    EXPECT_EQ(record->code, c.code);
  }
}

TEST(LspPublishedDiagnostic, MessagesAndSourcesAreCutAtCharacters) {
  Json value = Json::parse(R"({"range":{"start":{"line":0,"character":0}}})");
  value["message"] = std::string(10000, 'a');
  EXPECT_EQ(parse_lsp_diagnostic(value, context())->message.size(), 8192u);
  value["message"] = std::string(8191, 'a') + "é";
  EXPECT_EQ(parse_lsp_diagnostic(value, context())->message, std::string(8191, 'a'));
  value["source"] = std::string(127, 's') + "é";
  EXPECT_EQ(parse_lsp_diagnostic(value, context())->source, std::string(127, 's'));
}

TEST(LspPublishedDiagnostic, AtMostTheFirstThousandElementsAreRead) {
  Json list = Json::array();
  list.push_back(Json::parse(R"({"message":"no range"})"));
  for (int i = 0; i < 1499; ++i) {
    list.push_back(Json{{"range", {{"start", {{"line", i}, {"character", 0}}}}}, {"message", "m"}});
  }
  EXPECT_EQ(collect_lsp_diagnostics(list, context()).size(), 999u);
  EXPECT_TRUE(collect_lsp_diagnostics(Json("x"), context()).empty());
}

// The diagnostics store fed as a server's reader feeds it, without
// processes: entries are put in the registry by hand and every snapshot the
// ingestion emits is kept.
class LspIngestion : public ::testing::Test {
 protected:
  void add_server(const std::string& id, const std::string& workspace, const std::string& name,
                  const std::string& root) {
    LspServerEntry entry;
    entry.snapshot = LspServerSnapshot{id, "rust", workspace, name, {"rust"}, LspTransport::Local,
                                       LspServerStatus::Ready, std::nullopt};
    entry.root_path = root;
    manager_->servers.write([&](LspServerMap& map) { map.emplace(id, std::move(entry)); });
  }

  static Json diagnostic(int line, int character, const std::string& message) {
    return Json{{"range", {{"start", {{"line", line}, {"character", character}}}}}, {"message", message}};
  }

  void publish(const std::string& server, const std::string& path, Json diagnostics) {
    const Json notification{{"jsonrpc", "2.0"},
                            {"method", "textDocument/publishDiagnostics"},
                            {"params", {{"uri", "file://" + path}, {"version", 1}, {"diagnostics", diagnostics}}}};
    ingest_published_diagnostics(*manager_, broadcast_, notification, server);
  }

  void publish_many(const std::string& server, const std::string& path, int count) {
    Json list = Json::array();
    for (int i = 0; i < count; ++i) list.push_back(diagnostic(i, 0, "m"));
    publish(server, path, std::move(list));
  }

  std::size_t stored(const std::string& workspace, const std::string& path) {
    const LspWorkspaceSnapshot snapshot = build_lsp_workspace_snapshot(*manager_, workspace);
    return static_cast<std::size_t>(std::count_if(snapshot.diagnostics.begin(), snapshot.diagnostics.end(),
                                                  [&](const LspDiagnostic& d) { return d.path == path; }));
  }

  std::shared_ptr<LspManager> manager_ = create_lsp_manager(nullptr);
  std::vector<std::string> emitted_;
  LspBroadcast broadcast_ = [this](std::string_view event, std::string_view payload) {
    EXPECT_EQ(event, "lsp://snapshot");
    emitted_.emplace_back(payload);
  };
};

// The snapshot sent after each publication is, byte for byte, the workspace
// snapshot's own form: servers by name, records by path, line and column
// (numbers, not text), other workspaces left out, texts escaped as the
// writer escapes them.
TEST_F(LspIngestion, EmittedSnapshotIsTheWorkspaceSnapshotsForm) {
  add_server("s-b", "ws-1", "b-server", "/w1");
  add_server("s-a", "ws-1", "A-server", "/w1");
  add_server("s-other", "ws-2", "other", "/w2");
  publish("s-b", "/w1/b.rs",
          Json::array({diagnostic(9, 4, "ten \"quoted\" \\ back"), diagnostic(1, 7, "two\nlines\tand ç ✓"),
                       diagnostic(1, 3, "two, earlier column")}));
  publish("s-a", "/w1/a.rs", Json::array({diagnostic(0, 0, std::string("nul \0 and \x1f", 11))}));
  publish("s-other", "/w2/a.rs", Json::array({diagnostic(0, 0, "elsewhere")}));
  publish("s-a", "/w1/b.rs", Json::array({diagnostic(1, 3, "same place, second server")}));
  ASSERT_EQ(emitted_.size(), 4u);

  const std::string written = json::write_compact(to_json(build_lsp_workspace_snapshot(*manager_, "ws-1")));
  EXPECT_EQ(emitted_.back(), written);
  EXPECT_EQ(emitted_[2], json::write_compact(to_json(build_lsp_workspace_snapshot(*manager_, "ws-2"))));

  const Json shown = Json::parse(emitted_.back());
  ASSERT_EQ(shown["servers"].size(), 2u);
  EXPECT_EQ(shown["servers"][0]["name"], "A-server");
  EXPECT_EQ(shown["servers"][1]["name"], "b-server");
  std::vector<std::string> order;
  for (const Json& d : shown["diagnostics"]) {
    order.push_back(d["path"].get<std::string>() + ":" + std::to_string(d["line"].get<int>()) + ":" +
                    std::to_string(d["column"].get<int>()) + " " + d["serverId"].get<std::string>());
  }
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order[0], "/w1/a.rs:1:1 s-a");
  // Equal places keep the order the store holds them in, whichever it is.
  EXPECT_EQ(std::set<std::string>(order.begin() + 1, order.begin() + 3),
            (std::set<std::string>{"/w1/b.rs:2:4 s-a", "/w1/b.rs:2:4 s-b"}));
  EXPECT_EQ(order[3], "/w1/b.rs:2:8 s-b");
  EXPECT_EQ(order[4], "/w1/b.rs:10:5 s-b");
  EXPECT_EQ(shown["diagnostics"][0]["message"], std::string("nul \0 and \x1f", 11));
  EXPECT_NE(emitted_.back().find(R"(\u0000 and \u001f)"), std::string::npos);

  // Cleared documents leave the snapshot, which is still sent.
  publish("s-b", "/w1/b.rs", Json::array());
  ASSERT_EQ(emitted_.size(), 5u);
  EXPECT_EQ(emitted_.back(), json::write_compact(to_json(build_lsp_workspace_snapshot(*manager_, "ws-1"))));
  EXPECT_EQ(Json::parse(emitted_.back())["diagnostics"].size(), 2u);
}

// A workspace holds at most 5,000 records: a publication gets the room the
// workspace's other documents leave, none when they fill it, and records of
// another workspace take none of it.
TEST_F(LspIngestion, WorkspaceCapCountsTheOtherDocumentsOfItsWorkspace) {
  struct Case {
    int same_workspace;   // records already stored in other documents of the workspace
    int other_workspace;  // records stored for another workspace
    int published;
    std::size_t kept;
  };
  const Case cases[] = {{4990, 0, 20, 10}, {5000, 0, 20, 0}, {0, 5000, 20, 20}, {4000, 1000, 1000, 1000}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(round);
    const std::string ws = "ws-" + std::to_string(round), other = "other-" + std::to_string(round);
    const std::string root = "/r" + std::to_string(round), other_root = "/o" + std::to_string(round);
    const std::string server = "s" + std::to_string(round), other_server = "o" + std::to_string(round);
    ++round;
    add_server(server, ws, "one", root);
    add_server(other_server, other, "two", other_root);
    for (int left = c.same_workspace, n = 0; left > 0; left -= 1000, ++n) {
      publish_many(server, root + "/fill" + std::to_string(n) + ".rs", std::min(left, 1000));
    }
    for (int left = c.other_workspace, n = 0; left > 0; left -= 1000, ++n) {
      publish_many(other_server, other_root + "/fill" + std::to_string(n) + ".rs", std::min(left, 1000));
    }
    const std::size_t before = emitted_.size();
    publish_many(server, root + "/doc.rs", c.published);
    EXPECT_EQ(emitted_.size(), before + 1);
    EXPECT_EQ(stored(ws, root + "/doc.rs"), c.kept);
    EXPECT_EQ(stored(other, other_root + "/fill0.rs"), c.other_workspace > 0 ? 1000u : 0u);
  }
}

TEST(LspProbeVerdict, FirstNonBlankLineDecides) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/usr/bin/gopls\n", "/usr/bin/gopls"},
      {"\n  \r\n  /opt/x/bin/tool  \r\nsecond\n", "/opt/x/bin/tool"},
      {"", std::nullopt},
      {"\n\n   \n", std::nullopt},
      {"INFO: Could not find files\n/usr/bin/x\n", std::nullopt},
      {"INFO:", std::nullopt},
      {"info: something else\n", "info: something else"},
      {"sh: 1: command: Not Found\n/usr/bin/x\n", std::nullopt},
      {std::string(600, 'p'), std::string(512, 'p')},
      {std::string(511, 'p') + "é", std::string(511, 'p')},
  };
  for (const auto& [output, verdict] : cases) EXPECT_EQ(lsp_probe_verdict(output), verdict) << output.substr(0, 40);
  EXPECT_EQ(lsp_probe_script("a'b"), "command -v 'a'\\''b'");
}

TEST(PhpLintOutput, ExitMarkers) {
  EXPECT_EQ(kPhpLintRemoteScript.size(), 83u);
  const std::pair<std::string, std::optional<std::int32_t>> cases[] = {
      {"No syntax errors\n\n__QUORVALENT_PHP_LINT_EXIT__=0\n", 0},
      {"x\n  __QUORVALENT_PHP_LINT_EXIT__= 255 \r\n", 255},
      {"__QUORVALENT_PHP_LINT_EXIT__=1\n__QUORVALENT_PHP_LINT_EXIT__=2\n", 2},
      {"__QUORVALENT_PHP_LINT_EXIT__=1\n__QUORVALENT_PHP_LINT_EXIT__=x\n", std::nullopt},
      {"__QUORVALENT_PHP_LINT_EXIT__=+7\n", 7},
      {"__QUORVALENT_PHP_LINT_EXIT__=-7\n", -7},
      {"__QUORVALENT_PHP_LINT_EXIT__=99999999999\n", std::nullopt},
      {"no marker at all\n", std::nullopt},
  };
  for (const auto& [output, code] : cases) EXPECT_EQ(find_php_lint_exit_code(output), code) << output;
  EXPECT_EQ(strip_php_lint_markers("a\r\n  __QUORVALENT_PHP_LINT_EXIT__=255  \n b \n"), "a\n b ");
}

TEST(PhpLintOutput, SyntaxErrorLine) {
  EXPECT_EQ(php_error_line_number("PHP Parse error: x on line 12"), 12u);
  EXPECT_EQ(php_error_line_number("x on line 3 on line 9"), 9u);
  for (const char* refused : {"x on line 12.", "x on line 0", "x on line -1", "x on line +", "x on line ",
                              "x on line 99999999999", "no number"}) {
    EXPECT_EQ(php_error_line_number(refused), std::nullopt) << refused;
  }
  const auto found = find_php_syntax_error(
      "PHP Parse error: bad on line 12.\n\n  PARSE ERROR: syntax error, unexpected end of file in - on line 7  \n");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, "PARSE ERROR: syntax error, unexpected end of file in - on line 7");
  EXPECT_EQ(found->second, 7u);
  EXPECT_EQ(find_php_syntax_error("Errors parsing -\n"), std::nullopt);
}

TEST(PhpLintOutput, UnexpectedTokenMovesBackToTheUnfinishedAssignment) {
  const std::string unexpected = "PHP Parse error: syntax error, unexpected variable \"$b\" on line 4";
  struct Case {
    std::string content;
    std::string message;
    std::uint32_t reported;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"<?php\n\n$a = 1\n$b = 2;\n", unexpected, 4, 3},
      {"<?php\n$a = 1\n\n\n$b = 2;\n", unexpected, 5, 2},
      {"<?php\n\n$a = 1;\n$b = 2;\n", unexpected, 4, 4},
      {"<?php\n\n$a = [\n$b = 2;\n", unexpected, 4, 3},
      {"<?php\n\nfoo()\n$b = 2;\n", unexpected, 4, 4},
      {"<?php\n\n// $a = 1\n$b = 2;\n", unexpected, 4, 4},
      {"<?php\n\n$a = 1\n$b = 2;\n", "PHP Parse error: something on line 4", 4, 4},
      {"<?php\n\n$a = 1\nfoo();\n", unexpected, 4, 4},
      {"$a = 1\n", unexpected, 1, 1},
      {"<?php\n$a = 1\n", unexpected, 9, 9},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(adjust_php_error_line(c.content, c.message, c.reported), c.expected) << c.content;
  }
}

TEST(PhpLintOutput, RecordOfAFinding) {
  const LspDiagnostic record = php_lint_diagnostic("ws", "/srv/a.php", std::string(9000, 'm'), 3);
  EXPECT_EQ(record.message.size(), 8192u);
  EXPECT_EQ(json::write_compact(to_json(record)),
            R"({"id":")" + record.id + R"(","serverId":"php-lint","workspaceId":"ws","path":"/srv/a.php",)" +
                R"("documentVersion":null,"stale":false,"message":")" + std::string(8192, 'm') +
                R"(","severity":1,"line":3,"column":1,"endLine":3,"endColumn":2,"source":"php-lint","code":"syntax"})");
}

TEST(LspRecords, WorkspaceSnapshotWritesEachServerAndDiagnostic) {
  struct Case {
    LspTransport transport;
    LspServerStatus status;
    std::optional<std::string> error;
    std::string written;
  };
  const std::vector<Case> cases = {
      {LspTransport::Local, LspServerStatus::Starting, std::nullopt,
       R"("transport":"local","status":"starting","error":null)"},
      {LspTransport::Ssh, LspServerStatus::Ready, std::nullopt, R"("transport":"ssh","status":"ready","error":null)"},
      {LspTransport::Local, LspServerStatus::Error, "falhou",
       R"("transport":"local","status":"error","error":"falhou")"},
      {LspTransport::Ssh, LspServerStatus::Stopped, std::nullopt,
       R"("transport":"ssh","status":"stopped","error":null)"},
  };
  for (const Case& c : cases) {
    const LspServerSnapshot server{"s1",        "typescript", "ws",   "TypeScript", {"typescript", "javascript"},
                                   c.transport, c.status,     c.error};
    EXPECT_EQ(json::write_compact(to_json(server)),
              R"({"serverId":"s1","definitionId":"typescript","workspaceId":"ws","name":"TypeScript",)"
              R"("languageIds":["typescript","javascript"],)" +
                  c.written + "}");
    EXPECT_EQ(lsp_status_name(c.status), to_json(server)["status"].get<std::string>());
  }

  const LspDiagnostic diagnostic = php_lint_diagnostic("ws", "/srv/a.php", "erro", 2);
  const LspServerSnapshot server{"s1", "php", "ws", "PHP", {"php"}, LspTransport::Ssh, LspServerStatus::Ready, {}};
  const LspWorkspaceSnapshot empty{"ws", {}, {}};
  EXPECT_EQ(json::write_compact(to_json(empty)), R"({"workspaceId":"ws","servers":[],"diagnostics":[]})");
  const LspWorkspaceSnapshot snapshot{"ws", {server}, {diagnostic, diagnostic}};
  EXPECT_EQ(json::write_compact(to_json(snapshot)),
            R"({"workspaceId":"ws","servers":[)" + json::write_compact(to_json(server)) + R"(],"diagnostics":[)" +
                json::write_compact(to_json(diagnostic)) + "," + json::write_compact(to_json(diagnostic)) + "]}");
}

TEST(PhpLintCacheRules, LifetimeAndLeastRecentlyUsedEviction) {
  PhpLintCache cache;
  const auto t0 = std::chrono::steady_clock::time_point() + 1h;
  const std::vector<LspDiagnostic> none;
  store_php_lint_cache(cache, "a", none, t0);
  EXPECT_TRUE(lookup_php_lint_cache(cache, "a", t0 + 30s));
  EXPECT_FALSE(lookup_php_lint_cache(cache, "a", t0 + 30s + 1ns));
  EXPECT_TRUE(cache.entries.empty());
  EXPECT_TRUE(cache.order.empty());

  for (int i = 0; i < 128; ++i) store_php_lint_cache(cache, "k" + std::to_string(i), none, t0);
  // The oldest entry was just used, so the next store evicts the second.
  EXPECT_TRUE(lookup_php_lint_cache(cache, "k0", t0));
  store_php_lint_cache(cache, "new", none, t0);
  EXPECT_EQ(cache.entries.size(), 128u);
  EXPECT_TRUE(cache.entries.contains("k0"));
  EXPECT_FALSE(cache.entries.contains("k1"));
  store_php_lint_cache(cache, "new", none, t0);
  EXPECT_EQ(std::count(cache.order.begin(), cache.order.end(), "new"), 1);

  EXPECT_NE(php_lint_cache_key("ws", "/a", "x"), php_lint_cache_key("ws", "/b", "x"));
  EXPECT_NE(php_lint_cache_key("ws", "/a", "x"), php_lint_cache_key("ws2", "/a", "x"));
  EXPECT_EQ(php_lint_cache_key("ws", "/a", "x").size(), 64u);
}

}  // namespace
}  // namespace qv
