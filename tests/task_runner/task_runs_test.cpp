// Task catalogues and runs through the commands, with real programs: gcc,
// TypeScript's compiler, npm scripts and cargo on crates made here.
#include "task_runner/task_runs.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "errors/app_error.h"
#include "json/json.h"
#include "json/write.h"
#include "place/place.h"
#include "process_supervisor/supervisor.h"
#include "runner_fixture.h"
#include "workspace_trust/store.h"

namespace qv {
namespace {

class TaskRuns : public test::RunnerFixture {
 protected:
  Json catalog(const std::filesystem::path& path) { return ok("task_catalog", Json{{"descriptor", local(path)}}); }
  Json start_task(const std::filesystem::path& path, const std::string& id, const std::string& window = "main") {
    return ok("task_start", Json{{"descriptor", local(path)}, {"taskId", id}}, window);
  }
  Json snapshot(const std::filesystem::path& path) { return ok("task_snapshot", Json{{"descriptor", local(path)}}); }
  // The run once it is no longer running.
  Json finished(const std::filesystem::path& path, const std::string& run_id,
                std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    Json last;
    EXPECT_TRUE(eventually(
        [&] {
          const Json held = snapshot(path);
          for (const Json& run : held["runs"]) {
            if (run["runId"] == run_id) last = run;
          }
          return !last.is_null() && last["status"] != "running";
        },
        limit))
        << last.dump();
    return last;
  }
  std::vector<std::string> labels(const Json& catalogue) {
    std::vector<std::string> out;
    for (const Json& t : catalogue["tasks"]) out.push_back(t["label"]);
    return out;
  }
};

TEST_F(TaskRuns, CatalogueOfDetectedAndConfiguredTasks) {
  const auto empty = workspace("empty");
  const Json none = catalog(empty);
  EXPECT_EQ(none["tasks"], Json::array());
  EXPECT_EQ(none["schemaVersion"], 1);
  EXPECT_EQ(none["configPath"], ".quorvalent/tasks.json");
  EXPECT_EQ(none.begin().key(), "workspaceId");

  const auto path = workspace("mixed");
  write_file(path / "package.json", R"({"scripts":{"build":"x","test":"y"}})");
  write_file(path / "Cargo.toml", "");
  EXPECT_EQ(labels(catalog(path)),
            (std::vector<std::string>{"cargo check", "npm: build", "cargo test", "npm: test", "cargo clippy"}));

  write_file(path / "src-tauri" / "Cargo.toml", "");
  write_tasks(path, Json::array({sh_task("mine", "true")}));
  EXPECT_EQ(catalog(path)["tasks"].size(), 9u);

  // A configured id equal to a detected one is a duplicate, not an override.
  write_tasks(path, Json::array({sh_task("cargo:check", "true")}));
  EXPECT_EQ(error("task_catalog", Json{{"descriptor", local(path)}})["message"],
            "O id de task \"cargo:check\" está duplicado.");
}

TEST_F(TaskRuns, CatalogueRefusesBadFilesWhole) {
  const auto path = workspace("bad");
  write_file(path / "package.json", "{nope");
  EXPECT_TRUE(error("task_catalog", Json{{"descriptor", local(path)}})["message"]
                  .get<std::string>()
                  .starts_with("package.json inválido: "));
  std::filesystem::remove(path / "package.json");

  // 131,072 bytes are read; one more is too large.
  std::string text = R"({"schemaVersion":1})";
  text.append(131072 - text.size(), ' ');
  write_file(path / ".quorvalent" / "tasks.json", text);
  EXPECT_EQ(catalog(path)["tasks"], Json::array());
  write_file(path / ".quorvalent" / "tasks.json", text + " ");
  const Json large = error("task_catalog", Json{{"descriptor", local(path)}});
  EXPECT_EQ(large["kind"], "file_too_large");

  write_file(path / "Cargo.toml", std::string(1048577, '#'));
  EXPECT_EQ(error("task_catalog", Json{{"descriptor", local(path)}})["kind"], "file_too_large");

  const auto untrusted = folder("untrusted");
  EXPECT_EQ(error("task_catalog", Json{{"descriptor", local(untrusted)}})["message"],
            "Este workspace está aberto em modo restrito.");
}

TEST_F(TaskRuns, RunStreamsLinesAndEndsWithItsOutcome) {
  const auto path = workspace("outcomes");
  write_tasks(path, Json::array({sh_task("ok", "printf 'a\\r\\nb'; printf 'err\\n' >&2"), sh_task("fails", "exit 3"),
                                 sh_task("quiet", "exit 0")}));
  const Json started = start_task(path, "  ok ");
  EXPECT_EQ(started["status"], "running");
  EXPECT_EQ(started["taskId"], "ok");
  EXPECT_EQ(started["transport"], "local");
  EXPECT_EQ(started["output"], Json::array());
  EXPECT_EQ(started["startedAt"].get<std::string>().size(), 24u);
  const std::string run_id = started["runId"];
  EXPECT_EQ(run_id.size(), 36u);

  const Json done = finished(path, run_id);
  EXPECT_EQ(done["status"], "succeeded");
  EXPECT_EQ(done["exitCode"], 0);
  EXPECT_EQ(done["error"], nullptr);
  EXPECT_EQ(done["finishedAt"].get<std::string>().size(), 24u);
  std::vector<std::pair<std::string, std::string>> lines;
  std::vector<std::uint64_t> sequences;
  for (const Json& line : done["output"]) {
    lines.emplace_back(line["stream"], line["text"]);
    sequences.push_back(line["sequence"]);
    EXPECT_EQ(line["path"], nullptr);
    EXPECT_EQ(line["severity"], nullptr);
  }
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::pair<std::string, std::string>>{{"stderr", "err"}, {"stdout", "a"}, {"stdout", "b"}}));
  EXPECT_EQ(sequences, (std::vector<std::uint64_t>{1, 2, 3}));

