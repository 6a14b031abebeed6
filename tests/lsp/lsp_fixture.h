// The whole application with the scripted fake server on PATH as
// rust-analyzer (and, when scripts/test-services names them, the pinned npm
// servers), workspaces made per test, and readers of what the fake received.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "app_fixture.h"
#include "json/parse.h"
#include "json/write.h"
#include "process_supervisor/registry.h"
#include "state/app_state.h"
#include "support/services.h"

namespace qv::test {

class LspFixture : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    bin_ = dir_.path() / "bin";
    std::filesystem::create_directories(bin_);
    std::filesystem::create_symlink(QV_LSP_FAKE_SERVER, bin_ / "rust-analyzer");
    if (const char* path = std::getenv("PATH")) old_path_ = path;
    set_path({bin_.string()});
  }
  void TearDown() override {
    AppFixture::TearDown();
    ::setenv("PATH", old_path_.c_str(), 1);
  }

  // The children's PATH: `first`, then the system's own tools.
  void set_path(const std::vector<std::string>& first) {
    std::string path;
    for (const std::string& folder : first) path += folder + ":";
    if (const auto npm = service_env("QV_TEST_LSP_NPM_BIN")) path += *npm + ":";
    path += "/usr/local/bin:/usr/bin:/bin";
    ::setenv("PATH", path.c_str(), 1);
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
    std::ofstream(path / ".lsp-fake.json") << json::write_compact(script);
    trust_local(path);
    return path;
  }

  std::vector<Json> received(const std::filesystem::path& workspace) {
    std::vector<Json> messages;
    std::ifstream log(workspace / ".lsp-fake-received.jsonl");
    // The fake may be writing the last line right now.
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

  std::vector<Json> received_method(const std::filesystem::path& workspace, const std::string& method) {
    std::vector<Json> found;
    for (Json& message : received(workspace)) {
      if (message.is_object() && message.value("method", "") == method) found.push_back(std::move(message));
    }
    return found;
  }

  Json snapshot(const Json& descriptor) { return ok("lsp_snapshot", Json{{"descriptor", descriptor}}); }

  static Json document_args(const Json& descriptor, const std::string& path, const std::string& language,
                            const std::optional<std::string>& content = std::nullopt) {
    Json args{{"descriptor", descriptor}, {"path", path}, {"languageId", language}};
    if (content) args["content"] = *content;
    return args;
  }

  std::size_t processes() { return app_->state->processes->size(); }

  std::filesystem::path bin_;
  std::string old_path_;
};

}  // namespace qv::test
