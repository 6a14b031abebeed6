// The headless tool end to end: JSON lines in, JSON lines out.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>

#include "json/parse.h"
#include "json/write.h"
#include "runtime/process.h"
#include "support/python_fixture.h"
#include "support/scripted_peer.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "text/base64.h"
#include "text/digest.h"

namespace qv {
namespace {

struct HeadlessRun {
  int exit_code = -1;
  std::vector<Json> lines;
  // Answers by request id (its compact JSON text), events in order.
  std::map<std::string, Json> answers;
  std::vector<Json> events;
};

HeadlessRun run_headless(const std::string& input) {
  test::TempDir dir;
  test::write_file(dir / "input.jsonl", input);
  const std::string command = fmt::format("{} --data-dir {} < {} 2>/dev/null", QV_HEADLESS_BINARY,
                                          (dir / "data").string(), (dir / "input.jsonl").string());
  HeadlessRun run;
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = pclose(pipe);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    Json value = json::parse(line);
    if (value.contains("event")) {
      run.events.push_back(value);
    } else {
      run.answers[value["id"].dump()] = value;
    }
    run.lines.push_back(std::move(value));
  }
  return run;
}

TEST(Headless, AnswersEveryLineAndExitsCleanly) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const HeadlessRun run = run_headless(
      "{\"id\":1,\"command\":\"app_runtime_info\",\"args\":{}}\n"
      "{\"id\":\"two\",\"command\":\"window_bootstrap\"}\n"
      "not json\n"
      "[1,2]\n"
      "{\"id\":3,\"command\":\"Window_bootstrap\"}\n"
      "{\"id\":4,\"command\":\"write_system_clipboard_text\",\"args\":{\"text\":\"copiado\"}}\n"
      "{\"id\":5,\"command\":\"write_system_clipboard_text\",\"args\":\"text\"}\n" +
      deep + "\n" +
      "{\"id\":6,\"command\":\"ssh_performance_reset\",\"args\":" + deep + "}\n");
  EXPECT_EQ(run.exit_code, 0);
  // Nine request lines, nine answers: nothing is lost at the end of input.
  EXPECT_EQ(run.lines.size(), 9u);

  const Json& info = run.answers.at("1");
  EXPECT_EQ(info["ok"]["version"], "1.0.25");
  EXPECT_EQ(info["ok"]["architecture"], "x86_64");
  EXPECT_TRUE(info["ok"]["executablePath"].get<std::string>().ends_with("quorvalent-headless"));
  EXPECT_EQ(run.answers.at("\"two\"")["ok"]["label"], "main");
  EXPECT_EQ(run.answers.at("3")["error"], "command Window_bootstrap not found");
  EXPECT_TRUE(run.answers.at("4")["ok"].is_null());
  EXPECT_EQ(run.answers.at("5")["error"],
            "invalid args `text` for command `write_system_clipboard_text`: command write_system_clipboard_text missing "
            "required key text");
  // Unreadable lines are answered with id null and do not stop the tool; the
  // reader's own nesting limit refuses the deep ones.
  int refused = 0;
  for (const Json& line : run.lines) refused += line["id"].is_null();
  EXPECT_EQ(refused, 4);
}

