#include "task_runner/task_config.h"

#include <algorithm>
#include <set>

#include "errors/app_error.h"
#include "json/decode.h"
#include "json/json.h"
#include "json/parse.h"
#include "place/handle.h"
#include "task_runner/workspace_files.h"
#include "text/digest.h"
#include "text/unicode.h"

namespace qv {
namespace {

// The file as written: exactly its keys, no nulls, each key once.
struct ConfiguredTask {
  std::string id;
  std::string label;
  std::string command;
  std::vector<std::string> arguments;
  std::string cwd = ".";
  TaskGroup group = TaskGroup::Other;
  ProblemMatcherKind problem_matcher = ProblemMatcherKind::Generic;
};

struct TaskConfigFile {
  std::uint32_t schema_version = 0;
  std::vector<ConfiguredTask> tasks;
};

}  // namespace
}  // namespace qv

template <>
struct qv::json::Codec<qv::TaskGroup> : qv::json::Enum<qv::TaskGroup> {
  static constexpr std::string_view name = "TaskGroup";
  static constexpr std::array variants{std::pair{qv::TaskGroup::Build, std::string_view("build")},
                                       std::pair{qv::TaskGroup::Test, std::string_view("test")},
                                       std::pair{qv::TaskGroup::Lint, std::string_view("lint")},
                                       std::pair{qv::TaskGroup::Other, std::string_view("other")}};
};

template <>
struct qv::json::Codec<qv::ProblemMatcherKind> : qv::json::Enum<qv::ProblemMatcherKind> {
  static constexpr std::string_view name = "ProblemMatcherKind";
  static constexpr std::array variants{std::pair{qv::ProblemMatcherKind::Generic, std::string_view("generic")},
                                       std::pair{qv::ProblemMatcherKind::Typescript, std::string_view("typescript")},
                                       std::pair{qv::ProblemMatcherKind::None, std::string_view("none")}};
};

template <>
struct qv::json::Codec<qv::ConfiguredTask> : qv::json::Record<qv::ConfiguredTask> {
  using T = qv::ConfiguredTask;
  static constexpr std::string_view name = "ConfiguredTask";
  static constexpr bool kDenyUnknownFields = true;
  static constexpr auto fields = std::tuple{Field{"id", &T::id},
                                            Field{"label", &T::label},
                                            Field{"command", &T::command},
                                            Field{"arguments", &T::arguments, kDefaulted},
                                            Field{"cwd", &T::cwd, kDefaulted},
                                            Field{"group", &T::group, kDefaulted},
                                            Field{"problemMatcher", &T::problem_matcher, kDefaulted}};
};

template <>
struct qv::json::Codec<qv::TaskConfigFile> : qv::json::Record<qv::TaskConfigFile> {
  using T = qv::TaskConfigFile;
  static constexpr std::string_view name = "TaskConfigFile";
  static constexpr bool kDenyUnknownFields = true;
  static constexpr auto fields =
      std::tuple{Field{"schemaVersion", &T::schema_version}, Field{"tasks", &T::tasks, kDefaulted}};
};

// The catalogue's answer; never read back.
template <>
struct qv::json::Codec<qv::TaskDefinition> : qv::json::Record<qv::TaskDefinition> {
  using T = qv::TaskDefinition;
  static constexpr std::string_view name = "TaskDefinition";
  static constexpr auto fields = std::tuple{Field{"id", &T::id},
                                            Field{"label", &T::label},
                                            Field{"command", &T::command},
                                            Field{"arguments", &T::arguments},
                                            Field{"cwd", &T::cwd},
                                            Field{"group", &T::group},
                                            Field{"problemMatcher", &T::problem_matcher},
                                            Field{"source", &T::source}};
};

template <>
struct qv::json::Codec<qv::TaskCatalog> : qv::json::Record<qv::TaskCatalog> {
  using T = qv::TaskCatalog;
  static constexpr std::string_view name = "TaskCatalog";
  static constexpr auto fields =
      std::tuple{Field{"workspaceId", &T::workspace_id}, Field{"schemaVersion", &T::schema_version},
                 Field{"configPath", &T::config_path}, Field{"tasks", &T::tasks}};
};