  // Events: the announcing snapshot first, every line, the final snapshot last.
  ASSERT_TRUE(eventually([&] { return payloads("task://snapshot").size() >= 2; }));
  const auto outputs = payloads("task://output");
  ASSERT_EQ(outputs.size(), 3u);
  EXPECT_EQ(outputs[0]["runId"], run_id);
  EXPECT_EQ(outputs[0]["truncated"], false);
  const auto snapshots = payloads("task://snapshot");
  EXPECT_EQ(snapshots.front()["runs"][0]["status"], "running");
  EXPECT_EQ(snapshots.back()["runs"][0]["status"], "succeeded");
  std::size_t order = 0;
  for (const auto& e : host_.events()) {
    if (e.name == "task://snapshot") order = order == 0 ? 1 : 3;
    if (e.name == "task://output") EXPECT_EQ(order, 1u) << "an output line outside its run's snapshots";
  }

  const Json failed = finished(path, start_task(path, "fails")["runId"]);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["exitCode"], 3);
  EXPECT_EQ(failed["error"], nullptr);
  EXPECT_EQ(finished(path, start_task(path, "quiet")["runId"])["output"], Json::array());

  // Newest first.
  const Json runs = snapshot(path)["runs"];
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_GE(runs[0]["startedAt"].get<std::string>(), runs[1]["startedAt"].get<std::string>());
  EXPECT_GE(runs[1]["startedAt"].get<std::string>(), runs[2]["startedAt"].get<std::string>());

  EXPECT_EQ(error("task_start", Json{{"descriptor", local(path)}, {"taskId", "nope"}})["message"],
            "\"task do workspace\" não foi encontrado.");
}

TEST_F(TaskRuns, OutputCapsKeepTheNewestLines) {
  const auto path = workspace("caps");
  write_tasks(path, Json::array({sh_task("many", "seq 1 2500"),
                                 sh_task("wide", "i=0; while [ $i -lt 129 ]; do head -c 16383 /dev/zero | tr '\\0' x; "
                                                 "echo; i=$((i+1)); done")}));
  const Json many = finished(path, start_task(path, "many")["runId"]);
  ASSERT_EQ(many["output"].size(), 2000u);
  EXPECT_EQ(many["output"][0]["sequence"], 501);
  EXPECT_EQ(many["output"][0]["text"], "501");
  EXPECT_EQ(many["output"][1999]["text"], "2500");
  EXPECT_EQ(many["truncated"], true);
  const auto outputs = payloads("task://output");
  ASSERT_EQ(outputs.size(), 2500u);
  EXPECT_EQ(outputs[1999]["truncated"], false);
  EXPECT_EQ(outputs[2000]["truncated"], true);

  const Json wide = finished(path, start_task(path, "wide")["runId"]);
  ASSERT_EQ(wide["output"].size(), 128u);
  EXPECT_EQ(wide["output"][0]["sequence"], 2);
  EXPECT_EQ(wide["truncated"], true);
}

