// Listings read into items, adapters derived from tasks, and the command
// lines that list and run tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors/app_error.h"
#include "json/json.h"
#include "task_runner/task_config.h"
#include "test_runner/test_discovery.h"

namespace qv {
namespace {

AppError error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const AppError& error) {
    return error;
  }
  ADD_FAILURE() << "no error";
  return validation_error("");
}

std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view part : parts) {
    if (!out.empty()) out.push_back('\0');
    out.append(part);
  }
  return out;
}

std::vector<std::string> labels(const std::vector<TestItem>& items) {
  std::vector<std::string> out;
  for (const TestItem& item : items) out.push_back(item.label);
  return out;
}

TEST(CargoListing, TestsAndBenchmarksInLineOrder) {
  const auto items = parse_test_discovery(
      true, "cargo",
      "tests::adds: test\r\nbench_sum: benchmark\n2 tests, 1 benchmark\n   : test\nx: tests\n\n"
      "tests::adds: test\nother::one: test",
      "/w", false);
  EXPECT_EQ(labels(items), (std::vector<std::string>{"tests::adds", "bench_sum", "other::one"}));
  EXPECT_EQ(items[0].id, hash_bytes_sha256("cargo-test", "tests::adds"));
  EXPECT_EQ(items[0].adapter_id, "cargo");
  EXPECT_EQ(items[0].kind, TestItemKind::Test);
  EXPECT_FALSE(items[0].parent_id || items[0].path || items[0].line || items[0].column);
  EXPECT_EQ(items[0].status, TestItemStatus::NotRun);
}

TEST(CargoListing, Limits) {
  std::string five_thousand;
  for (int i = 0; i < 5000; ++i) five_thousand += "t" + std::to_string(i) + ": test\n";
  EXPECT_EQ(parse_test_discovery(true, "cargo", five_thousand, "/w", false).size(), 5000u);
  EXPECT_EQ(error_of([&] { parse_test_discovery(true, "cargo", five_thousand + "extra: test\n", "/w", false); }).message,
            "A descoberta excedeu o limite de 5000 testes.");
  EXPECT_EQ(parse_test_discovery(true, "cargo", std::string(2048, 'n') + ": test\n", "/w", false).size(), 1u);
  const std::string bad_name = "A descoberta Cargo retornou um nome de teste inválido.";
  EXPECT_EQ(error_of([] { parse_test_discovery(true, "cargo", std::string(2049, 'n') + ": test\n", "/w", false); }).message,
            bad_name);
  // A name that cargo would read as one of its options is refused.
  EXPECT_EQ(error_of([] { parse_test_discovery(true, "cargo", "--config=x: test\n", "/w", false); }).message, bad_name);
}

TEST(VitestListing, FileItemsBeforeTheirTests) {
  const std::string listing = R"([
    {"name":"adds","file":"src/a.test.ts","location":{"line":3,"column":0}},
    {"name":"no location","file":"/w/app/src/b.test.ts"},
    {"name":"again","file":"src/a.test.ts","location":[9,2],"extra":true},
    ["as array","src/a.test.ts",null]
  ] )";
  const auto items = parse_test_discovery(false, "vitest", listing, "/w/app/", false);
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(labels(items), (std::vector<std::string>{"src/a.test.ts", "adds", "src/b.test.ts", "no location", "again",
                                                     "as array"}));
  const TestItem& file = items[0];
  EXPECT_EQ(file.kind, TestItemKind::File);
  EXPECT_EQ(file.id, hash_bytes_sha256("vitest-file", "/w/app/src/a.test.ts"));
  EXPECT_EQ(file.path, "/w/app/src/a.test.ts");
  EXPECT_EQ(file.line, 1u);
  EXPECT_EQ(file.column, 1u);
  EXPECT_FALSE(file.parent_id);
  const TestItem& adds = items[1];
  EXPECT_EQ(adds.parent_id, file.id);
  EXPECT_EQ(adds.line, 3u);
  EXPECT_EQ(adds.column, 1u);
  EXPECT_EQ(adds.id, hash_bytes_sha256("vitest-test", joined({"/w/app/src/a.test.ts", "adds", "3", "0"})));
  EXPECT_EQ(items[3].id, hash_bytes_sha256("vitest-test", joined({"/w/app/src/b.test.ts", "no location", "1", "1"})));
  EXPECT_EQ(items[4].parent_id, file.id);
  EXPECT_EQ(items[5].parent_id, file.id);
  EXPECT_TRUE(parse_test_discovery(false, "vitest", " [ ]\n", "/w", false).empty());
}

