// What the runtime update tests share: package files written by the package
// builder, a runtime folder with an agent manager on it, and the fake npm
// registry on loopback.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codex/codex_manager.h"
#include "codex/runtime_update/installation.h"
#include "json/json.h"
#include "json/write.h"
#include "runtime/process.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "text/base64.h"
#include "text/digest.h"

namespace qv::test {

struct PackageEntry {
  std::string name;
  std::string data;
  std::string type = "file";
  int mode = 0644;
  std::string link;
  std::optional<std::uint64_t> declared;
  std::string data_file;
};

// The registry's integrity text of these bytes.
inline std::string integrity_of(std::string_view bytes) {
  const text::Sha512Digest digest = text::sha512_bytes(bytes);
  return "sha512-" + text::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 64));
}

inline std::string vendor(std::string_view relative) { return std::string(kCodexVendorPrefix) + std::string(relative); }

inline std::string manifest_text(std::string_view version) {
  return R"({"layoutVersion":1,"version":")" + std::string(version) +
         R"(","target":"x86_64-unknown-linux-musl","entrypoint":"bin/codex"})";
}

inline std::string fake_server_text() { return read_file(QV_CODEX_FAKE_SERVER); }

// A complete package of `version` whose program is the scripted fake.
inline std::vector<PackageEntry> complete_package(std::string_view version) {
  return {
      {"package/package.json", R"({"name":"@openai/codex"})"},
      {vendor("bin/codex"), fake_server_text(), "file", 0755},
      {vendor("bin/codex-code-mode-host"), "host", "file", 0755},
      {vendor("codex-path/rg"), "rg", "file", 0755},
      {vendor("codex-resources/bwrap"), "bwrap", "file", 0755},
      {vendor("codex-package.json"), manifest_text(version)},
  };
}

// The gzip-compressed tar archive of `entries`.
inline std::string build_package(const std::vector<PackageEntry>& entries, const std::string& format = "gnu",
                                 std::optional<std::size_t> truncate = std::nullopt, bool bare_end = false) {
  TempDir dir;
  Json layout = Json::object();
  layout["format"] = format;
  Json list = Json::array();
  for (const PackageEntry& entry : entries) {
    Json item = Json::object();
    item["name"] = entry.name;
    item["type"] = entry.type;
    item["mode"] = entry.mode;
    if (!entry.data_file.empty()) {
      item["data_file"] = entry.data_file;
    } else {
      item["data"] = entry.data;
    }
    if (!entry.link.empty()) item["link"] = entry.link;
    if (entry.declared) item["declared"] = *entry.declared;
    list.push_back(std::move(item));
  }
  layout["entries"] = std::move(list);
  if (truncate) layout["truncate"] = *truncate;
  if (bare_end) layout["bare_end"] = true;
  write_file(dir / "layout.json", json::write_compact(layout));
  ProcessSpec run;
  run.program = "/usr/bin/python3";
  run.args = {QV_NPM_PACKAGE_BUILDER, (dir / "layout.json").string(), (dir / "out.tgz").string()};
  SpawnResult<ProcessOutput> ran = run_and_capture(run, std::chrono::seconds(60));
  EXPECT_TRUE(ran.ok());
  if (!ran.ok()) return {};
  EXPECT_EQ(ran->exit_code, 0) << ran->stderr_bytes;
  return read_file(dir / "out.tgz");
}

// The npm registry stand-in, serving what `routes` names.
class FakeRegistry {
 public:
  // Nothing when the test services' certificates are not there.
  static std::unique_ptr<FakeRegistry> start(const std::filesystem::path& folder) {
    const auto cert = service_env("QV_TEST_TLS_CERT_FILE");
    const auto key = service_env("QV_TEST_TLS_KEY_FILE");
    const auto ca = service_env("QV_TEST_CA_FILE");
    if (!cert || !key || !ca) return nullptr;
    auto registry = std::unique_ptr<FakeRegistry>(new FakeRegistry());
    registry->routes_file_ = folder / "routes.json";
    registry->ca_file_ = *ca;
    write_file(registry->routes_file_, "{}");
    ProcessSpec command;
    command.program = "/usr/bin/python3";
    command.args = {QV_NPM_REGISTRY_FAKE, registry->routes_file_.string(), *cert, *key};
    SpawnResult<Process> started = Process::spawn(command);
    if (!started) return nullptr;
    registry->process_ = std::make_unique<Process>(std::move(started).value());
    const std::string port = read_first_line(registry->process_->stdout_fd());
    if (port.empty()) return nullptr;
    // The test certificate names "localhost" only.
    registry->base_ = "https://localhost:" + port;
    return registry;
  }

  const std::string& base() const { return base_; }
  CodexRegistryEndpoint endpoint() const { return {base_, ca_file_}; }

  void route(const std::string& path, Json route) {
    routes_[path] = std::move(route);
    write_file(routes_file_, json::write_compact(routes_));
  }
  // Serves `bytes` (kept in a file beside the routes) at `path`.
  void serve_bytes(const std::string& path, const std::string& bytes, Json extra = Json::object()) {
    const auto file = routes_file_.parent_path() / ("body-" + std::to_string(++files_));
    write_file(file, bytes);
    extra["file"] = file.string();
    route(path, std::move(extra));
  }
  // The paths requested so far, in order.
  std::vector<std::string> requested() const {
    std::vector<std::string> paths;
    std::error_code error;
    if (!std::filesystem::exists(routes_file_.string() + ".log", error)) return paths;
    const std::string text = read_file(routes_file_.string() + ".log");
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      paths.push_back(text.substr(start, end - start));
    }
    return paths;
  }

 private:
  FakeRegistry() = default;
  std::filesystem::path routes_file_;
  std::string ca_file_;
  std::string base_;
  std::unique_ptr<Process> process_;
  Json routes_ = Json::object();
  int files_ = 0;
};

}  // namespace qv::test