TEST_F(TaskRuns, StopKillsTheWholeGroupAndOnlyForItsWindow) {
  const auto path = workspace("stop");
  const auto pids = path / "pids";
  write_tasks(path, Json::array({sh_task("long", "sleep 300 & echo $! > pids; sh -c 'sleep 300 & echo $! >> pids; wait' "
                                                 "& echo started; wait")}));
  const std::string run_id = start_task(path, "long", "workspace-1")["runId"];
  const auto pid_lines = [&] {
    std::ifstream in(pids);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  };
  ASSERT_TRUE(eventually([&] { return payloads("task://output").size() == 1 && pid_lines() == 2; }));
  EXPECT_EQ(ok("task_stop", Json{{"runId", run_id}}, "main"), false);
  EXPECT_EQ(ok("task_stop", Json{{"runId", "no-such-run"}}, "workspace-1"), false);
  EXPECT_EQ(ok("task_stop", Json{{"runId", run_id}}, "workspace-1"), true);
  const Json done = finished(path, run_id);
  EXPECT_EQ(done["status"], "canceled");
  EXPECT_FALSE(done["finishedAt"].is_null());
  EXPECT_EQ(ok("task_stop", Json{{"runId", run_id}}, "workspace-1"), false);
  std::ifstream in(pids);
  std::vector<pid_t> children;
  for (pid_t pid = 0; in >> pid;) children.push_back(pid);
  ASSERT_EQ(children.size(), 2u);
  for (const pid_t pid : children) {
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; })) << "child " << pid << " outlived the stop";
  }

  // Closing the window that started a run stops it.
  const std::string owned = start_task(path, "long", "workspace-1")["runId"];
  on_main([&] { host_.close_window("workspace-1"); });
  EXPECT_EQ(finished(path, owned)["status"], "canceled");
  EXPECT_TRUE(eventually([&] { return processes() == 0; }));
}

TEST_F(TaskRuns, ClearFinishedKeepsRunningRunsAndOtherWorkspaces) {
  const auto path = workspace("clear");
  const auto other = workspace("clear-other");
  write_tasks(path, Json::array({sh_task("quick", "true"), sh_task("slow", "sleep 300")}));
  write_tasks(other, Json::array({sh_task("quick", "true")}));
  finished(path, start_task(path, "quick")["runId"]);
  finished(path, start_task(path, "quick")["runId"]);
  finished(other, start_task(other, "quick")["runId"]);
  const std::string slow = start_task(path, "slow")["runId"];
  const std::string workspace_id = snapshot(path)["workspaceId"];
  const Json cleared = ok("task_clear_finished", Json{{"workspaceId", workspace_id}});
  ASSERT_EQ(cleared["runs"].size(), 1u);
  EXPECT_EQ(cleared["runs"][0]["runId"], slow);
  EXPECT_EQ(snapshot(other)["runs"].size(), 1u);
  const Json unknown = ok("task_clear_finished", Json{{"workspaceId", "nobody"}});
  EXPECT_EQ(unknown, (Json{{"workspaceId", "nobody"}, {"runs", Json::array()}}));
  EXPECT_TRUE(ok("task_stop", Json{{"runId", slow}}));
}

