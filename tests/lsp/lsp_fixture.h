// The whole application with the scripted fake server on PATH as
// rust-analyzer (and, when scripts/test-services names them, the pinned npm
// servers), workspaces made per test, and readers of what the fake received.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include "app_fixture.h"
#include "json/parse.h"
#include "json/write.h"
#include "process_supervisor/registry.h"
#include "state/app_state.h"
#include "support/scripted_peer.h"
#include "support/services.h"

namespace qv::test {

class LspFixture : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    bin_ = dir_.path() / "bin";
    fake_.install(bin_, "rust-analyzer");
    path_.emplace(children_path({bin_.string()}));
    // The servers' own temporary folders (TypeScript's, pyright's, gopls's)
    // go in the test's folder, which goes with the test: the application
    // hands its servers TMPDIR, TMP and TEMP.
    std::filesystem::create_directory(tmp_folder());
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
      tmp_.push_back(std::make_unique<EnvOverride>(name, tmp_folder().string()));
    }
  }
  void TearDown() override {
    AppFixture::TearDown();
    tmp_.clear();
    path_.reset();
  }

  // The temporary folder this process names, for its children.
  std::filesystem::path tmp_folder() const { return dir_.path() / "tmp"; }

  // The children's PATH: `first`, then the system's own tools.
  void set_path(const std::vector<std::string>& first) { path_->set(children_path(first)); }

  static std::string children_path(std::vector<std::string> folders) {
    if (const auto npm = service_env("QV_TEST_LSP_NPM_BIN")) folders.push_back(*npm);
    for (const char* system : {"/usr/local/bin", "/usr/bin", "/bin"}) folders.emplace_back(system);
    return search_path(folders);
  }

  // A program on PATH that only sleeps, standing in for one that never answers.
  void add_sleeper(const std::string& name) {
    const auto file = bin_ / name;
    std::ofstream(file) << "#!/bin/sh\nexec /bin/sleep 30\n";
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  }

  static Json local(const std::filesystem::path& path) { return Json{{"kind", "local"}, {"path", path.string()}}; }

  // A trusted folder whose fake server follows `script`.
  std::filesystem::path workspace(const std::string& name, const Json& script = Json::object()) {
    const auto path = folder(name);
    fake_.write_script(path, script);
    trust_local(path);
    return path;
  }

  std::vector<Json> received(const std::filesystem::path& workspace) { return fake_.received(workspace); }

  std::vector<Json> received_method(const std::filesystem::path& workspace, const std::string& method) {
    return fake_.received_where(workspace, "method", method);
  }

  Json snapshot(const Json& descriptor) { return ok("lsp_snapshot", Json{{"descriptor", descriptor}}); }

  static Json document_args(const Json& descriptor, const std::string& path, const std::string& language,
                            const std::optional<std::string>& content = std::nullopt) {
    Json args{{"descriptor", descriptor}, {"path", path}, {"languageId", language}};
    if (content) args["content"] = *content;
    return args;
  }

  std::size_t processes() { return app_->state->get<DevProcessRegistry>()->size(); }

  const ScriptedPeer fake_ = fake_language_server(QV_LSP_FAKE_SERVER);
  std::filesystem::path bin_;
  std::optional<PathOverride> path_;
  std::vector<std::unique_ptr<EnvOverride>> tmp_;
};

}  // namespace qv::test