TEST(VitestListing, RefusedListings) {
  const std::string outside = "Permissão negada ao acessar \"arquivo de teste fora do workspace confiável\".";
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  struct Case {
    std::string listing;
    std::string message;  // a prefix of the message
  };
  const std::vector<Case> cases = {
      {"warning: something\n[]", "Saída de descoberta Vitest inválida: "},
      {"[] trailing", "Saída de descoberta Vitest inválida: "},
      {R"([{"name":"a"}])", "Saída de descoberta Vitest inválida: "},
      {R"([{"name":"a","file":"x.ts","name":"b"}])", "Saída de descoberta Vitest inválida: "},
      {R"([{"name":"a","file":"x.ts","location":{"line":-1,"column":1}}])", "Saída de descoberta Vitest inválida: "},
      {"[\"\xFF\"]", "Saída de descoberta Vitest inválida: "},
      {deep, "Saída de descoberta Vitest inválida: "},
      {R"([{"name":"  ","file":"x.ts"}])", "A descoberta Vitest retornou um nome de teste inválido."},
      {R"([{"name":")" + std::string(2049, 'n') + R"(","file":"x.ts"}])",
       "A descoberta Vitest retornou um nome de teste inválido."},
      {R"([{"name":"a","file":"../other/a.test.ts"}])", outside},
      {R"([{"name":"a","file":"src\\..\\a.test.ts"}])", outside},
      {R"([{"name":"a","file":"/w/application/a.test.ts"}])", outside},
      {R"([{"name":"a","file":" "}])", outside},
      {R"([{"name":"a","file":"a\nb.ts"}])", outside},
      {R"([{"name":"a","file":"x.ts"},{"name":"a","file":"x.ts"}])",
       "A descoberta Vitest retornou itens duplicados."},
  };
  for (const Case& c : cases) {
    const AppError error = error_of([&] { parse_test_discovery(false, "vitest", c.listing, "/w/app", false); });
    EXPECT_TRUE(error.message.starts_with(c.message)) << c.listing.substr(0, 80) << " -> " << error.message;
  }
  const AppError denied = error_of([] { parse_test_discovery(false, "vitest", R"([{"name":"a","file":"/etc/x"}])", "/w", false); });
  EXPECT_EQ(denied.kind, AppErrorKind::PermissionDenied);
  EXPECT_EQ(denied.suggestion, "Verifique se o usuário conectado tem permissão de acesso a este caminho.");
  // The reader names where it stopped.
  EXPECT_NE(error_of([] { parse_test_discovery(false, "vitest", "x[]", "/w", false); }).message.find("line 1 column"),
            std::string::npos);
  EXPECT_EQ(parse_test_discovery(false, "vitest", R"([{"name":"a","file":"a..b.test.ts"}])", "/w", false).size(), 2u);
}

TEST(VitestListing, EntryAndItemLimits) {
  const auto listing = [](int entries, int files) {
    std::string out = "[";
    for (int i = 0; i < entries; ++i) {
      if (i) out += ',';
      out += R"({"name":"t)" + std::to_string(i) + R"(","file":"f)" + std::to_string(i % files) + R"(.test.ts"})";
    }
    return out + "]";
  };
  EXPECT_EQ(error_of([&] { parse_test_discovery(false, "vitest", listing(5001, 1), "/w", false); }).message,
            "A descoberta excedeu o limite de 5000 testes.");
  EXPECT_EQ(error_of([&] { parse_test_discovery(false, "vitest", listing(5000, 3), "/w", false); }).message,
            "A árvore excedeu o limite de 5000 itens.");
  EXPECT_EQ(parse_test_discovery(false, "vitest", listing(4999, 1), "/w", false).size(), 5000u);
}

TaskDefinition test_task(std::string id, std::string command, std::vector<std::string> arguments, std::string cwd,
                         std::string source) {
  TaskDefinition task;
  task.id = std::move(id);
  task.label = task.id;
  task.command = std::move(command);
  task.arguments = std::move(arguments);
  task.cwd = std::move(cwd);
  task.source = std::move(source);
  task.group = TaskGroup::Test;
  return task;
}