namespace qv {
namespace {

constexpr std::size_t kMaxTaskIdBytes = 160;
constexpr std::size_t kMaxTaskLabelBytes = 120;
constexpr std::size_t kMaxTaskCommandBytes = 512;
constexpr std::size_t kMaxTaskArguments = 64;
constexpr std::size_t kMaxTaskArgumentBytes = 8192;

bool has_line_break_or_nul(std::string_view text) {
  return text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos;
}

// C0 controls, DEL and the C1 controls (U+0080..U+009F, "\xC2\x80".."\xC2\x9F").
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

int group_rank(TaskGroup group) { return static_cast<int>(group); }

std::string quoted_task(std::string_view id) { return "A task \"" + std::string(id) + "\""; }

}  // namespace

Json to_json(const TaskDefinition& task) { return json::encode(task); }

Json to_json(const TaskCatalog& catalog) { return json::encode(catalog); }

std::vector<TaskDefinition> load_task_config_file(std::string_view text) {
  TaskConfigFile file;
  try {
    file = json::decode_text<TaskConfigFile>(text);
  } catch (const json::Error& error) {
    throw validation_error(std::string(kTaskConfigPath) + " inválido: " + error.what());
  }
  if (file.schema_version != 1) {
    throw validation_error(std::string(kTaskConfigPath) + " usa schemaVersion " + std::to_string(file.schema_version) +
                           " não suportado.");
  }
  std::vector<TaskDefinition> tasks;
  tasks.reserve(file.tasks.size());
  for (ConfiguredTask& configured : file.tasks) {
    TaskDefinition task;
    task.id = std::move(configured.id);
    task.label = std::move(configured.label);
    task.command = std::move(configured.command);
    task.arguments = std::move(configured.arguments);
    task.cwd = std::move(configured.cwd);
    task.source = std::string(kTaskConfigPath);
    task.problem_matcher = configured.problem_matcher;
    task.group = configured.group;
    tasks.push_back(std::move(task));
  }
  return tasks;
}

void validate_configured_tasks(std::vector<TaskDefinition>& tasks) {
  if (tasks.size() > kMaxWorkspaceTasks) {
    throw validation_error("O workspace excede o limite de " + std::to_string(kMaxWorkspaceTasks) + " tasks.");
  }
  std::set<std::string, std::less<>> seen;
  for (const TaskDefinition& task : tasks) {
    if (task.id.empty() || task.id.size() > kMaxTaskIdBytes || has_control_character(task.id)) {
      throw validation_error("Uma task possui id inválido.");
    }
    if (!seen.insert(task.id).second) throw validation_error("O id de task \"" + task.id + "\" está duplicado.");
    if (text::trim_white_space(task.label).empty() || task.label.size() > kMaxTaskLabelBytes) {
      throw validation_error(quoted_task(task.id) + " possui label inválido.");
    }
    if (text::trim_white_space(task.command).empty() || task.command.size() > kMaxTaskCommandBytes ||
        has_line_break_or_nul(task.command)) {
      throw validation_error(quoted_task(task.id) + " possui command inválido.");
    }
    const bool bad_arguments =
        task.arguments.size() > kMaxTaskArguments ||
        std::any_of(task.arguments.begin(), task.arguments.end(), [](const std::string& argument) {
          return argument.size() > kMaxTaskArgumentBytes || has_line_break_or_nul(argument);
        });
    if (bad_arguments) throw validation_error(quoted_task(task.id) + " excede o limite de argumentos.");
    validate_relative_cwd(task.cwd);
  }
  std::stable_sort(tasks.begin(), tasks.end(), [](const TaskDefinition& a, const TaskDefinition& b) {
    if (a.group != b.group) return group_rank(a.group) < group_rank(b.group);
    return a.label < b.label;
  });
}

TaskGroup task_group_for_script(std::string_view script) {
  std::string lower(script);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  if (has("test")) return TaskGroup::Test;
  if (has("lint") || has("format")) return TaskGroup::Lint;
  if (has("build") || has("compile")) return TaskGroup::Build;
  return TaskGroup::Other;
}

std::vector<TaskDefinition> detected_npm_tasks(std::string_view package_json) {
  Json document;
  try {
    document = json::parse(package_json);
  } catch (const json::Error& error) {
    throw validation_error(std::string("package.json inválido: ") + error.what());
  }
  std::vector<TaskDefinition> tasks;
  if (!document.is_object()) return tasks;
  const auto scripts = document.find("scripts");
  if (scripts == document.end() || !scripts->is_object()) return tasks;
  std::vector<std::string> names;
  for (const auto& [name, value] : scripts->items()) names.push_back(name);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    TaskDefinition task;
    task.id = "npm:" + name;
    task.label = "npm: " + name;
    task.command = "npm";
    task.arguments = {"run", name};
    task.cwd = ".";
    task.source = "package.json";
    task.problem_matcher = ProblemMatcherKind::Generic;
    task.group = task_group_for_script(name);
    tasks.push_back(std::move(task));
  }
  return tasks;
}