// Start-up loads no library that only one feature uses: each is opened on
// that feature's first use.
TEST(Headless, StartsWithoutTheLibrariesOfSingleFeatures) {
  test::TempDir dir;
  ProcessSpec spec{QV_HEADLESS_BINARY, {"--data-dir", (dir / "data").string()}};
  spec.stdin_mode = StdinMode::Pipe;
  SpawnResult<Process> tool = Process::spawn(spec);
  ASSERT_TRUE(tool);
  ASSERT_TRUE(tool->write_stdin("{\"id\":1,\"command\":\"app_runtime_info\",\"args\":{}}\n"));
  std::string answer;
  char byte = 0;
  while (!answer.ends_with('\n') && ::read(tool->stdout_fd(), &byte, 1) == 1) answer.push_back(byte);
  ASSERT_TRUE(answer.starts_with("{\"id\":1,\"ok\":")) << answer;
  const std::string maps = test::read_file(fmt::format("/proc/{}/maps", tool->pid()));
  for (const char* library : {"libssh.so", "libpq.so", "libmariadb.so", "libsqlite3.so", "libcurl.so",
                              "libarchive.so", "libzip.so", "libexpat.so", "libgsf-1.so", "libargon2.so",
                              "libsodium.so", "libbrotlidec.so"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is loaded at start-up";
  }
  tool->close_stdin();
  EXPECT_EQ(tool->wait().exit_code, 0);
}

TEST(Headless, ClosingAWindowRunsItsCleanUpAndItsBootstrapFails) {
  const HeadlessRun run = run_headless(
      "{\"id\":1,\"command\":\"__open_window\",\"args\":{\"label\":\"workspace-1\"}}\n"
      "{\"id\":2,\"command\":\"window_bootstrap\",\"window\":\"main\"}\n"
      "{\"id\":3,\"command\":\"__close_window\",\"args\":{\"label\":\"main\"}}\n"
      "{\"id\":4,\"command\":\"window_bootstrap\",\"window\":\"main\"}\n");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(run.answers.at("2")["ok"]["isPrimary"]);
  const Json& error = run.answers.at("4")["error"];
  EXPECT_EQ(error["kind"], "not_found");
  EXPECT_EQ(error["suggestion"], "Feche esta janela e abra o workspace novamente.");
}

// Reads the text of the next line the tool writes, waiting at most `limit`
// for it.
std::optional<std::string> next_output_text(int fd, std::string& buffer,
                                            std::chrono::milliseconds limit = std::chrono::minutes(1)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (const std::size_t end = buffer.find('\n'); end != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// The next line the tool writes, read as JSON.
std::optional<Json> next_output_line(int fd, std::string& buffer,
                                     std::chrono::milliseconds limit = std::chrono::minutes(1)) {
  const std::optional<std::string> text = next_output_text(fd, buffer, limit);
  if (!text) return std::nullopt;
  return json::parse(*text);
}

// The headless tool on a data folder of `dir`, its input a pipe.
SpawnResult<Process> start_headless(const test::TempDir& dir) {
  return Process::spawn(
      {.program = QV_HEADLESS_BINARY, .args = {"--data-dir", (dir / "data").string()}, .stdin_mode = StdinMode::Pipe});
}

TEST(Headless, RequestsCutAnywhereOnAPipeAreReadWhole) {
  test::TempDir dir;
  auto started = start_headless(dir);
  ASSERT_TRUE(started.ok());
  Process& tool = *started;
  std::string buffer;

  // The second request is cut inside its command name; the first is
  // answered while the rest of it has not been written yet.
  ASSERT_TRUE(tool.write_stdin("{\"id\":1,\"command\":\"app_runtime_info\"}\n{\"id\":2,\"command\":\"window_boot"));
  const auto first = next_output_line(tool.stdout_fd(), buffer);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["id"], 1);
  EXPECT_EQ((*first)["ok"]["version"], "1.0.25");

  // Then the rest of it, empty lines, a request far larger than a pipe or a
  // read holds, and a last request without its newline before the end.
  const std::string text(3 * 1024 * 1024 + 17, 'q');
  ASSERT_TRUE(tool.write_stdin("strap\"}\n\n\n"));
  ASSERT_TRUE(tool.write_stdin(
      "{\"id\":3,\"command\":\"write_system_clipboard_text\",\"args\":{\"text\":\"" + text + "\"}}\n"));
  ASSERT_TRUE(tool.write_stdin("{\"id\":4,\"command\":\"app_runtime_info\"}"));
  tool.close_stdin();

  std::map<int, Json> answers;
  while (const auto line = next_output_line(tool.stdout_fd(), buffer)) {
    ASSERT_TRUE((*line)["id"].is_number()) << line->dump();
    answers[(*line)["id"].get<int>()] = *line;
  }
  const ExitStatus status = tool.wait();
  EXPECT_EQ(status.exit_code, 0);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers.at(2)["ok"]["label"], "main");
  EXPECT_TRUE(answers.at(3).contains("ok")) << answers.at(3).dump().substr(0, 200);
  EXPECT_EQ(answers.at(4)["ok"]["version"], "1.0.25");
}

// One request at a time: writes the line and waits for its answer, passing
// over events.
Json answer_to(Process& tool, std::string& buffer, const std::string& line,
               std::chrono::milliseconds limit = std::chrono::minutes(1)) {
  EXPECT_TRUE(tool.write_stdin(line + "\n"));
  while (const auto output = next_output_line(tool.stdout_fd(), buffer, limit)) {
    if (!output->contains("event")) return *output;
  }
  ADD_FAILURE() << "no answer to " << line;
  return Json(nullptr);
}

// Documents of many megabytes travel as base64 inside one request line, and
// pictures come back inside one answer line: the line buffer grows well past
// a pipe's worth, shrinks after each such line and grows again, and what
// reaches the disk, and the answer, are byte for byte what was sent.
TEST(Headless, LongDocumentRequestsAndPictureAnswersArriveWhole) {
  test::TempDir dir;
  constexpr std::string_view kMake = R"(
import os, sys, zipfile
folder, size, picture = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for name in ("a", "b"):
    with zipfile.ZipFile(os.path.join(folder, name + ".zip"), "w", zipfile.ZIP_STORED) as z:
        z.writestr("[Content_Types].xml", "<Types/>")
        z.writestr("_rels/.rels", "<Relationships/>")
        z.writestr("word/document.xml", "<w:document/>")
        z.writestr("word/media/filler.bin", os.urandom(size))
ihdr = b"\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR" + (640).to_bytes(4, "big") + (480).to_bytes(4, "big")
with open(os.path.join(folder, "big.png"), "wb") as f:
    f.write(ihdr + os.urandom(picture))
)";
  test::run_python(kMake,
                   {dir.path().string(), std::to_string(9 * 1024 * 1024 + 5), std::to_string(6 * 1024 * 1024 + 1)});

  auto started = start_headless(dir);
  ASSERT_TRUE(started.ok());
  Process& tool = *started;
  std::string buffer;
  int id = 0;
  for (const std::string name : {"a", "b"}) {
    SCOPED_TRACE(name);
    const std::string bytes = test::read_file(dir / (name + ".zip"));
    const std::string target = (dir / (name + ".docx")).string();
    const Json args = Json::object({{"path", target}, {"contentBase64", text::base64_encode(bytes)}});
    ASSERT_TRUE(tool.write_stdin(
        fmt::format(R"({{"id":{},"command":"documents_export_local","args":{}}})", ++id, args.dump()) + "\n"));
    const std::optional<std::string> answer = next_output_text(tool.stdout_fd(), buffer);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, fmt::format(R"({{"id":{},"ok":{{"size":{},"contentHash":"{}"}}}})", id, bytes.size(),
                                   text::sha256_hex(bytes)));
    EXPECT_EQ(test::read_file(target), bytes);
    // A small request between the long ones.
    const Json info = answer_to(tool, buffer, fmt::format(R"({{"id":{},"command":"app_runtime_info"}})", ++id));
    EXPECT_EQ(info["ok"]["version"], "1.0.25");
  }
  const Json picture =
      answer_to(tool, buffer,
                fmt::format(R"({{"id":{},"command":"documents_read_local_image","args":{{"path":{}}}}})", ++id,
                            Json((dir / "big.png").string()).dump()));
  ASSERT_TRUE(picture.contains("ok")) << picture.dump().substr(0, 300);
  EXPECT_EQ(text::base64_decode(picture["ok"]["contentBase64"].get<std::string>()), test::read_file(dir / "big.png"));
  EXPECT_EQ(picture["ok"]["widthPx"], 640);
  tool.close_stdin();
  EXPECT_EQ(tool.wait().exit_code, 0);
}

