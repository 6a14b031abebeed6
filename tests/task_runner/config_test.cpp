// The task file, the detected tasks and the checks every catalogue list
// passes: messages, defaults, limits and the order of the result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors/app_error.h"
#include "json/json.h"
#include "task_runner/task_config.h"

namespace qv {
namespace {

std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::Validation) << error.message;
    EXPECT_FALSE(error.suggestion.has_value());
    return error.message;
  }
  ADD_FAILURE() << "no error";
  return {};
}

TaskDefinition task(std::string id, std::string label = "Label", TaskGroup group = TaskGroup::Other) {
  TaskDefinition out;
  out.id = std::move(id);
  out.label = std::move(label);
  out.command = "make";
  out.group = group;
  out.source = std::string(kTaskConfigPath);
  return out;
}

TEST(TaskConfigFile, DefaultsAndFileOrder) {
  const auto tasks = load_task_config_file(R"({"schemaVersion":1,"tasks":[
    {"id":"b","label":"B","command":"make"},
    {"id":"a","label":"A","command":"gcc","arguments":["-c","x.c"],"cwd":"src","group":"build","problemMatcher":"typescript"}]})");
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].id, "b");
  EXPECT_EQ(tasks[0].cwd, ".");
  EXPECT_EQ(tasks[0].group, TaskGroup::Other);
  EXPECT_EQ(tasks[0].problem_matcher, ProblemMatcherKind::Generic);
  EXPECT_TRUE(tasks[0].arguments.empty());
  EXPECT_EQ(tasks[0].source, ".quorvalent/tasks.json");
  EXPECT_EQ(tasks[1].arguments, (std::vector<std::string>{"-c", "x.c"}));
  EXPECT_EQ(tasks[1].cwd, "src");
  EXPECT_EQ(tasks[1].group, TaskGroup::Build);
  EXPECT_EQ(tasks[1].problem_matcher, ProblemMatcherKind::Typescript);
  EXPECT_TRUE(load_task_config_file(R"({"schemaVersion":1})").empty());
  EXPECT_TRUE(load_task_config_file(R"({"schemaVersion":1,"tasks":[]})").empty());
}

TEST(TaskConfigFile, RefusedFilesNameTheFile) {
  const std::string invalid = ".quorvalent/tasks.json inválido: ";
  struct Case {
    const char* text;
    std::string starts_with;
    const char* contains;
  };
  const std::vector<Case> cases = {
      {R"({"tasks":[]})", invalid, "missing field `schemaVersion`"},
      {R"({"schemaVersion":2})", ".quorvalent/tasks.json usa schemaVersion 2 não suportado.", ""},
      {R"({"schemaVersion":"1"})", invalid, "invalid type"},
      {R"({"schemaVersion":1.5})", invalid, "invalid type"},
      {R"({"schemaVersion":-1})", invalid, "invalid value: integer `-1`, expected u32"},
      {R"({"schemaVersion":1,"extra":1})", invalid, "unknown field `extra`"},
      {R"({"schemaVersion":1,"schemaVersion":1})", invalid, "duplicate field `schemaVersion`"},
      {R"({"schemaVersion":1,"tasks":[{"id":"a","label":"A","command":"c","env":{}}]})", invalid, "unknown field `env`"},
      {R"({"schemaVersion":1,"tasks":[{"id":"a","label":"A","command":"c","group":"Build"}]})", invalid,
       "unknown variant `Build`"},
      {R"({"schemaVersion":1,"tasks":[{"id":"a","label":"A","command":"c","cwd":null}]})", invalid, "invalid type: null"},
      {R"({"schemaVersion":1,"tasks":[{"id":"a","label":"A"}]})", invalid, "missing field `command`"},
      {R"({"schemaVersion":1} x)", invalid, "trailing characters"},
  };
  for (const Case& c : cases) {
    const std::string message = message_of([&] { load_task_config_file(c.text); });
    EXPECT_TRUE(message.starts_with(c.starts_with)) << c.text << " -> " << message;
    EXPECT_NE(message.find(c.contains), std::string::npos) << c.text << " -> " << message;
  }
  // Positions are named by line and column.
  EXPECT_NE(message_of([] { load_task_config_file("{\n\"x\":1}"); }).find("line 2 column"), std::string::npos);
}