TEST_F(TaskRuns, GccErrorsAreProblemsOfTheWorkspace) {
  QV_REQUIRE_TOOL(test::kGcc);
  const auto path = workspace("gcc");
  write_file(path / "src" / "broken.c", "int main(void) {\n  return missing;\n}\n");
  write_tasks(path, Json::array({task("cc", "gcc", Json::array({"-c", "src/broken.c", "-o", "/dev/null"}))}));
  const Json done = finished(path, start_task(path, "cc")["runId"]);
  EXPECT_EQ(done["status"], "failed");
  bool found = false;
  for (const Json& line : done["output"]) {
    if (line["severity"] != "error") continue;
    found = true;
    EXPECT_EQ(line["path"], (path / "src/broken.c").string());
    EXPECT_EQ(line["line"], 2);
    EXPECT_EQ(line["column"], 10);
    EXPECT_EQ(line["stream"], "stderr");
  }
  EXPECT_TRUE(found) << done["output"].dump();
}

TEST_F(TaskRuns, TypescriptCompilerErrorsMatchTheirPattern) {
  QV_REQUIRE_TOOL(test::kTsc);
  const auto path = workspace("tsc");
  write_file(path / "src" / "app.ts", "const n: number = 1;\nconst s: string = n;\n");
  write_tasks(path, Json::array({task("tsc", test::kTsc, Json::array({"--pretty", "false", "--noEmit", "src/app.ts"}),
                                      "typescript"),
                                 task("tsc-generic", test::kTsc, Json::array({"--pretty", "false", "--noEmit", "src/app.ts"}))}));
  const Json done = finished(path, start_task(path, "tsc")["runId"]);
  EXPECT_EQ(done["status"], "failed");
  ASSERT_FALSE(done["output"].empty());
  const Json& line = done["output"][0];
  EXPECT_EQ(line["path"], (path / "src/app.ts").string()) << line.dump();
  EXPECT_EQ(line["line"], 2);
  EXPECT_EQ(line["column"], 7);
  EXPECT_EQ(line["severity"], "error");
  // The generic pattern does not read the compiler's "(line,column)" form.
  EXPECT_EQ(finished(path, start_task(path, "tsc-generic")["runId"])["output"][0]["path"], nullptr);
}

TEST_F(TaskRuns, NpmScriptsRunAsPlainNpm) {
  QV_REQUIRE_TOOL(test::kNpm);
  const auto path = workspace("npm");
  write_file(path / "package.json", R"({"name":"p","version":"1.0.0","scripts":{"build":"echo built-$npm_lifecycle_event"}})");
  const Json done = finished(path, start_task(path, "npm:build")["runId"]);
  EXPECT_EQ(done["status"], "succeeded") << done.dump();
  bool printed = false;
  for (const Json& line : done["output"]) printed = printed || line["text"] == "built-build";
  EXPECT_TRUE(printed) << done["output"].dump();
}

TEST_F(TaskRuns, CargoCheckOfTheRootCrate) {
  QV_REQUIRE_TOOL(test::kCargo);
  const auto path = workspace("crate");
  write_crate(path, "tasks_crate", {{"adds", "assert_eq!(add(1, 2), 3);"}});
  const Json done = finished(path, start_task(path, "cargo:check")["runId"], std::chrono::seconds(120));
  EXPECT_EQ(done["status"], "succeeded") << done.dump();
  EXPECT_EQ(done["taskId"], "cargo:check");
}

