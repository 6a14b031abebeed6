// The tasks a workspace offers: those detected from its "package.json"
// scripts and its Cargo manifests, and those configured in
// ".quorvalent/tasks.json". The list is read again at every request (nothing
// is cached), checked as a whole and ordered by group and label.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_fwd.h"

namespace qv {

class PlaceHandle;

enum class TaskGroup { Build, Test, Lint, Other };
enum class ProblemMatcherKind { Generic, Typescript, None };

inline constexpr std::string_view kTaskConfigPath = ".quorvalent/tasks.json";
inline constexpr std::uint64_t kMaxTaskConfigBytes = 131072;
inline constexpr std::uint64_t kMaxManifestBytes = 1048576;
inline constexpr std::size_t kMaxWorkspaceTasks = 96;

struct TaskDefinition {
  std::string id;
  std::string label;
  std::string command;
  std::vector<std::string> arguments;
  std::string cwd = ".";
  // ".quorvalent/tasks.json", "package.json", "Cargo.toml" or
  // "src-tauri/Cargo.toml".
  std::string source;
  ProblemMatcherKind problem_matcher = ProblemMatcherKind::Generic;
  TaskGroup group = TaskGroup::Other;
  friend bool operator==(const TaskDefinition&, const TaskDefinition&) = default;
};

struct TaskCatalog {
  std::string workspace_id;
  std::string config_path{kTaskConfigPath};
  std::vector<TaskDefinition> tasks;
  std::uint32_t schema_version = 1;
};

Json to_json(const TaskDefinition& task);
Json to_json(const TaskCatalog& catalog);

// The configured tasks of the file's text, in file order; not yet checked.
// Throws the validation error naming the file.
std::vector<TaskDefinition> load_task_config_file(std::string_view text);

// Checks the whole list (count, ids, labels, commands, arguments, working
// folders) and orders it by group, then label. Throws the first failure.
void validate_configured_tasks(std::vector<TaskDefinition>& tasks);

TaskGroup task_group_for_script(std::string_view script);
// One task per script of the "scripts" object, by name. Throws the
// "package.json inválido" validation error for text that is not JSON.
std::vector<TaskDefinition> detected_npm_tasks(std::string_view package_json);
// check, test and clippy for the folder whose manifest is `manifest`.
std::vector<TaskDefinition> detected_cargo_tasks(std::string_view folder, std::string_view manifest);

// The workspace's catalogue, read through the opened place. Throws AppError.
TaskCatalog discover_workspace_tasks(PlaceHandle& place);

// The prefix, ":" and the first 16 bytes of the SHA-256 of `key` as 32
// lower-case hex digits: the stable ids of test adapters and test items.
std::string hash_bytes_sha256(std::string_view prefix, std::string_view key);

}  // namespace qv