TEST(TaskList, LimitsAndCheckOrder) {
  struct Case {
    const char* name;
    std::function<void(std::vector<TaskDefinition>&)> change;
    std::string message;  // empty: accepted
  };
  const std::string long_label(121, 'l');
  const std::vector<Case> cases = {
      {"id of 160 bytes", [](auto& t) { t[0].id = std::string(160, 'i'); }, ""},
      {"id of 161 bytes", [](auto& t) { t[0].id = std::string(161, 'i'); }, "Uma task possui id inválido."},
      {"empty id", [](auto& t) { t[0].id.clear(); }, "Uma task possui id inválido."},
      {"id with a tab", [](auto& t) { t[0].id = "a\tb"; }, "Uma task possui id inválido."},
      {"id with U+0085", [](auto& t) { t[0].id = "a\xC2\x85"; }, "Uma task possui id inválido."},
      {"id with DEL", [](auto& t) { t[0].id = "a\x7F"; }, "Uma task possui id inválido."},
      {"id with inner spaces", [](auto& t) { t[0].id = "a b"; }, ""},
      {"duplicate id before empty label", [](auto& t) { t[1].id = "one"; t[1].label = " "; },
       "O id de task \"one\" está duplicado."},
      {"ids differing in case", [](auto& t) { t[1].id = "ONE"; }, ""},
      {"blank label", [](auto& t) { t[0].label = "  \u3000"; }, "A task \"one\" possui label inválido."},
      {"label of 120 bytes", [](auto& t) { t[0].label = std::string(120, 'l'); }, ""},
      {"label of 121 bytes", [&](auto& t) { t[0].label = long_label; }, "A task \"one\" possui label inválido."},
      {"empty label before empty command", [](auto& t) { t[0].label = ""; t[0].command = ""; },
       "A task \"one\" possui label inválido."},
      {"command of 512 bytes", [](auto& t) { t[0].command = std::string(512, 'c'); }, ""},
      {"command of 513 bytes", [](auto& t) { t[0].command = std::string(513, 'c'); },
       "A task \"one\" possui command inválido."},
      {"command with a line feed", [](auto& t) { t[0].command = "make\nrm"; }, "A task \"one\" possui command inválido."},
      {"64 arguments", [](auto& t) { t[0].arguments.assign(64, ""); }, ""},
      {"65 arguments", [](auto& t) { t[0].arguments.assign(65, "a"); }, "A task \"one\" excede o limite de argumentos."},
      {"argument of 8192 bytes", [](auto& t) { t[0].arguments = {std::string(8192, 'a')}; }, ""},
      {"argument of 8193 bytes", [](auto& t) { t[0].arguments = {std::string(8193, 'a')}; },
       "A task \"one\" excede o limite de argumentos."},
      {"argument with a carriage return", [](auto& t) { t[0].arguments = {"a\rb"}; },
       "A task \"one\" excede o limite de argumentos."},
      {"cwd outside", [](auto& t) { t[0].cwd = "../x"; }, "O cwd da task deve ser relativo e permanecer no workspace."},
  };
  for (const Case& c : cases) {
    std::vector<TaskDefinition> tasks = {task("one"), task("two")};
    c.change(tasks);
    if (c.message.empty()) {
      EXPECT_NO_THROW(validate_configured_tasks(tasks)) << c.name;
    } else {
      EXPECT_EQ(message_of([&] { validate_configured_tasks(tasks); }), c.message) << c.name;
    }
  }
}

