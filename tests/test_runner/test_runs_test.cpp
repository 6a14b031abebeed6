// Test adapters, discovery and runs through the commands: cargo on crates
// made here, the pinned Vitest linked as the workspaces' node_modules, and
// the fake Vitest for listings the real one does not print.
#include <gtest/gtest.h>

#include "json/json.h"
#include "runner_fixture.h"
#include "test_runner/test_discovery.h"
#include "test_runner/test_operations.h"

namespace qv {
namespace {

class TestRuns : public test::RunnerFixture {
 protected:
  Json catalog(const std::filesystem::path& path) { return ok("test_catalog", Json{{"descriptor", local(path)}}); }
  Json snapshot(const std::filesystem::path& path) { return ok("test_snapshot", Json{{"descriptor", local(path)}}); }
  Json discover(const std::filesystem::path& path, const std::string& adapter, const std::string& window = "main") {
    return ok("test_discover", Json{{"descriptor", local(path)}, {"adapterId", adapter}}, window);
  }
  Json run(const std::filesystem::path& path, const std::string& adapter, const Json& item = nullptr,
           const std::string& window = "main") {
    return ok("test_run", Json{{"descriptor", local(path)}, {"adapterId", adapter}, {"itemId", item}}, window);
  }
  // The operation once it is no longer running.
  Json finished(const std::filesystem::path& path, const Json& operation,
                std::chrono::milliseconds limit = std::chrono::seconds(180)) {
    Json last;
    EXPECT_TRUE(eventually(
        [&] {
          const Json held = snapshot(path);
          for (const Json& op : held["operations"]) {
            if (op["operationId"] == operation["operationId"]) last = op;
          }
          return !last.is_null() && last["status"] != "running";
        },
        limit))
        << last.dump();
    return last;
  }
  static Json item_labelled(const Json& snapshot, const std::string& label) {
    for (const Json& item : snapshot["items"]) {
      if (item["label"] == label) return item;
    }
    return nullptr;
  }
  static std::string output_text(const Json& operation) {
    std::string text;
    for (const Json& line : operation["output"]) text += line["text"].get<std::string>() + "\n";
    return text;
  }

  // A crate at the root with a passing, a failing and a long test.
  std::filesystem::path cargo_workspace(const std::string& name) {
    const auto path = workspace(name);
    write_crate(path, "root_" + name,
                {{"adds", "assert_eq!(add(1, 2), 3);"},
                 {"fails", "assert_eq!(add(1, 1), 3);"},
                 {"waits", "if std::env::var(\"QV_NEVER\").is_err() { std::thread::sleep(std::time::Duration::from_secs(300)); }"}});
    return path;
  }

