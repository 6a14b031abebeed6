#include "test_runner/test_discovery.h"

#include <unordered_map>
#include <unordered_set>

#include "errors/app_error.h"
#include "json/decode.h"
#include "json/json.h"
#include "json/parse.h"
#include "place/place.h"
#include "task_runner/task_config.h"
#include "task_runner/workspace_files.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace qv {
namespace {

struct VitestLocation {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

struct VitestListItem {
  std::string name;
  std::string file;
  std::optional<VitestLocation> location;
};

}  // namespace
}  // namespace qv

template <>
struct qv::json::Codec<qv::VitestLocation> : qv::json::Record<qv::VitestLocation> {
  using T = qv::VitestLocation;
  static constexpr std::string_view name = "VitestLocation";
  static constexpr auto fields = std::tuple{Field{"line", &T::line}, Field{"column", &T::column}};
};

template <>
struct qv::json::Codec<qv::VitestListItem> : qv::json::Record<qv::VitestListItem> {
  using T = qv::VitestListItem;
  static constexpr std::string_view name = "VitestListItem";
  static constexpr auto fields =
      std::tuple{Field{"name", &T::name}, Field{"file", &T::file}, Field{"location", &T::location}};
};

namespace qv {
namespace {

AppError too_many_tests() { return validation_error("A descoberta excedeu o limite de 5000 testes."); }

AppError outside_file() {
  return permission_denied_error("arquivo de teste fora do workspace confiável");
}

std::string_view trimmed_root(std::string_view root) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  return root;
}

std::vector<TestItem> parse_cargo_listing(const std::string& adapter_id, std::string_view output) {
  const std::string text = text::utf8_lossy(output);
  std::vector<TestItem> items;
  std::unordered_set<std::string> seen;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = next;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view name;
    if (line.ends_with(": test")) {
      name = line.substr(0, line.size() - 6);
    } else if (line.ends_with(": benchmark")) {
      name = line.substr(0, line.size() - 11);
    } else {
      continue;
    }
    name = text::trim_white_space(name);
    if (name.empty()) continue;
    // A name is handed to cargo as its test filter: one that reads as an
    // option ("--config=...") would change what cargo does.
    if (name.size() > kMaxTestNameBytes || name.front() == '-') {
      throw validation_error("A descoberta Cargo retornou um nome de teste inválido.");
    }
    std::string id = hash_bytes_sha256("cargo-test", name);
    if (!seen.insert(id).second) continue;
    TestItem item;
    item.id = std::move(id);
    item.adapter_id = adapter_id;
    item.label = std::string(name);
    item.kind = TestItemKind::Test;
    items.push_back(std::move(item));
    if (items.size() > kMaxDiscoveredTests) throw too_many_tests();
  }
  return items;
}

std::vector<TestItem> parse_vitest_listing(const std::string& adapter_id, std::string_view output,
                                           std::string_view root) {
  std::vector<VitestListItem> entries;
  try {
    entries = json::decode_text<std::vector<VitestListItem>>(output);
  } catch (const json::Error& error) {
    throw validation_error(std::string("Saída de descoberta Vitest inválida: ") + error.what());
  }
  if (entries.size() > kMaxDiscoveredTests) throw too_many_tests();
  const std::string_view base = trimmed_root(root);
  std::vector<TestItem> items;
  std::unordered_set<std::string> seen;
  std::unordered_map<std::string, std::string> file_ids;
  for (const VitestListItem& entry : entries) {
    if (text::trim_white_space(entry.name).empty() || entry.name.size() > kMaxTestNameBytes) {
      throw validation_error("A descoberta Vitest retornou um nome de teste inválido.");
    }
    const std::string& file = entry.file;
    if (text::trim_white_space(file).empty() || file.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos ||
        path_has_parent_segment(file)) {
      throw outside_file();
    }
    const std::string resolved = file.front() == '/' ? file : std::string(base) + "/" + file;
    if (!remote_path_is_within(base, resolved)) throw outside_file();

    auto [known, fresh] = file_ids.try_emplace(resolved);
    if (fresh) known->second = hash_bytes_sha256("vitest-file", resolved);
    const std::string& file_id = known->second;
    if (seen.insert(file_id).second) {
      std::string_view label(resolved);
      if (label.starts_with(base)) label.remove_prefix(base.size());
      while (!label.empty() && label.front() == '/') label.remove_prefix(1);
      TestItem item;
      item.id = file_id;
      item.adapter_id = adapter_id;
      item.label = std::string(label);
      item.kind = TestItemKind::File;
      item.path = resolved;
      item.line = 1;
      item.column = 1;
      items.push_back(std::move(item));
    }
    const std::uint32_t line = entry.location ? entry.location->line : 1;
    const std::uint32_t column = entry.location ? entry.location->column : 1;
    std::string key = resolved;
    key.push_back('\0');
    key += entry.name;
    key.push_back('\0');
    key += std::to_string(line);
    key.push_back('\0');
    key += std::to_string(column);
    std::string id = hash_bytes_sha256("vitest-test", key);
    if (!seen.insert(id).second) throw validation_error("A descoberta Vitest retornou itens duplicados.");
    TestItem item;
    item.id = std::move(id);
    item.adapter_id = adapter_id;
    item.parent_id = file_id;
    item.label = entry.name;
    item.kind = TestItemKind::Test;
    item.path = resolved;
    item.line = line == 0 ? 1 : line;
    item.column = column == 0 ? 1 : column;
    items.push_back(std::move(item));
  }
  if (items.size() > kMaxDiscoveredItems) throw validation_error("A árvore excedeu o limite de 5000 itens.");
  return items;
}

}  // namespace