TEST(TaskList, CountLimitAndOrder) {
  std::vector<TaskDefinition> tasks;
  for (int i = 0; i < 96; ++i) tasks.push_back(task("t" + std::to_string(i)));
  EXPECT_NO_THROW(validate_configured_tasks(tasks));
  tasks.push_back(task("t96"));
  EXPECT_EQ(message_of([&] { validate_configured_tasks(tasks); }), "O workspace excede o limite de 96 tasks.");

  std::vector<TaskDefinition> mixed = {task("o", "b", TaskGroup::Other), task("l", "a", TaskGroup::Lint),
                                       task("t2", "same", TaskGroup::Test), task("b", "z", TaskGroup::Build),
                                       task("t1", "same", TaskGroup::Test), task("t0", "sam", TaskGroup::Test)};
  validate_configured_tasks(mixed);
  std::vector<std::string> ids;
  for (const auto& t : mixed) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "t0", "t2", "t1", "l", "o"}));
}

TEST(DetectedTasks, NpmScriptsAndGroups) {
  const auto tasks = detected_npm_tasks(
      R"({"scripts":{"typecheck":"tsc","dev":"vite","build":"b","test:unit":"t","lint":"l","format:check":"f","Build":1}})");
  std::vector<std::pair<std::string, TaskGroup>> got;
  for (const auto& t : tasks) got.emplace_back(t.id, t.group);
  const std::vector<std::pair<std::string, TaskGroup>> expected = {
      {"npm:Build", TaskGroup::Build},     {"npm:build", TaskGroup::Build}, {"npm:dev", TaskGroup::Other},
      {"npm:format:check", TaskGroup::Lint}, {"npm:lint", TaskGroup::Lint}, {"npm:test:unit", TaskGroup::Test},
      {"npm:typecheck", TaskGroup::Other}};
  EXPECT_EQ(got, expected);
  EXPECT_EQ(tasks[1].label, "npm: build");
  EXPECT_EQ(tasks[1].command, "npm");
  EXPECT_EQ(tasks[1].arguments, (std::vector<std::string>{"run", "build"}));
  EXPECT_EQ(tasks[1].source, "package.json");
  for (const char* name : {"pretest", "test:build"}) EXPECT_EQ(task_group_for_script(name), TaskGroup::Test) << name;
  EXPECT_EQ(task_group_for_script("build:lint"), TaskGroup::Lint);

  for (const char* none : {R"({})", R"({"scripts":[]})", R"([1,2])", R"({"scripts":"x"})"}) {
    EXPECT_TRUE(detected_npm_tasks(none).empty()) << none;
  }
  EXPECT_TRUE(message_of([] { detected_npm_tasks("{oops"); }).starts_with("package.json inválido: "));
}

TEST(DetectedTasks, CargoFolders) {
  const auto root = detected_cargo_tasks(".", "Cargo.toml");
  const auto tauri = detected_cargo_tasks("src-tauri", "src-tauri/Cargo.toml");
  ASSERT_EQ(root.size(), 3u);
  ASSERT_EQ(tauri.size(), 3u);
  EXPECT_EQ(to_json(root[1]).dump(),
            R"({"id":"cargo:test","label":"cargo test","command":"cargo","arguments":["test"],"cwd":".","group":"test","problemMatcher":"generic","source":"Cargo.toml"})");
  EXPECT_EQ(tauri[0].id, "cargo:src-tauri:check");
  EXPECT_EQ(tauri[2].label, "cargo clippy (src-tauri)");
  EXPECT_EQ(tauri[2].group, TaskGroup::Lint);
  EXPECT_EQ(tauri[0].cwd, "src-tauri");
  EXPECT_EQ(tauri[0].source, "src-tauri/Cargo.toml");
}

TEST(HashedIds, PrefixAndFirstSixteenBytes) {
  // SHA-256("") starts e3b0c44298fc1c149afbf4c8996fb924.
  EXPECT_EQ(hash_bytes_sha256("cargo", ""), "cargo:e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_EQ(hash_bytes_sha256("x", "abc"), "x:ba7816bf8f01cfea414140de5dae2223");
}

}  // namespace
}  // namespace qv