TEST(TestAdapters, DerivedFromTestTasks) {
  const std::vector<TaskDefinition> tasks = {
      test_task("npm:test", "npm", {"run", "test"}, ".", "package.json"),
      test_task("cargo:test", "cargo", {"test"}, ".", "Cargo.toml"),
      test_task("cargo:src-tauri:test", "cargo", {"test"}, "src-tauri", "src-tauri/Cargo.toml"),
      test_task("mine", "cargo", {"test"}, ".", ".quorvalent/tasks.json"),
  };
  const TestAdapterScan scan = scan_test_adapters(tasks, R"({"peerDependencies":{"vitest":"^3"}})");
  ASSERT_EQ(scan.adapters.size(), 3u);
  EXPECT_EQ(to_json(scan.adapters[0]).dump(),
            R"({"id":"vitest","label":"Vitest","kind":"vitest","taskIds":["npm:test"],"cwd":".","supportsLocations":true})");
  EXPECT_EQ(scan.adapters[1].id, "cargo");
  EXPECT_EQ(scan.adapters[1].label, "Cargo");
  EXPECT_EQ(scan.adapters[2].id, hash_bytes_sha256("cargo", "cargo:src-tauri:test"));
  EXPECT_EQ(scan.adapters[2].label, "Cargo (src-tauri)");
  EXPECT_EQ(scan.adapters[2].cwd, "src-tauri");
  EXPECT_FALSE(scan.adapters[2].supports_locations);
  EXPECT_EQ(scan.unsupported_task_count, 1u);

  const TestAdapterScan without = scan_test_adapters({tasks[0]}, R"({"dependencies":{"jest":"1"},"devDependencies":[]})");
  EXPECT_TRUE(without.adapters.empty());
  EXPECT_EQ(without.unsupported_task_count, 1u);
  EXPECT_TRUE(error_of([&] { scan_test_adapters({tasks[0]}, "{bad"); }).message.starts_with("package.json inválido: "));
  // Without a test task from package.json its text is not read.
  EXPECT_EQ(scan_test_adapters({tasks[1]}, "{bad").adapters.size(), 1u);
}

TEST(TestCommandLines, DiscoveryAndRuns) {
  using Args = std::vector<std::string>;
  const TestRunCommand cargo_list = build_test_discovery_command(true, "/w", std::nullopt);
  EXPECT_EQ(cargo_list.program, "cargo");
  EXPECT_EQ(cargo_list.arguments, (Args{"test", "--", "--list", "--format", "terse"}));
  const TestRunCommand vitest_list = build_test_discovery_command(false, "/w/", std::nullopt);
  EXPECT_EQ(vitest_list.program, "/w/node_modules/.bin/vitest");
  EXPECT_EQ(vitest_list.arguments, (Args{"list", "--json", "--includeTaskLocation"}));
  EXPECT_EQ(build_test_discovery_command(false, "/w", "s").program, "./node_modules/.bin/vitest");
  EXPECT_EQ(find_vitest_executable("/w/", false), find_vitest_executable("/w", false));

  TestItem test;
  test.kind = TestItemKind::Test;
  test.label = "adds (1+2) [x]";
  test.path = "/w/a.test.ts";
  EXPECT_EQ(build_test_run_command(TestAdapterKind::Vitest, "/w", std::nullopt, test).arguments,
            (Args{"run", "/w/a.test.ts", "--testNamePattern", "^adds \\(1\\+2\\) \\[x\\]$", "--no-color"}));
  EXPECT_EQ(vitest_name_pattern("a#$&()*+-.?[\\]^{|}~b \"q\"/:,"),
            "^a\\#\\$\\&\\(\\)\\*\\+\\-\\.\\?\\[\\\\\\]\\^\\{\\|\\}\\~b \"q\"/:,$");
  TestItem file = test;
  file.kind = TestItemKind::File;
  EXPECT_EQ(build_test_run_command(TestAdapterKind::Vitest, "/w", std::nullopt, file).arguments,
            (Args{"run", "/w/a.test.ts", "--no-color"}));
  EXPECT_EQ(build_test_run_command(TestAdapterKind::Vitest, "/w", std::nullopt, std::nullopt).arguments,
            (Args{"run", "--no-color"}));
  TestItem no_path = test;
  no_path.path.reset();
  EXPECT_EQ(error_of([&] { build_test_run_command(TestAdapterKind::Vitest, "/w", std::nullopt, no_path); }).message,
            "O item Vitest não possui arquivo.");

  TestItem cargo_test;
  cargo_test.kind = TestItemKind::Test;
  cargo_test.label = "tests::adds";
  EXPECT_EQ(build_test_run_command(TestAdapterKind::Cargo, "/w", std::nullopt, cargo_test).arguments,
            (Args{"test", "tests::adds", "--", "--exact", "--format", "terse", "--nocapture"}));
  EXPECT_EQ(build_test_run_command(TestAdapterKind::Cargo, "/w", std::nullopt, std::nullopt).arguments,
            (Args{"test", "--", "--format", "terse", "--nocapture"}));
  EXPECT_EQ(error_of([&] { build_test_run_command(TestAdapterKind::Cargo, "/w", std::nullopt, file); }).message,
            "O adapter Cargo executa a suíte inteira ou um teste individual.");
}

}  // namespace
}  // namespace qv