std::vector<TaskDefinition> detected_cargo_tasks(std::string_view folder, std::string_view manifest) {
  std::string prefix = "cargo";
  std::string suffix;
  if (folder != ".") {
    std::string named(folder);
    std::replace(named.begin(), named.end(), '/', ':');
    std::replace(named.begin(), named.end(), '\\', ':');
    prefix += ":" + named;
    suffix = " (" + std::string(folder) + ")";
  }
  struct Kind {
    const char* word;
    TaskGroup group;
  };
  static constexpr Kind kKinds[] = {{"check", TaskGroup::Build}, {"test", TaskGroup::Test}, {"clippy", TaskGroup::Lint}};
  std::vector<TaskDefinition> tasks;
  for (const Kind& kind : kKinds) {
    TaskDefinition task;
    task.id = prefix + ":" + kind.word;
    task.label = std::string("cargo ") + kind.word + suffix;
    task.command = "cargo";
    task.arguments = {kind.word};
    task.cwd = std::string(folder);
    task.source = std::string(manifest);
    task.problem_matcher = ProblemMatcherKind::Generic;
    task.group = kind.group;
    tasks.push_back(std::move(task));
  }
  return tasks;
}

TaskCatalog discover_workspace_tasks(PlaceHandle& place) {
  std::vector<TaskDefinition> tasks;
  if (const auto package = read_workspace_file(place, "package.json", kMaxManifestBytes)) {
    std::vector<TaskDefinition> npm = detected_npm_tasks(*package);
    tasks.insert(tasks.end(), std::make_move_iterator(npm.begin()), std::make_move_iterator(npm.end()));
  }
  static constexpr std::pair<std::string_view, std::string_view> kManifests[] = {{".", "Cargo.toml"},
                                                                                 {"src-tauri", "src-tauri/Cargo.toml"}};
  for (const auto& [folder, manifest] : kManifests) {
    if (!read_workspace_file(place, manifest, kMaxManifestBytes)) continue;
    std::vector<TaskDefinition> cargo = detected_cargo_tasks(folder, manifest);
    tasks.insert(tasks.end(), std::make_move_iterator(cargo.begin()), std::make_move_iterator(cargo.end()));
  }
  if (const auto config = read_workspace_file(place, kTaskConfigPath, kMaxTaskConfigBytes)) {
    std::vector<TaskDefinition> configured = load_task_config_file(*config);
    tasks.insert(tasks.end(), std::make_move_iterator(configured.begin()), std::make_move_iterator(configured.end()));
  }
  validate_configured_tasks(tasks);
  TaskCatalog catalog;
  catalog.workspace_id = place.lease().workspace_id;
  catalog.tasks = std::move(tasks);
  return catalog;
}

std::string hash_bytes_sha256(std::string_view prefix, std::string_view key) {
  const text::Sha256Digest digest = text::sha256_bytes(key);
  return std::string(prefix) + ":" + text::hex_lower(std::span<const std::uint8_t>(digest.data(), 16));
}

}  // namespace qv
