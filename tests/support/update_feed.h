// A release feed served over HTTPS on loopback (tests/fakes/update_feed.py)
// with the test services' certificate, and minisign keys made for the test
// that sign the packages it publishes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "json/json.h"
#include "runtime/process.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "text/base64.h"

namespace qv::test {

class UpdateFeed {
 public:
  // What keeps the feed from running here (a missing service or tool), or
  // none; QV_REQUIRE_UPDATE_FEED stops the test on it.
  static std::optional<std::string> missing() {
    if (!service_env("QV_TEST_TLS_CERT_FILE")) {
      return "test service missing: QV_TEST_TLS_CERT_FILE (start it with scripts/test-services)";
    }
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) {
      return "minisign is missing (scripts/install-deps installs it)";
    }
    return std::nullopt;
  }

  // Serves `dir`/feed; keys live in `dir`.
  UpdateFeed(const std::filesystem::path& program, const std::filesystem::path& dir)
      : dir_(dir), folder_(dir / "feed") {
    std::filesystem::create_directories(folder_);
    auto started = Process::spawn(ProcessSpec{.program = "/usr/bin/python3",
                                              .args = {program.string(), folder_.string(),
                                                       *service_env("QV_TEST_TLS_CERT_FILE"),
                                                       *service_env("QV_TEST_TLS_KEY_FILE")}});
    if (!started.ok()) throw std::runtime_error("feed server: " + started.error().io.text);
    server_ = std::make_unique<Process>(std::move(*started));
    const std::string port = read_first_line(server_->stdout_fd());
    if (port.empty()) throw std::runtime_error("the feed server gave no port");
    base_ = "https://localhost:" + port + "/";
  }
  ~UpdateFeed() {
    if (!server_) return;
    server_->kill_group(SIGKILL);
    server_->wait();
  }

  // "https://localhost:<port>/" followed by `path`.
  std::string url(const std::string& path) const { return base_ + path; }
  static std::string ca_file() { return *service_env("QV_TEST_CA_FILE"); }

  // A new key pair; the public key as the updater's setting holds it.
  std::string make_key(const std::string& name) {
    run("minisign -G -W -f -p " + key_path(name + ".pub") + " -s " + key_path(name + ".key") + " >/dev/null");
    return text::base64_encode(read_file(dir_ / (name + ".pub")));
  }

  // Publishes `package` as `name`, signed by the key `key`; returns the
  // signature as the feed carries it.
  std::string publish(const std::string& name, const std::string& package, const std::string& key) {
    write_file(folder_ / name, package);
    std::filesystem::remove(folder_ / (name + ".minisig"));
    run("minisign -S -s " + key_path(key + ".key") + " -m " + (folder_ / name).string() +
        " -t 'Quorvalent update' >/dev/null");
    return text::base64_encode(read_file(folder_ / (name + ".minisig")));
  }
  // Writes the file `name` as is, unsigned.
  void put(const std::string& name, const std::string& bytes) { write_file(folder_ / name, bytes); }

  // latest.json offering `version` for linux-x86_64 at `package_path`.
  void offer(const std::string& version, const std::string& package_path, const std::string& signature) {
    write_file(folder_ / "latest.json",
               Json{{"version", version},
                    {"notes", "Correções"},
                    {"platforms", {{"linux-x86_64", {{"url", base_ + package_path}, {"signature", signature}}}}}}
                   .dump());
  }

 private:
  static void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }
  std::string key_path(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
  std::filesystem::path folder_;
  std::unique_ptr<Process> server_;
  std::string base_;
};

}  // namespace qv::test

// Stops the current test when the feed cannot run here: a failure under CI,
// a skip elsewhere. Either way the test ends there: in a fixture's SetUp the
// fatal failure or the skip keeps the body from running with no feed.
#define QV_REQUIRE_UPDATE_FEED()                                             \
  do {                                                                       \
    if (const auto feed_missing = ::qv::test::UpdateFeed::missing()) {       \
      if (::qv::test::running_in_ci()) FAIL() << *feed_missing;              \
      GTEST_SKIP() << *feed_missing;                                         \
    }                                                                        \
  } while (0)