// Trust taken away while task_start is between starting the process and its
// last trust check: the start fails with the trust error, yet the run was
// registered and announced, and it ends canceled with its process gone.
// Taken away through the revoke command, the teardown's task owner stops the
// run; taken away in the store alone (no teardown), the revoked lease and the
// start's own last check stop it.
TEST_F(TaskRuns, TrustLostWhileStartingStopsTheRun) {
  struct Case {
    const char* name;
    bool through_command;
  };
  for (const Case& c : {Case{"revoke command", true}, Case{"store only", false}}) {
    SCOPED_TRACE(c.name);
    const auto path = folder(std::string("starting-") + (c.through_command ? "command" : "store"));
    const std::string workspace_id = trust_local(path);
    write_tasks(path, Json::array({sh_task("long", "echo started; exec sleep 300")}));

    std::vector<Json> announced;
    TaskRunBroadcast broadcast;
    broadcast.snapshot = [&](std::string_view event, const Json& payload) {
      if (event != kTaskSnapshotEvent) return;
      announced.push_back(payload);
      if (announced.size() != 1) return;
      if (c.through_command) {
        EXPECT_EQ(ok("workspace_trust_revoke", Json{{"workspaceId", workspace_id}}), true);
      } else {
        remove_workspace_trust_decision(*app_->state->get<WorkspaceTrustStore>(), workspace_id);
      }
    };
    broadcast.output = [](std::string_view, std::string_view) {};

    try {
      start_task_run(*app_->state->get<TaskRunRegistry>(), broadcast, Place::local(path.string()), "long", "main");
      ADD_FAILURE() << "the start succeeded after its workspace lost its trust";
    } catch (const AppError& failure) {
      EXPECT_EQ(failure.kind, AppErrorKind::WorkspaceUntrusted);
      EXPECT_EQ(failure.message, "Este workspace está aberto em modo restrito.");
    }

    ASSERT_FALSE(announced.empty());
    ASSERT_EQ(announced.front()["runs"].size(), 1u);
    EXPECT_EQ(announced.front()["runs"][0]["status"], "running");
    const std::string run_id = announced.front()["runs"][0]["runId"];

    // The run stays listed (whatever the trust) and ends canceled.
    const Json done = finished(path, run_id);
    EXPECT_EQ(done["status"], "canceled");
    EXPECT_FALSE(done["finishedAt"].is_null());
    ASSERT_TRUE(eventually([&] { return announced.size() >= 2; }));
    EXPECT_EQ(announced.back()["runs"][0]["status"], "canceled");
    EXPECT_TRUE(eventually([&] { return processes() == 0; }));
  }
}

// A run already running when its workspace's trust is revoked ends
// canceled; runs of other workspaces go on.
TEST_F(TaskRuns, RevokedTrustCancelsRunningRunsOfThatWorkspaceOnly) {
  const auto path = workspace("revoked");
  const auto other = workspace("kept");
  write_tasks(path, Json::array({sh_task("long", "exec sleep 300")}));
  write_tasks(other, Json::array({sh_task("long", "exec sleep 300")}));
  const std::string revoked_run = start_task(path, "long")["runId"];
  const std::string kept_run = start_task(other, "long")["runId"];
  const std::string workspace_id = snapshot(path)["workspaceId"];

  EXPECT_EQ(ok("workspace_trust_revoke", Json{{"workspaceId", workspace_id}}), true);
  EXPECT_EQ(finished(path, revoked_run)["status"], "canceled");
  EXPECT_EQ(snapshot(other)["runs"][0]["status"], "running");
  EXPECT_EQ(error("task_start", Json{{"descriptor", local(path)}, {"taskId", "long"}})["kind"], "workspace_untrusted");

  EXPECT_TRUE(ok("task_stop", Json{{"runId", kept_run}}));
  EXPECT_EQ(finished(other, kept_run)["status"], "canceled");
}

// The registry's own rules, with runs made here.
class TaskRunRegistryRules : public ::testing::Test {
 protected:
  TaskRunEntry run(const std::string& id, const std::string& workspace, const std::string& started,
                   RunStatus status = RunStatus::Succeeded) {
    TaskRunEntry entry;
    entry.run_id = id;
    entry.workspace_id = workspace;
    entry.started_at = started;
    entry.status = status;
    return entry;
  }
  std::string stamp(int i) {
    char text[32];
    std::snprintf(text, sizeof text, "2026-01-01T00:00:%02d.%03dZ", i / 1000, i % 1000);
    return text;
  }
  std::shared_ptr<TaskRunRegistry> registry_ = create_task_run_registry(nullptr, nullptr, nullptr);
};