  // A Vitest workspace: node_modules linked to the pinned install, or a
  // node_modules whose vitest is the fake.
  std::filesystem::path vitest_workspace(const std::string& name, bool fake = false) {
    const auto path = workspace(name);
    write_file(path / "package.json",
               R"({"name":"w","private":true,"scripts":{"test":"vitest run"},"devDependencies":{"vitest":"3.2.7"}})");
    if (fake) {
      std::filesystem::create_directories(path / "node_modules" / ".bin");
      std::filesystem::copy_file(std::string(QV_SOURCE_DIR_FOR_TESTS) + "/tests/fakes/vitest",
                                 path / "node_modules" / ".bin" / "vitest");
    } else {
      link_vitest(path);
    }
    return path;
  }
  static void fake_script(const std::filesystem::path& path, const Json& script) {
    write_file(path / ".vitest-fake.json", script.dump());
  }
};

TEST_F(TestRuns, CatalogueOfCargoAdapters) {
  const auto path = workspace("adapters");
  write_crate(path, "root_crate", {{"adds", "assert_eq!(add(1, 2), 3);"}});
  write_crate(path / "src-tauri", "tauri_crate", {{"adds", "assert_eq!(add(2, 2), 4);"}});
  write_file(path / "package.json", R"({"scripts":{"test":"jest"}})");
  const Json first = catalog(path);
  ASSERT_EQ(first["adapters"].size(), 2u);
  EXPECT_EQ(first["adapters"][0]["id"], "cargo");
  EXPECT_EQ(first["adapters"][1]["label"], "Cargo (src-tauri)");
  EXPECT_EQ(first["adapters"][1]["taskIds"], Json::array({"cargo:src-tauri:test"}));
  EXPECT_EQ(first["unsupportedTaskCount"], 1);
  EXPECT_EQ(events("test://snapshot").size(), 0u);

  // An invalid package.json only matters when a test task comes from it.
  write_file(path / "package.json", "{bad");
  EXPECT_TRUE(error("test_catalog", Json{{"descriptor", local(path)}})["message"]
                  .get<std::string>()
                  .starts_with("package.json inválido: "));
  std::filesystem::remove(path / "package.json");
  write_file(path / ".quorvalent" / "tasks.json", "{");
  EXPECT_TRUE(error("test_catalog", Json{{"descriptor", local(path)}})["message"]
                  .get<std::string>()
                  .starts_with(".quorvalent/tasks.json inválido: "));

  const auto untrusted = folder("untrusted");
  EXPECT_EQ(error("test_catalog", Json{{"descriptor", local(untrusted)}})["message"],
            "Este workspace está aberto em modo restrito.");
  const Json hidden = snapshot(untrusted);
  EXPECT_EQ(hidden["adapters"], Json::array());
  EXPECT_EQ(error("test_discover", Json{{"descriptor", local(path)}, {"adapterId", "nope"}})["kind"], "validation");
}

TEST_F(TestRuns, CargoDiscoveryAndRuns) {
  QV_REQUIRE_TOOL(test::kCargo);
  const auto path = cargo_workspace("cargo");
  EXPECT_EQ(error("test_discover", Json{{"descriptor", local(path)}, {"adapterId", "vitest"}})["message"],
            "\"adapter de testes\" não foi encontrado.");
  const Json discovery = discover(path, " cargo ");
  EXPECT_EQ(discovery["kind"], "discovery");
  EXPECT_EQ(discovery["label"], "Descobrir Cargo");
  EXPECT_EQ(discovery["itemId"], nullptr);
  const Json listed = finished(path, discovery);
  ASSERT_EQ(listed["status"], "succeeded") << listed.dump();
  const Json state = snapshot(path);
  std::vector<std::string> labels;
  for (const Json& item : state["items"]) labels.push_back(item["label"]);
  EXPECT_EQ(labels, (std::vector<std::string>{"tests::adds", "tests::fails", "tests::waits"}));

  const Json adds = item_labelled(state, "tests::adds");
  const Json one = run(path, "cargo", adds["id"]);
  EXPECT_EQ(one["label"], "Cargo: tests::adds");
  EXPECT_EQ(one["itemId"], adds["id"]);
  const Json passed = finished(path, one);
  EXPECT_EQ(passed["status"], "succeeded") << output_text(passed);
  // The terse format prints a dot per test: "--exact" ran just the one.
  EXPECT_NE(output_text(passed).find("running 1 test"), std::string::npos) << output_text(passed);
  EXPECT_EQ(item_labelled(snapshot(path), "tests::adds")["status"], "passed");

  const Json failed = finished(path, run(path, "cargo", item_labelled(state, "tests::fails")["id"]));
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["exitCode"], 101);
  EXPECT_EQ(failed["error"], nullptr);
  EXPECT_EQ(item_labelled(snapshot(path), "tests::fails")["status"], "failed");

  // The long test is stopped: cargo's test binary goes with its group.
  const Json waits = run(path, "cargo", item_labelled(state, "tests::waits")["id"]);
  ASSERT_TRUE(eventually([&] { return output_text(snapshot(path)["operations"][0]).find("running 1 test") != std::string::npos; },
                         std::chrono::seconds(120)));
  EXPECT_EQ(ok("test_stop", Json{{"operationId", waits["operationId"]}}, "workspace-1"), false);
  EXPECT_EQ(ok("test_stop", Json{{"operationId", waits["operationId"]}}), true);
  EXPECT_EQ(finished(path, waits)["status"], "canceled");
  EXPECT_EQ(item_labelled(snapshot(path), "tests::waits")["status"], "canceled");
  EXPECT_TRUE(eventually([&] { return processes() == 0; }));
  EXPECT_EQ(ok("test_stop", Json{{"operationId", waits["operationId"]}}), false);

  // The whole suite, without the long test, fails for the failing one and
  // changes no item's status.
  write_crate(path, "root_cargo", {{"adds", "assert_eq!(add(1, 2), 3);"}, {"fails", "assert_eq!(add(1, 1), 3);"}});
  const Json suite = run(path, "cargo", "   ");
  EXPECT_EQ(suite["label"], "Cargo: todos os testes");
  EXPECT_EQ(suite["itemId"], nullptr);
  EXPECT_EQ(finished(path, suite)["status"], "failed");
  EXPECT_EQ(item_labelled(snapshot(path), "tests::adds")["status"], "passed");