// A send whose body is at the size limit: its answer line, written a part at
// a time while its base64 is laid out, is the compact text of its own tree
// with the result's keys in their order and the whole body, and the lines
// around it arrive whole.
TEST(Headless, ALargeSendAnswerArrivesWholeInItsKeyOrder) {
  QV_REQUIRE_SERVICE("QV_TEST_HTTP_URL");
  test::TempDir dir;
  auto started = start_headless(dir);
  ASSERT_TRUE(started.ok());
  Process& tool = *started;
  std::string buffer;
  const Json collection = answer_to(tool, buffer, R"({"id":1,"command":"api_create_collection","args":{"name":"C"}})");
  ASSERT_TRUE(collection.contains("ok")) << collection.dump();
  const Json input = {{"collectionId", collection["ok"]["id"]},
                      {"name", "Grande"},
                      {"method", "GET"},
                      {"url", *test::service_env("QV_TEST_HTTP_URL") + "/files/limit.bin"}};
  ASSERT_TRUE(tool.write_stdin(
      Json({{"id", 2}, {"command", "api_send_request"}, {"args", {{"executionId", "x"}, {"input", input}}}}).dump() +
      "\n"));
  ASSERT_TRUE(tool.write_stdin(R"({"id":3,"command":"app_runtime_info"})" "\n"));
  // Each line is read whole: the small answer and any event never land
  // inside the long one.
  std::map<int, std::string> answers;
  while (answers.size() < 2) {
    const std::optional<std::string> line = next_output_text(tool.stdout_fd(), buffer);
    ASSERT_TRUE(line.has_value());
    const Json value = json::parse(*line);
    if (value.contains("id")) answers[value["id"].get<int>()] = *line;
  }
  const Json info = json::parse(answers[3]);
  EXPECT_EQ(info["ok"]["version"], "1.0.25");
  const std::string& text = answers[2];
  const Json answer = json::parse(text);
  ASSERT_TRUE(answer.contains("ok")) << text.substr(0, 300);
  EXPECT_EQ(text, json::write_compact(answer));
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer["ok"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "statusText", "durationMs", "sizeBytes", "headers", "cookies",
                                            "bodyBase64", "bodyTruncated", "finalUrl", "redirected",
                                            "unresolvedVariables", "resolvedMethod", "resolvedUrlMasked",
                                            "resolvedHeadersMasked", "curlCommand", "assertionResults"}));
  EXPECT_EQ(answer["ok"]["sizeBytes"], 52'428'800);
  const std::string& digits = answer["ok"]["bodyBase64"].get_ref<const std::string&>();
  EXPECT_EQ(digits.size(), text::base64_encoded_size(52'428'800));
  EXPECT_EQ(digits.find_first_not_of('A'), digits.size() - 1);  // "AAA="
  tool.close_stdin();
  EXPECT_EQ(tool.wait().exit_code, 0);
}