TEST_F(TaskRunRegistryRules, PruningDropsTheOldestFinishedRuns) {
  for (int i = 0; i < 20; ++i) insert_task_run(*registry_, run("a" + std::to_string(i), "ws", stamp(100 + i)));
  insert_task_run(*registry_, run("new", "ws", stamp(500), RunStatus::Running));
  EXPECT_EQ(snapshot_task_runs(*registry_, "ws")["runs"].size(), 20u);
  EXPECT_EQ(registry_->runs.read([](const TaskRunMap& map) { return map.count("a0"); }), 0u);

  // Running runs are never dropped.
  auto busy = create_task_run_registry(nullptr, nullptr, nullptr);
  for (int i = 0; i < 21; ++i) insert_task_run(*busy, run("r" + std::to_string(i), "ws", stamp(i), RunStatus::Running));
  EXPECT_EQ(snapshot_task_runs(*busy, "ws")["runs"].size(), 21u);

  // 100 finished runs over several workspaces: a start elsewhere drops the
  // oldest of any workspace.
  auto full = create_task_run_registry(nullptr, nullptr, nullptr);
  for (int i = 0; i < 100; ++i) {
    insert_task_run(*full, run("f" + std::to_string(i), "ws" + std::to_string(i % 10), stamp(1000 - i)));
  }
  insert_task_run(*full, run("fresh", "other", stamp(2000), RunStatus::Running));
  EXPECT_EQ(full->runs.read([](const TaskRunMap& map) { return map.size(); }), 100u);
  EXPECT_EQ(full->runs.read([](const TaskRunMap& map) { return map.count("f99"); }), 0u);
}

TEST_F(TaskRunRegistryRules, OutcomeOfTheExitReport) {
  struct Case {
    DevProcessExit report;
    const char* status;
  };
  const std::vector<Case> cases = {
      {{std::nullopt, 0, false}, "succeeded"},
      {{std::string("falhou"), 0, false}, "failed"},
      {{std::nullopt, 1, false}, "failed"},
      {{std::nullopt, std::nullopt, false}, "failed"},
      {{std::nullopt, 0, true}, "canceled"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "run" + std::to_string(i);
    insert_task_run(*registry_, run(id, "ws", stamp(static_cast<int>(i)), RunStatus::Running));
    EXPECT_EQ(finish_task_run(*registry_, id, cases[i].report), std::optional<std::string>("ws"));
    const Json runs = snapshot_task_runs(*registry_, "ws")["runs"];
    for (const Json& r : runs) {
      if (r["runId"] == id) {
        EXPECT_EQ(r["status"], cases[i].status) << i;
        EXPECT_EQ(r["error"], cases[i].report.error ? Json(*cases[i].report.error) : Json(nullptr));
      }
    }
  }
  EXPECT_EQ(finish_task_run(*registry_, "gone", {}), std::nullopt);
  std::vector<std::string> sent;
  pump_task_output(
      *registry_, [&](std::string_view event, std::string_view) { sent.emplace_back(event); }, "gone", false, "x");
  EXPECT_TRUE(sent.empty());
}

// The teardown stops what this owner names: the running runs of exactly that
// workspace id, byte for byte.
TEST_F(TaskRunRegistryRules, RevocationNamesTheRunningProcessesOfTheWorkspace) {
  const struct {
    const char* id;
    const char* workspace;
    RunStatus status;
  } runs[] = {
      {"a1", "ws-a", RunStatus::Running},  {"a2", "ws-a", RunStatus::Running},  {"a3", "ws-a", RunStatus::Succeeded},
      {"a4", "ws-a", RunStatus::Canceled}, {"b1", "ws-ab", RunStatus::Running}, {"c1", "WS-A", RunStatus::Running},
      {"d1", "ws-a/", RunStatus::Running},
  };
  for (const auto& r : runs) {
    TaskRunEntry entry = run(r.id, r.workspace, stamp(1), r.status);
    entry.process_id = std::string("process-") + r.id;
    insert_task_run(*registry_, std::move(entry));
  }
  std::vector<std::string> named = registry_->stop_workspace_tasks("ws-a");
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named, (std::vector<std::string>{"process-a1", "process-a2"}));
  EXPECT_TRUE(registry_->stop_workspace_tasks("nobody").empty());
  // Naming them changes nothing: the runs end when their processes do.
  EXPECT_EQ(snapshot_task_runs(*registry_, "ws-a")["runs"].size(), 4u);
}

