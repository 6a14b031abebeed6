// The whole application with the scripted fake adapter on PATH as
// "codelldb", workspaces made per test with their launch file and program,
// and readers of what the fake received.
#pragma once

#include <cstdlib>
#include <fstream>
#include <optional>

#include "app_fixture.h"
#include "debug_adapter/manager.h"
#include "json/parse.h"
#include "json/write.h"
#include "process_supervisor/registry.h"
#include "state/app_state.h"
#include "support/scripted_peer.h"
#include "support/services.h"

namespace qv::test {

class DapFixture : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    bin_ = dir_.path() / "bin";
    fake_.install(bin_, "codelldb");
    // Debian's interpreter comes before any other on the children's PATH.
    path_.emplace(search_path({bin_.string(), "/usr/bin", "/bin", "/usr/local/bin"}));
  }
  void TearDown() override {
    AppFixture::TearDown();
    path_.reset();
  }

  static Json local(const std::filesystem::path& path) { return Json{{"kind", "local"}, {"path", path.string()}}; }

  static Json configuration(const std::string& id, const std::string& name, const std::string& adapter = "codelldb",
                            const std::string& program = "prog.py") {
    return Json{{"id", id}, {"name", name}, {"adapterId", adapter}, {"program", program}};
  }

  static void write_file(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }

  static void write_launch(const std::filesystem::path& path, const Json& configurations) {
    write_file(path / ".quorvalent" / "launch.json",
               json::write_compact(Json{{"schemaVersion", 1}, {"configurations", configurations}}));
  }

  // A trusted folder with a program, one fake configuration "fake" and the
  // fake's script.
  std::filesystem::path workspace(const std::string& name, const Json& script = Json::object()) {
    const auto path = folder(name);
    write_file(path / "prog.py", "print('hi')\n");
    fake_.write_script(path, script);
    write_launch(path, Json::array({configuration("fake", "Fake")}));
    trust_local(path);
    return path;
  }

  std::vector<Json> received(const std::filesystem::path& workspace) { return fake_.received(workspace); }

  std::vector<Json> received_command(const std::filesystem::path& workspace, const std::string& command) {
    return fake_.received_where(workspace, "command", command);
  }

  Json start_session(const std::filesystem::path& path, const std::string& id = "fake",
                     const std::string& window = "main") {
    return ok("debug_start", Json{{"descriptor", local(path)}, {"configurationId", id}}, window);
  }

  Json snapshot(const std::filesystem::path& path) { return ok("debug_snapshot", Json{{"descriptor", local(path)}}); }

  // The workspace's only session, once `done` holds for it.
  Json session_when(const std::filesystem::path& path, const std::function<bool(const Json&)>& done) {
    Json last;
    EXPECT_TRUE(eventually([&] {
      const Json sessions = snapshot(path)["sessions"];
      if (sessions.empty()) return false;
      last = sessions[0];
      return done(last);
    })) << last.dump();
    return last;
  }

  std::size_t processes() { return app_->state->get<DevProcessRegistry>()->size(); }

  const ScriptedPeer fake_ = fake_debug_adapter(QV_DAP_FAKE_ADAPTER);
  std::filesystem::path bin_;
  std::optional<PathOverride> path_;
};

}  // namespace qv::test