// The answers to a CSV read and a picture read are, byte for byte, the text
// Python's json module writes for the views its own csv and base64 modules
// make of the same files: the key order, every escape (quotes, backslashes,
// line breaks, tabs, other control characters), characters beyond ASCII,
// the numbers' form, the records cut at 1,000 and the fields at 100, the
// cells in byte order of their keys, and records past the shown ones that
// count only for the extent.
TEST(Headless, SheetAndPictureAnswersAreTheOraclesTextByteForByte) {
  QV_REQUIRE_PYTHON_MODULES("csv", "base64", "hashlib");
  test::TempDir dir;
  const std::string folder = std::filesystem::canonical(dir.path()).string();
  constexpr std::string_view kMake = R"(
import base64, csv, hashlib, io, json, os, sys
folder = sys.argv[1]
texts = ["", "42", "campo, com vírgula", 'aspas "x"', "linha\nquebrada", "são paulo", "barra \\ e\ttab",
         "ctl \x01\x1f\x7f", "😀 fim", "12345678901234567"]
rows = []
for r in range(1200):
    width = 130 if r in (5, 1100) else 3 + r % 5
    rows.append([texts[(r * 31 + c * 7) % len(texts)] for c in range(width)])
out = io.StringIO(newline="")
csv.writer(out, lineterminator="\r\n").writerows(rows)
raw = ("\ufeff" + out.getvalue()).encode()
with open(os.path.join(folder, "dados.csv"), "wb") as f:
    f.write(raw)
read = list(csv.reader(io.StringIO(out.getvalue(), newline="")))
shown = [row[:100] for row in read[:1000]]
truncated = len(read) > 1000 or any(len(row) > 100 for row in read[:1000])
cells = {}
for i, row in enumerate(shown):
    for j, text in enumerate(row):
        if text:
            cells[f"{i}:{j}"] = {"value": text, "valueType": "string", "formula": None, "computedValue": text, "style": None}
sheet = {"id": "sheet-1", "name": "Planilha", "order": 0, "hidden": False, "rows": shown,
         "cells": dict(sorted(cells.items(), key=lambda item: item[0].encode())),
         "rowCount": len(read), "columnCount": max(len(row) for row in read), "truncated": truncated,
         "merges": [], "defaultRowHeight": 20.0, "defaultColumnWidth": 73.0, "rowHeights": {}, "columnWidths": {},
         "hiddenRows": [], "hiddenColumns": [], "freeze": {"rows": 0, "columns": 0}, "filterRange": None}
book = {"sheets": [sheet], "truncated": truncated, "contentHash": hashlib.sha256(raw).hexdigest(), "editable": True,
        "readOnlyReason": None, "sourceFormat": "csv",
        "warnings": ["CSV/TSV não preserva estilos, múltiplas abas, validações ou fórmulas de workbook."],
        "capabilities": {"values": True, "formulas": False, "styles": False, "structure": False, "multipleSheets": False,
                         "filters": False, "validation": False, "conditionalFormatting": False, "saveAsXlsx": True}}
png = b"\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR" + (640).to_bytes(4, "big") + (480).to_bytes(4, "big") + os.urandom(3 * 1024 * 1024 + 2)
with open(os.path.join(folder, "foto.png"), "wb") as f:
    f.write(png)
picture = {"name": "foto.png", "mimeType": "image/png", "contentBase64": base64.b64encode(png).decode(),
           "widthPx": 640, "heightPx": 480, "size": len(png)}
for name, value in (("sheet", {"id": 2, "ok": book}), ("picture", {"id": 3, "ok": picture})):
    with open(os.path.join(folder, name + ".expected"), "w", encoding="utf-8") as f:
        f.write(json.dumps(value, ensure_ascii=False, separators=(",", ":")))
)";
  test::run_python(kMake, {folder});

  auto started = start_headless(dir);
  ASSERT_TRUE(started.ok());
  Process& tool = *started;
  std::string buffer;
  const auto answer_text = [&](const std::string& line) {
    EXPECT_TRUE(tool.write_stdin(line + "\n"));
    while (const auto output = next_output_text(tool.stdout_fd(), buffer)) {
      if (!output->starts_with("{\"event\"")) return *output;
    }
    ADD_FAILURE() << "no answer to " << line.substr(0, 200);
    return std::string();
  };
  EXPECT_EQ(answer_text(fmt::format(R"({{"id":1,"command":"local_authorize_root","args":{{"root":{}}}}})",
                                    Json(folder).dump())),
            fmt::format(R"({{"id":1,"ok":{}}})", Json(folder).dump()));
  EXPECT_EQ(answer_text(fmt::format(R"({{"id":2,"command":"local_read_spreadsheet","args":{{"root":{},"path":{}}}}})",
                                    Json(folder).dump(), Json(folder + "/dados.csv").dump())),
            test::read_file(std::filesystem::path(folder) / "sheet.expected"));
  EXPECT_EQ(answer_text(fmt::format(R"({{"id":3,"command":"documents_read_local_image","args":{{"path":{}}}}})",
                                    Json(folder + "/foto.png").dump())),
            test::read_file(std::filesystem::path(folder) / "picture.expected"));
  tool.close_stdin();
  EXPECT_EQ(tool.wait().exit_code, 0);
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A database's refusal reaches the caller with the keys every error has
// first, and a request whose text repeats a key in its arguments changes
// nothing: the cell update is refused, naming the command and the argument.
TEST(Headless, DatabaseRefusalKeyOrderAndRepeatedArgumentKeys) {
  test::TempDir dir;
  const std::string file = (dir / "grid.db").string();
  test::write_file(file, "");
  auto started = start_headless(dir);
  ASSERT_TRUE(started.ok());
  Process& tool = *started;
  std::string buffer;
  int next_id = 0;
  const auto call = [&](const std::string& command, const std::string& args) {
    return answer_to(tool, buffer,
                     fmt::format(R"({{"id":{},"command":"{}","args":{}}})", ++next_id, command, args));
  };
  const Json profile = call("create_profile", fmt::format(R"({{"input":{{"name":"grade","kind":"database",)"
                                                          R"("dbEngine":"sqlite","dbTlsMode":"disable","database":{}}}}})",
                                                          Json(file).dump()));
  ASSERT_TRUE(profile.contains("ok")) << profile.dump();
  const std::string id = Json(profile["ok"]["id"]).dump();
  ASSERT_TRUE(call("db_connect", fmt::format(R"({{"profileId":{}}})", id)).contains("ok"));
  int executions = 0;
  const auto execute = [&](const std::string& sql) {
    return call("db_execute", fmt::format(R"({{"profileId":{},"executionId":"e{}","sql":{},"confirmed":true}})", id,
                                          ++executions, Json(sql).dump()));
  };
  ASSERT_TRUE(execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)").contains("ok"));
  ASSERT_TRUE(execute("INSERT INTO t (id, name) VALUES (1, 'antes'), (2, 'outro')").contains("ok"));
  const auto names = [&] {
    const Json answer = execute("SELECT name FROM t ORDER BY id");
    std::vector<Json> out;
    for (const Json& row : answer["ok"]["result"]["rows"]) out.push_back(row[0]);
    return out;
  };

  const Json refused = execute("SELECT * FROM missing");
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  const Json& error = refused["error"];
  EXPECT_EQ(keys_of(error), (std::vector<std::string>{"kind", "message", "suggestion", "databaseCode"}))
      << error.dump();
  EXPECT_EQ(error["kind"], "validation");
  EXPECT_TRUE(error["suggestion"].is_null());
  EXPECT_EQ(error["databaseCode"], "1");

  const std::string input_rest =
      R"("column":"name","value":"depois","valueMode":"value","originalValue":"antes")";
  const std::pair<std::string, std::string> repeats[] = {
      // The table named twice: the earlier one is not the one the update
      // would have run on.
      {fmt::format(R"({{"profileId":{},"input":{{"table":"nada",{},"primaryKey":{{"id":"1"}},"table":"t"}}}})", id,
                   input_rest),
       "invalid args `input` for command `db_update_cell`: duplicate field `table`"},
      // A repeated key of the row key, nested one level deeper.
      {fmt::format(R"({{"profileId":{},"input":{{"table":"t",{},"primaryKey":{{"id":"2","id":"1"}}}}}})", id,
                   input_rest),
       "invalid args `input` for command `db_update_cell`: duplicate field `id`"},
      {fmt::format(R"({{"profileId":"outro","profileId":{},"input":{{"table":"t",{},"primaryKey":{{"id":"1"}}}}}})",
                   id, input_rest),
       "invalid args `profileId` for command `db_update_cell`: duplicate field `profileId`"},
  };
  for (const auto& [args, expected] : repeats) {
    const Json answer = call("db_update_cell", args);
    EXPECT_EQ(answer.value("error", Json()), expected) << args;
  }
  EXPECT_EQ(names(), (std::vector<Json>{"antes", "outro"}));

  // The request's own members repeated: the tool cannot tell which call was
  // meant and runs none.
  const Json envelope = answer_to(
      tool, buffer,
      fmt::format(R"({{"id":90,"command":"db_update_cell","args":{{"profileId":{},"input":{{"table":"t",{},)"
                  R"("primaryKey":{{"id":"1"}}}}}},"args":{{}}}})",
                  id, input_rest));
  EXPECT_TRUE(envelope["id"].is_null());
  EXPECT_EQ(envelope["error"], "invalid request: duplicate field `args`");
  EXPECT_EQ(names(), (std::vector<Json>{"antes", "outro"}));

  // The same update without a repeat runs.
  const Json updated = call(
      "db_update_cell", fmt::format(R"({{"profileId":{},"input":{{"table":"t",{},"primaryKey":{{"id":"1"}}}}}})", id,
                                    input_rest));
  ASSERT_TRUE(updated.contains("ok")) << updated.dump();
  EXPECT_EQ(updated["ok"]["affectedRows"], 1);
  EXPECT_EQ(names(), (std::vector<Json>{"depois", "outro"}));

  tool.close_stdin();
  while (next_output_line(tool.stdout_fd(), buffer)) {
  }
  EXPECT_EQ(tool.wait().exit_code, 0);
}