// Each "task://output" payload is the compact JSON of the record, keys in
// their order, escapes as the writer makes them, whatever the line holds.
TEST_F(TaskRunRegistryRules, OutputEventIsTheCompactRecordOfTheLine) {
  const Json no_problem = Json{{"path", nullptr}, {"line", nullptr}, {"column", nullptr}, {"severity", nullptr}};
  const struct {
    ProblemMatcherKind matcher;
    bool is_stderr;
    std::string text;
    Json problem;
  } cases[] = {
      {ProblemMatcherKind::Generic, false, "compiling unit 1 of the build", no_problem},
      {ProblemMatcherKind::Generic, true, "src/a.c:3:7: error: expected ';'",
       Json{{"path", "/w/proj/src/a.c"}, {"line", 3}, {"column", 7}, {"severity", "error"}}},
      {ProblemMatcherKind::Generic, false, "src/a.c:0:12: a note",
       Json{{"path", "/w/proj/src/a.c"}, {"line", 1}, {"column", 12}, {"severity", nullptr}}},
      {ProblemMatcherKind::Generic, false, "time: 12:30:00 and no file", no_problem},
      {ProblemMatcherKind::Generic, false, "../out.c:1:1: error: outside", no_problem},
      {ProblemMatcherKind::Typescript, false, "src/x.ts(2,3): warning TS6133: \"y\" unused",
       Json{{"path", "/w/proj/src/x.ts"}, {"line", 2}, {"column", 3}, {"severity", "warning"}}},
      {ProblemMatcherKind::None, false, "src/a.c:3:7: error: ignored", no_problem},
      {ProblemMatcherKind::Generic, false,
       "quote \" backslash \\ tab\t bell\x07 del\x7f \xc3\xa9 \xef\xbf\xbd \xf0\x9f\x99\x82", no_problem},
      {ProblemMatcherKind::Generic, false, "", no_problem},
  };
  std::uint64_t sequence = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    registry_->runs.write([](TaskRunMap& map) { map.clear(); });
    TaskRunEntry entry = run("run-\"1\"", "ws\\1", stamp(1), RunStatus::Running);
    entry.root = "/w/proj";
    entry.problem_matcher = c.matcher;
    entry.next_sequence = ++sequence;
    insert_task_run(*registry_, std::move(entry));
    std::vector<std::string> sent;
    pump_task_output(
        *registry_,
        [&](std::string_view event, std::string_view payload) {
          EXPECT_EQ(event, kTaskOutputEvent);
          sent.emplace_back(payload);
        },
        "run-\"1\"", c.is_stderr, c.text);
    Json line = Json{{"sequence", sequence}, {"stream", c.is_stderr ? "stderr" : "stdout"}, {"text", c.text}};
    for (const auto& [key, value] : c.problem.items()) line[key] = value;
    const Json expected = Json{{"workspaceId", "ws\\1"}, {"runId", "run-\"1\""}, {"entry", line}, {"truncated", false}};
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], json::write_compact(expected));
    // What the snapshot holds is what the event said.
    EXPECT_EQ(snapshot_task_runs(*registry_, "ws\\1")["runs"][0]["output"][0], line);
  }
}