TestAdapterScan scan_test_adapters(const std::vector<TaskDefinition>& tasks,
                                   const std::optional<std::string>& package_json) {
  std::vector<const TaskDefinition*> test_tasks;
  std::vector<std::string> package_tasks;
  for (const TaskDefinition& task : tasks) {
    if (task.group != TaskGroup::Test) continue;
    test_tasks.push_back(&task);
    if (task.source == "package.json") package_tasks.push_back(task.id);
  }
  TestAdapterScan scan;
  std::unordered_set<std::string> covered;
  if (package_json && !package_tasks.empty()) {
    Json document;
    try {
      document = json::parse(*package_json);
    } catch (const json::Error& error) {
      throw validation_error(std::string("package.json inválido: ") + error.what());
    }
    bool declares = false;
    if (document.is_object()) {
      for (const char* section : {"dependencies", "devDependencies", "peerDependencies", "optionalDependencies"}) {
        const auto found = document.find(section);
        if (found != document.end() && found->is_object() && found->contains("vitest")) declares = true;
      }
    }
    if (declares) {
      TestAdapter adapter;
      adapter.id = "vitest";
      adapter.label = "Vitest";
      adapter.kind = TestAdapterKind::Vitest;
      adapter.task_ids = package_tasks;
      adapter.cwd = ".";
      adapter.supports_locations = true;
      covered.insert(package_tasks.begin(), package_tasks.end());
      scan.adapters.push_back(std::move(adapter));
    }
  }
  for (const TaskDefinition* task : test_tasks) {
    if (task->command != "cargo" || task->arguments.empty() || task->arguments.front() != "test" ||
        !task->source.ends_with("Cargo.toml")) {
      continue;
    }
    TestAdapter adapter;
    if (task->cwd == ".") {
      adapter.id = "cargo";
      adapter.label = "Cargo";
    } else {
      adapter.id = hash_bytes_sha256("cargo", task->id);
      adapter.label = "Cargo (" + task->cwd + ")";
    }
    adapter.kind = TestAdapterKind::Cargo;
    adapter.task_ids = {task->id};
    adapter.cwd = task->cwd;
    adapter.supports_locations = false;
    covered.insert(task->id);
    scan.adapters.push_back(std::move(adapter));
  }
  scan.unsupported_task_count = test_tasks.size() > covered.size() ? test_tasks.size() - covered.size() : 0;
  return scan;
}

std::string find_vitest_executable(std::string_view folder, bool ssh) {
  if (ssh) return "./node_modules/.bin/vitest";
  std::string out(folder);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.empty() || out.back() != '/') out += '/';
  return out + "node_modules/.bin/vitest";
}

TestRunCommand build_test_discovery_command(bool cargo, std::string cwd, std::optional<std::string> session_id) {
  TestRunCommand command;
  if (cargo) {
    command.program = "cargo";
    command.arguments = {"test", "--", "--list", "--format", "terse"};
  } else {
    command.program = find_vitest_executable(cwd, session_id.has_value());
    command.arguments = {"list", "--json", "--includeTaskLocation"};
  }
  command.cwd = std::move(cwd);
  command.session_id = std::move(session_id);
  return command;
}

std::string vitest_name_pattern(std::string_view name) {
  static constexpr std::string_view kEscaped = "#$&()*+-.?[\\]^{|}~";
  std::string out = "^";
  for (const char c : name) {
    if (kEscaped.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  out += '$';
  return out;
}

TestRunCommand build_test_run_command(TestAdapterKind kind, std::string cwd, std::optional<std::string> session_id,
                                      const std::optional<TestItem>& item) {
  TestRunCommand command;
  if (kind == TestAdapterKind::Vitest) {
    command.program = find_vitest_executable(cwd, session_id.has_value());
    if (!item) {
      command.arguments = {"run", "--no-color"};
    } else {
      if (!item->path) throw validation_error("O item Vitest não possui arquivo.");
      if (item->kind == TestItemKind::File) {
        command.arguments = {"run", *item->path, "--no-color"};
      } else {
        command.arguments = {"run", *item->path, "--testNamePattern", vitest_name_pattern(item->label), "--no-color"};
      }
    }
  } else {
    command.program = "cargo";
    if (!item) {
      command.arguments = {"test", "--", "--format", "terse", "--nocapture"};
    } else {
      if (item->kind != TestItemKind::Test) {
        throw validation_error("O adapter Cargo executa a suíte inteira ou um teste individual.");
      }
      command.arguments = {"test", item->label, "--", "--exact", "--format", "terse", "--nocapture"};
    }
  }
  command.cwd = std::move(cwd);
  command.session_id = std::move(session_id);
  return command;
}

std::vector<TestItem> parse_test_discovery(bool cargo, const std::string& adapter_id, std::string_view output,
                                           std::string_view root, bool /*remote*/) {
  return cargo ? parse_cargo_listing(adapter_id, output) : parse_vitest_listing(adapter_id, output, root);
}

}  // namespace qv