// A named wait set from the command line: a query limit of a minute tried in
// a moment. Its answer must come long before the unchanged limit would fire.
constexpr auto kWellBeforeTheDefaultQueryLimit = std::chrono::seconds(30);

TEST(Headless, WaitOptionSetsANamedWaitForTheRun) {
  test::TempDir dir;
  const std::string file = (dir / "espera.db").string();
  test::write_file(file, "");
  auto started = Process::spawn({.program = QV_HEADLESS_BINARY,
                                 .args = {"--data-dir", (dir / "data").string(), "--wait", "db.query.time_limit=300"},
                                 .stdin_mode = StdinMode::Pipe});
  ASSERT_TRUE(started.ok());
  Process& tool = *started;
  std::string buffer;
  const Json profile = answer_to(
      tool, buffer,
      fmt::format(R"({{"id":1,"command":"create_profile","args":{{"input":{{"name":"espera","kind":"database",)"
                  R"("dbEngine":"sqlite","dbTlsMode":"disable","database":{}}}}}}})",
                  Json(file).dump()));
  ASSERT_TRUE(profile.contains("ok")) << profile.dump();
  const std::string id = Json(profile["ok"]["id"]).dump();
  ASSERT_TRUE(answer_to(tool, buffer, fmt::format(R"({{"id":2,"command":"db_connect","args":{{"profileId":{}}}}})", id))
                  .contains("ok"));
  const std::string endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
  const Json answer = answer_to(
      tool, buffer,
      fmt::format(R"({{"id":3,"command":"db_execute","args":{{"profileId":{},"executionId":"e1","sql":{}}}}})", id,
                  Json(endless).dump()),
      kWellBeforeTheDefaultQueryLimit);
  EXPECT_EQ(answer.value("error", Json()).value("kind", ""), "timeout") << answer.dump();
  tool.kill_group(SIGKILL);
  tool.capture(std::chrono::seconds(10));
}

