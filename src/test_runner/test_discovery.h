// Test adapters derived from a workspace's task catalogue, the command lines
// that list and run their tests, and the reading of the listings (cargo's
// terse list, Vitest's JSON list) into test items with stable ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_runner/test_records.h"

namespace qv {

struct TaskDefinition;

inline constexpr std::size_t kMaxDiscoveredTests = 5000;
inline constexpr std::size_t kMaxDiscoveredItems = 5000;
inline constexpr std::size_t kMaxTestNameBytes = 2048;
inline constexpr std::size_t kMaxDiscoveryOutputBytes = 4194304;

struct TestAdapterScan {
  std::vector<TestAdapter> adapters;
  std::uint64_t unsupported_task_count = 0;
};

// The Vitest adapter (when "package.json" declares vitest in a dependency
// section and some test task comes from it), then a cargo adapter per cargo
// test task of a manifest. Throws the "package.json inválido" error.
TestAdapterScan scan_test_adapters(const std::vector<TaskDefinition>& tasks,
                                   const std::optional<std::string>& package_json);

// The program that starts the workspace's Vitest: the folder's
// node_modules/.bin/vitest here, the relative "./node_modules/.bin/vitest"
// over SSH.
std::string find_vitest_executable(std::string_view folder, bool ssh);

struct TestRunCommand {
  std::string program;
  std::vector<std::string> arguments;
  std::string cwd;
  std::optional<std::string> session_id;
};

TestRunCommand build_test_discovery_command(bool cargo, std::string cwd, std::optional<std::string> session_id);
// Throws the validation errors for a Vitest item without a file and a cargo
// item that is not a test.
TestRunCommand build_test_run_command(TestAdapterKind kind, std::string cwd, std::optional<std::string> session_id,
                                      const std::optional<TestItem>& item);
// A test name as a whole-name pattern: "^" + the name with regular
// expression characters escaped + "$".
std::string vitest_name_pattern(std::string_view name);

// The items of one listing; all or nothing. Paths are POSIX paths on this
// machine and over SSH alike (`remote` kept for the caller's record). Throws
// AppError.
std::vector<TestItem> parse_test_discovery(bool cargo, const std::string& adapter_id, std::string_view output,
                                           std::string_view root, bool remote);

}  // namespace qv
