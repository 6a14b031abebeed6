// A scripted fake peer of the application, a language server or a debug
// adapter played by a script in tests/fakes: linked into a folder of the
// test's own under the program name the application looks for, told what to
// do by a script file in the workspace, and leaving what it received in the
// workspace, one JSON message a line. PathOverride puts such a folder on the
// search path of the application's children for one test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "json/parse.h"
#include "json/write.h"
#include "support/env_override.h"
#include "support/temp_dir.h"

namespace qv::test {

struct ScriptedPeer {
  std::filesystem::path program;
  std::string script_file;
  std::string received_file;

  // Links the fake into `bin`, made when missing, as `name`.
  void install(const std::filesystem::path& bin, const std::string& name) const {
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink(program, bin / name);
  }

  void write_script(const std::filesystem::path& workspace, const Json& script) const {
    write_script_text(workspace, json::write_compact(script));
  }
  void write_script_text(const std::filesystem::path& workspace, std::string_view script) const {
    write_file(workspace / script_file, script);
  }

  // Every whole line the fake has written so far: it may be writing the last
  // one right now.
  std::vector<Json> received(const std::filesystem::path& workspace) const {
    std::vector<Json> messages;
    std::ifstream log(workspace / received_file);
    for (std::string line; std::getline(log, line);) {
      if (line.empty()) continue;
      try {
        messages.push_back(json::parse(line));
      } catch (const std::exception&) {
        break;
      }
    }
    return messages;
  }

  // The messages received whose member `key` is the text `value`.
  std::vector<Json> received_where(const std::filesystem::path& workspace, const std::string& key,
                                   const std::string& value) const {
    std::vector<Json> found;
    for (Json& message : received(workspace)) {
      if (message.is_object() && message.value(key, "") == value) found.push_back(std::move(message));
    }
    return found;
  }
};

inline ScriptedPeer fake_language_server(const std::filesystem::path& program) {
  return {program, ".lsp-fake.json", ".lsp-fake-received.jsonl"};
}

inline ScriptedPeer fake_debug_adapter(const std::filesystem::path& program) {
  return {program, ".dap-fake.json", ".dap-fake-received.jsonl"};
}

// A search path of `folders` in their order.
inline std::string search_path(const std::vector<std::string>& folders) {
  std::string path;
  for (const std::string& folder : folders) {
    if (!path.empty()) path += ":";
    path += folder;
  }
  return path;
}

// Sets this process's PATH, which the application's children inherit, and
// puts back the one it found when it goes.
class PathOverride : public EnvOverride {
 public:
  explicit PathOverride(const std::string& path) : EnvOverride("PATH", path) {}
};

}  // namespace qv::test