TEST(Headless, WaitOptionRefusesWhatItCannotSet) {
  const struct {
    std::string option;
    std::string message;
  } cases[] = {
      {"db.query.time_limt=300", "quorvalent-headless: unknown wait: db.query.time_limt\n"},
      {"=300", "quorvalent-headless: unknown wait: \n"},
      {"db.query.time_limit", "quorvalent-headless: --wait expects NAME=MS\n"},
      {"db.query.time_limit=", "quorvalent-headless: --wait db.query.time_limit: expected a whole number of milliseconds\n"},
      {"db.query.time_limit=-1", "quorvalent-headless: --wait db.query.time_limit: expected a whole number of milliseconds\n"},
      {"db.query.time_limit=1.5", "quorvalent-headless: --wait db.query.time_limit: expected a whole number of milliseconds\n"},
      {"db.query.time_limit=10ms", "quorvalent-headless: --wait db.query.time_limit: expected a whole number of milliseconds\n"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    ProcessSpec spec{QV_HEADLESS_BINARY, {"--data-dir", (dir / "data").string(), "--wait", c.option}};
    const auto run = run_and_capture(spec, std::chrono::seconds(30));
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run->exit_code, 2) << c.option;
    EXPECT_EQ(run->stderr_bytes, c.message) << c.option;
    EXPECT_TRUE(run->stdout_bytes.empty()) << c.option;
    // Nothing was started: no data folder was made.
    EXPECT_FALSE(std::filesystem::exists(dir / "data")) << c.option;
  }
}