// The run, its output lines, the workspace's runs and the catalogue, byte for
// byte as the UI receives them: absent values as null, a line without a
// problem with its problem members null, newest run first.
TEST_F(TaskRunRegistryRules, FormsKeepTheirBytes) {
  TaskRunEntry done = run("r\"2", "ws", stamp(2), RunStatus::Failed);
  done.task_id = "npm:build";
  done.label = "npm run build \xc3\xa9";
  done.ssh = true;
  done.exit_code = -2147483647 - 1;
  done.error = "sinal\n";
  done.finished_at = stamp(3);
  done.truncated = true;
  done.output.push_back(
      TaskOutputEntry{18446744073709551615u, true, "a\tb", ProblemMatch{"/w/a.c", 4294967295u, 1, "error"}});
  done.output.push_back(TaskOutputEntry{2, false, "", ProblemMatch{"/w/b.c", 1, 2, std::nullopt}});
  done.output.push_back(TaskOutputEntry{3, false, "plain", std::nullopt});
  const std::string done_text =
      R"({"runId":"r\"2","workspaceId":"ws","taskId":"npm:build","label":"npm run build é","transport":"ssh",)"
      R"("status":"failed","exitCode":-2147483648,"error":"sinal\n","startedAt":"2026-01-01T00:00:00.002Z",)"
      R"("finishedAt":"2026-01-01T00:00:00.003Z","truncated":true,"output":[)"
      R"({"sequence":18446744073709551615,"stream":"stderr","text":"a\tb","path":"/w/a.c","line":4294967295,)"
      R"("column":1,"severity":"error"},)"
      R"({"sequence":2,"stream":"stdout","text":"","path":"/w/b.c","line":1,"column":2,"severity":null},)"
      R"({"sequence":3,"stream":"stdout","text":"plain","path":null,"line":null,"column":null,"severity":null}]})";
  const std::string running_text =
      R"({"runId":"r1","workspaceId":"ws","taskId":"","label":"","transport":"local","status":"running",)"
      R"("exitCode":null,"error":null,"startedAt":"2026-01-01T00:00:00.001Z","finishedAt":null,"truncated":false,)"
      R"("output":[]})";
  insert_task_run(*registry_, run("r1", "ws", stamp(1), RunStatus::Running));
  insert_task_run(*registry_, done);
  TaskCatalog catalog;
  catalog.workspace_id = "ws";
  catalog.tasks.push_back(TaskDefinition{"t",
                                         "Build",
                                         "make",
                                         {"-j", "2"},
                                         "sub",
                                         ".quorvalent/tasks.json",
                                         ProblemMatcherKind::Typescript,
                                         TaskGroup::Build});
  catalog.tasks.push_back(
      TaskDefinition{"u", "U", "x", {}, ".", "package.json", ProblemMatcherKind::None, TaskGroup::Other});
  const struct {
    const char* name;
    Json value;
    std::string expected;
  } cases[] = {
      {"finished run", task_run_json(done), done_text},
      {"running run", task_run_json(run("r1", "ws", stamp(1), RunStatus::Running)), running_text},
      {"canceled run", task_run_json(run("c", "w", "t", RunStatus::Canceled))["status"], R"("canceled")"},
      {"succeeded run", task_run_json(run("c", "w", "t", RunStatus::Succeeded))["status"], R"("succeeded")"},
      {"line", task_output_entry_json(done.output[2]),
       R"({"sequence":3,"stream":"stdout","text":"plain","path":null,"line":null,"column":null,"severity":null})"},
      {"runs", snapshot_task_runs(*registry_, "ws"),
       R"({"workspaceId":"ws","runs":[)" + done_text + "," + running_text + "]}"},
      {"no runs", snapshot_task_runs(*registry_, "none"), R"({"workspaceId":"none","runs":[]})"},
      {"catalogue", to_json(catalog),
       R"({"workspaceId":"ws","schemaVersion":1,"configPath":".quorvalent/tasks.json","tasks":[)"
       R"({"id":"t","label":"Build","command":"make","arguments":["-j","2"],"cwd":"sub","group":"build",)"
       R"("problemMatcher":"typescript","source":".quorvalent/tasks.json"},)"
       R"({"id":"u","label":"U","command":"x","arguments":[],"cwd":".","group":"other","problemMatcher":"none",)"
       R"("source":"package.json"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write_compact(c.value), c.expected) << c.name;
}

// A line over the byte cap on its own is announced, then dropped at once.
TEST_F(TaskRunRegistryRules, LineOverTheByteCapIsAnnouncedAndDropped) {
  insert_task_run(*registry_, run("big", "ws", stamp(1), RunStatus::Running));
  const std::string text(kMaxTaskRunOutputBytes + 1, 'x');
  std::vector<Json> sent;
  const RunnerEncodedBroadcast record = [&](std::string_view, std::string_view payload) {
    sent.push_back(Json::parse(payload));
  };
  pump_task_output(*registry_, record, "big", false, "small");
  pump_task_output(*registry_, record, "big", false, text);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["truncated"], false);
  EXPECT_EQ(sent[1]["entry"]["sequence"], 2);
  EXPECT_EQ(sent[1]["entry"]["text"].get<std::string>().size(), text.size());
  EXPECT_EQ(sent[1]["truncated"], true);
  const Json held = snapshot_task_runs(*registry_, "ws")["runs"][0];
  EXPECT_EQ(held["output"], Json::array());
  EXPECT_EQ(held["truncated"], true);
  pump_task_output(*registry_, record, "big", false, "after");
  EXPECT_EQ(snapshot_task_runs(*registry_, "ws")["runs"][0]["output"][0]["sequence"], 3);
}

}  // namespace
}  // namespace qv
