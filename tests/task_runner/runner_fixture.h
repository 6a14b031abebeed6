// The whole application with workspaces made per test (task files,
// manifests, crates, sources) and readers of the runner events. Children get
// a PATH with Debian's tools first.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "app_fixture.h"
#include "json/write.h"
#include "process_supervisor/registry.h"
#include "state/app_state.h"
#include "support/services.h"

namespace qv::test {

// Fails under CI, skips elsewhere, when a tool the test drives is missing.
#define QV_REQUIRE_TOOL(path)                                                      \
  do {                                                                             \
    if (!std::filesystem::exists(path)) {                                          \
      if (::qv::test::running_in_ci()) FAIL() << "tool missing: " << (path);       \
      GTEST_SKIP() << "tool missing: " << (path) << " (run scripts/install-deps)"; \
    }                                                                              \
  } while (0)

inline constexpr const char* kCargo = "/usr/bin/cargo";
inline constexpr const char* kNpm = "/usr/bin/npm";
inline constexpr const char* kGcc = "/usr/bin/gcc";
inline constexpr const char* kTsc = "/usr/local/lib/quorvalent-test/lsp/node_modules/.bin/tsc";
// The pinned Vitest, linked as test workspaces' node_modules.
inline constexpr const char* kVitestModules = "/usr/local/lib/quorvalent-test/vitest/node_modules";

class RunnerFixture : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    if (const char* path = std::getenv("PATH")) old_path_ = path;
    ::setenv("PATH", "/usr/bin:/bin:/usr/local/bin", 1);
  }
  void TearDown() override {
    // Whatever a test left running stops with the application.
    AppFixture::TearDown();
    ::setenv("PATH", old_path_.c_str(), 1);
  }

  static Json local(const std::filesystem::path& path) { return Json{{"kind", "local"}, {"path", path.string()}}; }

  static void write_file(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }

  static Json task(const std::string& id, const std::string& command, const Json& arguments,
                   const std::string& matcher = "generic") {
    return Json{{"id", id}, {"label", id}, {"command", command}, {"arguments", arguments}, {"problemMatcher", matcher}};
  }

  static void write_tasks(const std::filesystem::path& path, const Json& tasks) {
    write_file(path / ".quorvalent" / "tasks.json", json::write_compact(Json{{"schemaVersion", 1}, {"tasks", tasks}}));
  }

  // A crate without dependencies whose tests are `tests` (name -> body).
  static void write_crate(const std::filesystem::path& folder, const std::string& name,
                          const std::vector<std::pair<std::string, std::string>>& tests) {
    write_file(folder / "Cargo.toml",
               "[package]\nname = \"" + name + "\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n[dependencies]\n");
    std::string lib = "pub fn add(a: i32, b: i32) -> i32 { a + b }\n\n#[cfg(test)]\nmod tests {\n    use super::*;\n";
    for (const auto& [test, body] : tests) lib += "    #[test]\n    fn " + test + "() { " + body + " }\n";
    lib += "}\n";
    write_file(folder / "src" / "lib.rs", lib);
  }

  // The pinned Vitest as the folder's node_modules: a folder of its own (Vite
  // writes its caches there) whose entries link to the shared install.
  static void link_vitest(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder / "node_modules");
    for (const auto& entry : std::filesystem::directory_iterator(kVitestModules)) {
      std::filesystem::create_symlink(entry.path(), folder / "node_modules" / entry.path().filename());
    }
  }

  // A trusted folder.
  std::filesystem::path workspace(const std::string& name) {
    const auto path = folder(name);
    trust_local(path);
    return path;
  }

  Json sh_task(const std::string& id, const std::string& script, const std::string& matcher = "generic") {
    return task(id, "sh", Json::array({"-c", script}), matcher);
  }

  std::vector<Json> payloads(const std::string& event) const {
    std::vector<Json> found;
    for (const auto& e : events(event)) found.push_back(e.payload);
    return found;
  }

  std::size_t processes() { return app_->state->get<DevProcessRegistry>()->size(); }

  std::string old_path_;
};

}  // namespace qv::test