// A task printing thousands of lines a second: every line leaves as its own
// whole event, in sequence, the output stays apart from an answer written
// meanwhile, and the run's final snapshot follows its last line.
TEST(Headless, TaskOutputEventsLeaveWholeAndInOrder) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "workspace" / ".quorvalent");
  const std::filesystem::path workspace = std::filesystem::canonical(dir / "workspace");
  constexpr int kLines = 20000;
  test::write_file(workspace / ".quorvalent" / "tasks.json",
                   fmt::format(R"({{"schemaVersion":1,"tasks":[{{"id":"print","label":"print","command":"sh",)"
                               R"("arguments":["-c","seq 1 {}; echo 'src/a.c:3:7: error: \"quoted\"'"]}}]}})",
                               kLines - 1));
  auto started = start_headless(dir);
  ASSERT_TRUE(started.ok());
  Process& tool = *started;
  std::string buffer;
  const std::string descriptor = fmt::format(R"({{"kind":"local","path":"{}"}})", workspace.string());
  const Json granted =
      answer_to(tool, buffer, R"({"id":1,"command":"workspace_trust_grant","args":{"descriptor":)" + descriptor + "}}");
  ASSERT_TRUE(granted.contains("ok")) << granted.dump();
  ASSERT_TRUE(tool.write_stdin(R"({"id":2,"command":"task_start","args":{"descriptor":)" + descriptor +
                               R"(,"taskId":"print"}})"
                               "\n"
                               R"({"id":3,"command":"app_runtime_info"})"
                               "\n"));

  std::optional<std::string> run_id;
  std::uint64_t next_sequence = 1;
  bool answered = false;
  bool finished = false;
  while (!finished) {
    const auto line = next_output_line(tool.stdout_fd(), buffer);
    ASSERT_TRUE(line.has_value()) << "the output ended after line " << next_sequence - 1;
    if (!line->contains("event")) {
      if ((*line)["id"] == 2) run_id = (*line)["ok"]["runId"].get<std::string>();
      if ((*line)["id"] == 3) answered = (*line)["ok"]["version"].is_string();
      continue;
    }
    const Json& payload = (*line)["payload"];
    if ((*line)["event"] == "task://output") {
      ASSERT_EQ((*line)["window"], "*");
      const Json& entry = payload["entry"];
      ASSERT_EQ(entry["sequence"], next_sequence) << line->dump();
      if (next_sequence < kLines) {
        EXPECT_EQ(entry["text"], std::to_string(next_sequence));
        EXPECT_EQ(entry["stream"], "stdout");
        EXPECT_EQ(entry["path"], nullptr);
      } else {
        EXPECT_EQ(entry["text"], "src/a.c:3:7: error: \"quoted\"");
        EXPECT_EQ(entry["stream"], "stdout");
        EXPECT_EQ(entry["path"], (workspace / "src/a.c").string());
        EXPECT_EQ(entry["severity"], "error");
      }
      EXPECT_EQ(payload["truncated"], next_sequence > 2000);
      ++next_sequence;
    } else if ((*line)["event"] == "task://snapshot" && !payload["runs"].empty() &&
               payload["runs"][0]["status"] != "running") {
      finished = true;
      EXPECT_EQ(payload["runs"][0]["status"], "succeeded");
      EXPECT_EQ(payload["runs"][0]["output"].size(), 2000u);
    }
  }
  EXPECT_EQ(next_sequence, static_cast<std::uint64_t>(kLines) + 1);
  EXPECT_TRUE(run_id.has_value());
  EXPECT_TRUE(answered);
  tool.close_stdin();
  EXPECT_EQ(tool.wait().exit_code, 0);
}