  EXPECT_EQ(error("test_run", Json{{"descriptor", local(path)}, {"adapterId", "cargo"}, {"itemId", "nope"}})["message"],
            "\"item de teste\" não foi encontrado.");
  const Json cleared = ok("test_clear_finished", Json{{"descriptor", local(path)}});
  EXPECT_EQ(cleared["operations"], Json::array());
  EXPECT_EQ(cleared["items"].size(), 3u);
}

TEST_F(TestRuns, CargoAdapterOfTheSubFolder) {
  QV_REQUIRE_TOOL(test::kCargo);
  const auto path = workspace("tauri");
  write_crate(path / "src-tauri", "tauri_app", {{"sub_adds", "assert_eq!(add(2, 2), 4);"}});
  const Json adapter = catalog(path)["adapters"][0];
  const std::string id = adapter["id"];
  EXPECT_EQ(id, hash_bytes_sha256("cargo", "cargo:src-tauri:test"));
  const Json discovery = discover(path, id);
  EXPECT_EQ(discovery["label"], "Descobrir Cargo (src-tauri)");
  ASSERT_EQ(finished(path, discovery)["status"], "succeeded");
  const Json item = item_labelled(snapshot(path), "tests::sub_adds");
  ASSERT_FALSE(item.is_null());
  EXPECT_EQ(finished(path, run(path, id, item["id"]))["status"], "succeeded");
}

TEST_F(TestRuns, VitestDiscoveryAndRuns) {
  QV_REQUIRE_TOOL(test::kVitestModules);
  const auto path = vitest_workspace("vitest");
  write_file(path / "src" / "math.test.ts",
             "import { test, expect } from 'vitest'\n"
             "test('adds (1+2)', () => { expect(1 + 2).toBe(3) })\n"
             "test('adds (1+2) twice', () => { expect(1).toBe(2) })\n");
  write_file(path / "src" / "other.test.ts",
             "import { test, expect } from 'vitest'\ntest('other', () => { expect(true).toBe(true) })\n");
  const Json adapters = catalog(path)["adapters"];
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_EQ(adapters[0]["id"], "vitest");
  ASSERT_EQ(finished(path, discover(path, "vitest"))["status"], "succeeded");
  const Json state = snapshot(path);
  std::vector<std::string> labels;
  for (const Json& item : state["items"]) labels.push_back(item["label"]);
  // Files first, then the tests grouped by their file's id, by name.
  ASSERT_EQ(labels.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(labels.begin(), labels.begin() + 2),
            (std::vector<std::string>{"src/math.test.ts", "src/other.test.ts"}));
  for (std::size_t i = 2; i + 1 < state["items"].size(); ++i) {
    const Json& a = state["items"][i];
    const Json& b = state["items"][i + 1];
    EXPECT_TRUE(a["parentId"] < b["parentId"] || (a["parentId"] == b["parentId"] && a["label"] < b["label"]));
  }
  const Json file = item_labelled(state, "src/math.test.ts");
  const Json adds = item_labelled(state, "adds (1+2)");
  EXPECT_EQ(adds["parentId"], file["id"]);
  EXPECT_EQ(adds["path"], (path / "src/math.test.ts").string());
  EXPECT_EQ(adds["line"], 2);

  // One test: its name as a whole-name pattern, so the longer name with the
  // same beginning does not run.
  const Json one = finished(path, run(path, "vitest", adds["id"]));
  EXPECT_EQ(one["status"], "succeeded") << output_text(one);
  EXPECT_EQ(item_labelled(snapshot(path), "adds (1+2)")["status"], "passed");

  const Json other_file = finished(path, run(path, "vitest", item_labelled(state, "src/other.test.ts")["id"]));
  EXPECT_EQ(other_file["status"], "succeeded") << output_text(other_file);
  EXPECT_EQ(item_labelled(snapshot(path), "src/other.test.ts")["status"], "passed");
  EXPECT_EQ(item_labelled(snapshot(path), "other")["status"], "not_run");

  const Json failing_file = finished(path, run(path, "vitest", file["id"]));
  EXPECT_EQ(failing_file["status"], "failed");
  const Json suite = finished(path, run(path, "vitest"));
  EXPECT_EQ(suite["label"], "Vitest: todos os testes");
  EXPECT_EQ(suite["status"], "failed");
}

TEST_F(TestRuns, BadVitestListingsLeaveTheEarlierItems) {
  const auto path = vitest_workspace("fake-vitest", true);
  fake_script(path, Json{{"stdout", R"([{"name":"kept","file":"a.test.ts","location":{"line":1,"column":1}}])"}});
  ASSERT_EQ(finished(path, discover(path, "vitest"))["status"], "succeeded");
  const std::string outside = "Permissão negada ao acessar \"arquivo de teste fora do workspace confiável\".";
  struct Case {
    Json script;
    std::string error;  // a prefix
  };
  const std::vector<Case> cases = {
      {Json{{"stdout", "warning: old config\n[]"}}, "Saída de descoberta Vitest inválida: "},
      {Json{{"stdout", std::string(129, '[') + std::string(129, ']')}}, "Saída de descoberta Vitest inválida: "},
      {Json{{"stdout", R"([{"name":"a","file":"x.ts"},{"name":"a","file":"x.ts"}])"}},
       "A descoberta Vitest retornou itens duplicados."},
      {Json{{"stdout", R"([{"name":"a","file":"../x.ts"}])"}}, outside},
      {Json{{"stdout", R"([{"name":"a","file":"/etc/x.ts"}])"}}, outside},
      {Json{{"stdout", "[]"}, {"exit", 1}}, ""},
  };
  for (const Case& c : cases) {
    fake_script(path, c.script);
    const Json done = finished(path, discover(path, "vitest"));
    EXPECT_EQ(done["status"], "failed") << c.script.dump();
    if (c.error.empty()) {
      EXPECT_EQ(done["error"], nullptr);
    } else {
      EXPECT_TRUE(done["error"].get<std::string>().starts_with(c.error)) << done["error"];
    }
    const Json items = snapshot(path)["items"];
    ASSERT_EQ(items.size(), 2u) << c.script.dump();
    EXPECT_EQ(items[1]["label"], "kept");
  }
  // An empty listing is a success that removes the adapter's items.
  fake_script(path, Json{{"stdout", "[]\n"}, {"stderr", "noise\n"}});
  EXPECT_EQ(finished(path, discover(path, "vitest"))["status"], "succeeded");
  EXPECT_EQ(snapshot(path)["items"], Json::array());
}

TEST_F(TestRuns, DiscoveryCapStopsTheListingUnparsed) {
  const auto path = vitest_workspace("cap", true);
  // Exactly 4 MiB is parsed: a list padded with blanks.
  std::string listing = "[]";
  listing.append(kMaxDiscoveryOutputBytes - listing.size(), ' ');
  fake_script(path, Json{{"stdout", listing}});
  EXPECT_EQ(finished(path, discover(path, "vitest"))["status"], "succeeded");
  // One byte more stops the listing, which was told to go on for minutes.
  fake_script(path, Json{{"stdout", listing + " "}, {"sleep", 300}});
  const Json over = finished(path, discover(path, "vitest"));
  EXPECT_EQ(over["error"], "A descoberta excedeu o limite de 4 MiB.");
  EXPECT_NE(over["status"], "succeeded");
  EXPECT_TRUE(eventually([&] { return processes() == 0; }));
}

TEST_F(TestRuns, SilentListingIsStoppedByTheWindowClosing) {
  const auto path = vitest_workspace("silent", true);
  fake_script(path, Json{{"sleep", 300}});
  const Json discovery = discover(path, "vitest", "workspace-1");
  // Another operation of the adapter waits for this one.
  EXPECT_EQ(error("test_run", Json{{"descriptor", local(path)}, {"adapterId", "vitest"}})["message"],
            "Este adapter já possui uma operação de testes em andamento.");
  EXPECT_EQ(ok("test_stop", Json{{"operationId", discovery["operationId"]}}, "main"), false);
  on_main([&] { host_.close_window("workspace-1"); });
  const Json done = finished(path, discovery);
  EXPECT_EQ(done["status"], "canceled");
  EXPECT_TRUE(eventually([&] { return processes() == 0; }));
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST_F(TestRuns, RevokingTrustStopsRunsAndOperations) {
  const auto path = vitest_workspace("revoked", true);
  fake_script(path, Json{{"sleep", 300}});
  write_tasks(path, Json::array({sh_task("long", "sleep 300")}));
  const Json run = ok("task_start", Json{{"descriptor", local(path)}, {"taskId", "long"}});
  const Json discovery = discover(path, "vitest");
  EXPECT_TRUE(ok("workspace_trust_revoke", Json{{"workspaceId", run["workspaceId"]}}).get<bool>());
  EXPECT_EQ(finished(path, discovery)["status"], "canceled");
  Json last;
  EXPECT_TRUE(eventually([&] {
    const Json runs = ok("task_snapshot", Json{{"descriptor", local(path)}})["runs"];
    last = runs.empty() ? Json() : runs[0];
    return !last.is_null() && last["status"] == "canceled";
  })) << last.dump();
  EXPECT_TRUE(eventually([&] { return processes() == 0; }));
  // The test state lost its adapters; operations stay listed.
  const auto state = app_->state->get<TestOperationRegistry>()->workspaces.read([&](const TestWorkspaceMap& map) {
    const auto found = map.find(run["workspaceId"].get<std::string>());
    return found == map.end() ? std::make_pair(std::size_t{99}, std::size_t{99})
                              : std::make_pair(found->second.adapters.size(), found->second.operations.size());
  });
  EXPECT_EQ(state, std::make_pair(std::size_t{0}, std::size_t{1}));
}

}  // namespace
}  // namespace qv