// Snapshots of a thousand diagnostics (far beyond a pipe's worth) leave
// whole, each as one line, among answers written by other threads meanwhile.
TEST(Headless, LargeEventsLeaveWholeAmongOtherLines) {
  test::TempDir dir;
  const test::ScriptedPeer fake =
      test::fake_language_server(std::filesystem::path(QV_SOURCE_DIR) / "tests" / "fakes" / "lsp_server.py");
  fake.install(dir / "bin", "rust-analyzer");
  std::filesystem::create_directories(dir / "workspace");
  const std::filesystem::path workspace = std::filesystem::canonical(dir / "workspace");
  fake.write_script_text(workspace, R"({"on_open":"many","record":false})");
  auto started = Process::spawn({.program = QV_HEADLESS_BINARY,
                                 .args = {"--data-dir", (dir / "data").string()},
                                 .extra_env = {{"PATH", test::search_path({(dir / "bin").string(), "/usr/bin", "/bin"})}},
                                 .stdin_mode = StdinMode::Pipe});
  ASSERT_TRUE(started.ok());
  Process& tool = *started;
  std::string buffer;
  const std::string descriptor = fmt::format(R"({{"kind":"local","path":"{}"}})", workspace.string());
  ASSERT_TRUE(answer_to(tool, buffer, R"({"id":1,"command":"workspace_trust_grant","args":{"descriptor":)" +
                                          descriptor + "}}")
                  .contains("ok"));
  const Json server = answer_to(
      tool, buffer, R"({"id":2,"command":"lsp_start","args":{"descriptor":)" + descriptor + R"(,"definitionId":"rust"}})");
  ASSERT_EQ(server["ok"]["status"], "ready") << server.dump();

  // Two documents: the second publication's snapshot holds both.
  const std::vector<std::string> documents{(workspace / "a.rs").string(), (workspace / "b.rs").string()};
  std::string requests;
  int next_id = 10;
  for (const std::string& document : documents) {
    requests += fmt::format(R"({{"id":{},"command":"lsp_document_open","args":{{"descriptor":{},"path":"{}",)"
                            R"("languageId":"rust","content":"x"}}}})"
                            "\n",
                            next_id++, descriptor, document);
    for (int i = 0; i < 30; ++i) requests += fmt::format(R"({{"id":{},"command":"app_runtime_info"}})" "\n", next_id++);
  }
  ASSERT_TRUE(tool.write_stdin(requests));

  std::set<int> answered;
  std::size_t shown = 0;
  while (answered.size() < static_cast<std::size_t>(next_id - 10) || shown < 2000) {
    // Each line read is parsed whole: a line cut by another would not be JSON.
    const auto line = next_output_line(tool.stdout_fd(), buffer);
    ASSERT_TRUE(line.has_value()) << answered.size() << " answers, " << shown << " diagnostics shown";
    if (line->contains("id")) {
      EXPECT_TRUE(line->contains("ok")) << line->dump();
      answered.insert((*line)["id"].get<int>());
      continue;
    }
    if ((*line)["event"] != "lsp://snapshot") continue;
    const Json& diagnostics = (*line)["payload"]["diagnostics"];
    ASSERT_GE(diagnostics.size(), shown);
    shown = diagnostics.size();
    for (std::size_t i = 0; i < shown; ++i) {
      // The two opens run side by side, so either document's publication
      // may come first; each document's diagnostics lie together.
      const Json& path = diagnostics[i]["path"];
      ASSERT_TRUE(path == documents[0] || path == documents[1]) << path;
      ASSERT_EQ(path, diagnostics[i - i % 1000]["path"]);
      ASSERT_EQ(diagnostics[i]["line"], i % 1000 + 1);
      ASSERT_EQ(diagnostics[i]["message"], "item " + std::to_string(i % 1000));
    }
    if (shown == 2000) ASSERT_NE(diagnostics[0]["path"], diagnostics[1000]["path"]);
  }
  EXPECT_EQ(shown, 2000u);
  tool.close_stdin();
  EXPECT_EQ(tool.wait().exit_code, 0);
}

}  // namespace
}  // namespace qv
