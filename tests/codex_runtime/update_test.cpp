// The registry's queries, the runtime status, the install pipeline, the
// restore and the fall-back of a failing update, against the fake registry
// and, once, the real package.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "codex/connection.h"
#include "codex/runtime_update/installation.h"
#include "codex/runtime_update/registry.h"
#include "codex/runtime_update/runtime_update.h"
#include "json/parse.h"
#include "runtime/waits.h"
#include "runtime_support.h"
#include "text/base64.h"
#include "text/digest.h"
#include "text/uuid.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

std::string refusal(const std::function<void()>& body) {
  try {
    body();
  } catch (const AppError& error) {
    return error.message;
  }
  return "";
}

class CodexRuntimeUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVICE("QV_TEST_TLS_CERT_FILE");
    registry_ = FakeRegistry::start(dir_.path());
    ASSERT_NE(registry_, nullptr) << "the fake registry did not start";
    manager_ = create_codex_manager(dir_ / "data", CodexManager::Handles{});
    CodexManager::Locations locations;
    locations.shipped = fs::path(QV_CODEX_FAKE_SERVER);
    locations.shipped_version = "0.159.2";
    manager_->set_locations(locations);
    manager_->set_registry(registry_->endpoint());
  }
  void TearDown() override {
    if (manager_) {
      std::shared_ptr<CodexConnection> connection;
      {
        std::lock_guard lock(manager_->process_mutex);
        connection = std::move(manager_->process);
      }
      connection.reset();
    }
    ::unsetenv("FAKE_CODEX_SCENARIO");
    clear_wait_overrides();
  }

  fs::path updates() const { return native_updates_dir(manager_->runtime_dir()); }
  std::string active_record() const { return read_file(updates() / "active.json"); }

  // The program inside packages answers the probe as version `version`.
  static void answer_probe_as(const std::string& version, Json extra = Json::object()) {
    extra["methods"] = {{"initialize", {{"result", {{"userAgent", "codex_cli_rs/" + version}}}}},
                        {"model/list", {{"result", {{"data", Json::array()}}}}}};
    ::setenv("FAKE_CODEX_SCENARIO", json::write_compact(extra).c_str(), 1);
  }

  static Json latest_document(const std::string& version, const std::string& name = "@openai/codex") {
    return {{"name", name}, {"version", version}, {"dist", {{"tarball", "x"}, {"integrity", "y"}}}};
  }
  std::string tarball_path(const std::string& version) const {
    return "/@openai/codex/-/codex-" + version + "-linux-x64.tgz";
  }
  // Publishes `archive` as `version`: latest, metadata and package file.
  void publish(const std::string& version, const std::string& archive) {
    registry_->route("/@openai/codex/latest", {{"body", json::write_compact(latest_document(version))}});
    Json metadata = {
        {"name", "@openai/codex"},
        {"version", version + "-linux-x64"},
        {"dist", {{"tarball", registry_->base() + tarball_path(version)}, {"integrity", integrity_of(archive)}}}};
    registry_->route("/@openai/codex/" + version + "-linux-x64", {{"body", json::write_compact(metadata)}});
    registry_->serve_bytes(tarball_path(version), archive);
  }
  std::vector<std::string> leftovers(std::string_view prefix) const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(updates(), error)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(prefix)) names.push_back(name);
    }
    return names;
  }

  TempDir dir_;
  std::unique_ptr<FakeRegistry> registry_;
  std::shared_ptr<CodexManager> manager_;
};

TEST_F(CodexRuntimeUpdate, FetchKeepsToItsLimitsAndNeverFollowsRedirects) {
  const CodexRegistryClient client = build_registry_client(registry_->endpoint());
  const std::string limit_body(1000, 'a');
  registry_->route("/moved", {{"status", 301}, {"location", registry_->base() + "/exact"}});
  registry_->route("/found", {{"status", 302}, {"location", registry_->base() + "/exact"}});
  registry_->route("/exact", {{"body", limit_body}});
  registry_->route("/over", {{"body", limit_body + "b"}});
  registry_->route("/declared-over", {{"body", ""}, {"fault", {{"declare", 1001}}}});
  registry_->route("/unsized-over", {{"body", limit_body + "b"}, {"fault", {{"no_length", true}}}});
  registry_->route("/unsized", {{"body", limit_body}, {"fault", {{"no_length", true}}}});
  registry_->route("/cut", {{"body", limit_body}, {"fault", {{"cut_short", 10}}}});
  registry_->route("/stall", {{"body", limit_body}, {"fault", {{"stall", 30}}}});
  const std::string refused = "O registro oficial recusou a consulta ou download do Codex.";
  const std::string too_large = "O pacote do Codex excede o tamanho permitido.";
  const std::string interrupted = "O download foi interrompido. A versão anterior foi preservada.";
  struct Case {
    std::string path;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"/exact", ""},
           {"/unsized", ""},
           {"/moved", refused},
           {"/found", refused},
           {"/missing", refused},
           {"/over", too_large},
           {"/declared-over", too_large},
           {"/unsized-over", too_large},
           {"/cut", interrupted},
           {"/stall", interrupted},
       }) {
    // Only the stalled body waits out the limit: the others get the whole of
    // it, since a loaded machine serves them slowly.
    override_wait(kCodexRegistryRequestWait.name,
                  c.path == "/stall" ? std::optional(std::chrono::milliseconds(1500)) : std::nullopt);
    std::string body;
    EXPECT_EQ(refusal([&] { body = fetch_registry_bytes(client, c.path, 1000); }), c.message) << c.path;
    if (c.message.empty()) EXPECT_EQ(body, limit_body) << c.path;
  }
  // The redirect target was never asked for by a redirect.
  const auto paths = registry_->requested();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/exact"), 1);

  const CodexRegistryClient nowhere = build_registry_client({"https://127.0.0.1:1", ""});
  EXPECT_EQ(refusal([&] { fetch_registry_bytes(nowhere, "/x", 10); }),
            "Não foi possível acessar o registro oficial. Tente novamente.");
  EXPECT_EQ(refusal([] {
              build_registry_client({"http://127.0.0.1:1", ""});
            }),
            "Não foi possível preparar a consulta ao registro oficial.");
}

TEST_F(CodexRuntimeUpdate, LatestQueryChecksTheDocument) {
  const CodexRegistryClient client = build_registry_client(registry_->endpoint());
  struct Case {
    std::string document;
    std::string message;
  };
  const std::string invalid = "O registro oficial retornou metadados inválidos.";
  for (
      const Case& c : std::vector<Case>{
          {json::write_compact(latest_document("0.161.0")), ""},
          {json::write_compact(latest_document("0.161.0", "@openai/codex-fork")), "Pacote Codex não oficial."},
          {json::write_compact(latest_document("0.161.0-alpha.1")),
           "Somente versões estáveis oficiais do Codex são permitidas."},
          {R"({"name":"@openai/codex","version":"0.161.0"})", invalid},
          {R"({"name":"@openai/codex","version":"0.161.0","dist":{"tarball":"x","integrity":5}})", invalid},
          {R"({"name":"@openai/codex","name":"@openai/codex","version":"0.161.0","dist":{"tarball":"x","integrity":"y"}})",
           invalid},
          {"not json", invalid},
      }) {
    registry_->route("/@openai/codex/latest", {{"body", c.document}});
    std::string latest;
    EXPECT_EQ(refusal([&] { latest = fetch_latest_codex_version(client); }), c.message) << c.document;
    if (c.message.empty()) EXPECT_EQ(latest, "0.161.0");
  }
}

TEST_F(CodexRuntimeUpdate, InstallsVerifiesActivatesAndRestores) {
  answer_probe_as("0.160.0");
  publish("0.160.0", build_package(complete_package("0.160.0")));

  // Before: the shipped copy, an update on offer.
  Json status = codex_runtime_status_json(check_codex_runtime_status(*manager_, true));
  EXPECT_EQ(json::write_compact(status),
            R"({"bundledVersion":"0.159.2","installedVersion":"0.159.2","latestVersion":"0.160.0",)"
            R"("updateAvailable":true,"managed":true})");

  status = codex_runtime_status_json(install_codex_runtime_update(*manager_, "0.160.0"));
  EXPECT_EQ(json::write_compact(status),
            R"({"bundledVersion":"0.159.2","installedVersion":"0.160.0","latestVersion":"0.160.0",)"
            R"("updateAvailable":false,"managed":true})");
  EXPECT_EQ(active_record(), "\"0.160.0\"");
  EXPECT_TRUE(check_codex_installation_layout(updates() / "0.160.0", "0.160.0"));
  EXPECT_FALSE(fs::exists(updates() / "0.160.0" / "probe-home"));
  EXPECT_TRUE(leftovers("stage-").empty());

  // The next start runs the update.
  const ResolvedCodexRuntime chosen = choose_codex_executable(manager_->locations(), manager_->runtime_dir(), false);
  EXPECT_EQ(chosen.executable, updates() / "0.160.0" / "bin/codex");

  // Status without the registry reads the record only.
  const std::size_t asked = registry_->requested().size();
  status = codex_runtime_status_json(check_codex_runtime_status(*manager_, false));
  EXPECT_EQ(status["installedVersion"], "0.160.0");
  EXPECT_EQ(status["latestVersion"], nullptr);
  EXPECT_EQ(status["updateAvailable"], false);
  EXPECT_EQ(registry_->requested().size(), asked);

  // The installed version again is refused before any request.
  EXPECT_EQ(refusal([&] { install_codex_runtime_update(*manager_, "0.160.0"); }),
            "Selecione uma versão mais recente do Codex.");
  EXPECT_EQ(refusal([&] { install_codex_runtime_update(*manager_, "0.159.9"); }),
            "Selecione uma versão mais recente do Codex.");
  EXPECT_EQ(registry_->requested().size(), asked);

  // Restore: null, the folder kept; a later install reuses the folder.
  status = codex_runtime_status_json(restore_codex_runtime(*manager_));
  EXPECT_EQ(json::write_compact(status),
            R"({"bundledVersion":"0.159.2","installedVersion":"0.159.2","latestVersion":null,)"
            R"("updateAvailable":false,"managed":true})");
  EXPECT_EQ(active_record(), "null");
  const std::string inventory = read_file(updates() / "0.160.0" / "installation.json");
  write_file(updates() / "0.160.0" / "marker", "kept");
  install_codex_runtime_update(*manager_, "0.160.0");
  EXPECT_EQ(active_record(), "\"0.160.0\"");
  EXPECT_EQ(read_file(updates() / "0.160.0" / "marker"), "kept");
  EXPECT_EQ(read_file(updates() / "0.160.0" / "installation.json"), inventory);
  EXPECT_TRUE(leftovers("stage-").empty());
}

TEST_F(CodexRuntimeUpdate, AnIncompleteVersionFolderIsMovedAside) {
  answer_probe_as("0.160.0");
  publish("0.160.0", build_package(complete_package("0.160.0")));
  fs::create_directories(updates() / "0.160.0");
  write_file(updates() / "0.160.0" / "partial", "x");
  install_codex_runtime_update(*manager_, "0.160.0");
  EXPECT_TRUE(check_codex_installation_layout(updates() / "0.160.0", "0.160.0"));
  const auto damaged = leftovers("damaged-");
  ASSERT_EQ(damaged.size(), 1u);
  EXPECT_EQ(read_file(updates() / damaged[0] / "partial"), "x");
  EXPECT_TRUE(text::is_uuid_v4_text(damaged[0].substr(8)));
}

TEST_F(CodexRuntimeUpdate, EveryRefusalLeavesTheRuntimeInUse) {
  const std::string archive = build_package(complete_package("0.160.0"));
  const std::string mismatch = "O pacote não corresponde ao Codex oficial para Linux x64.";
  struct Case {
    std::string label;
    std::function<void()> arrange;
    std::string message;
  };
  const auto metadata_with = [&](const std::function<void(Json&)>& change) {
    Json metadata = {
        {"name", "@openai/codex"},
        {"version", "0.160.0-linux-x64"},
        {"dist", {{"tarball", registry_->base() + tarball_path("0.160.0")}, {"integrity", integrity_of(archive)}}}};
    change(metadata);
    registry_->route("/@openai/codex/0.160.0-linux-x64", {{"body", json::write_compact(metadata)}});
  };
  const std::vector<Case> cases = {
      {"latest moved on",
       [&] {
         registry_->route("/@openai/codex/latest", {{"body", json::write_compact(latest_document("0.161.0"))}});
       },
       "A versão disponível mudou. Verifique a atualização novamente."},
      {"version without the platform", [&] { metadata_with([](Json& m) { m["version"] = "0.160.0"; }); }, mismatch},
      {"tarball on another host",
       [&] {
         metadata_with([](Json& m) {
           m["dist"]["tarball"] = "https://example.com" + std::string("/@openai/codex/-/codex-0.160.0-linux-x64.tgz");
         });
       },
       mismatch},
      {"tarball over http",
       [&] {
         metadata_with([&](Json& m) {
           std::string address = registry_->base() + tarball_path("0.160.0");
           m["dist"]["tarball"] = "http" + address.substr(5);
         });
       },
       mismatch},
      {"other package name", [&] { metadata_with([](Json& m) { m["name"] = "codex"; }); }, mismatch},
      {"no dist", [&] { metadata_with([](Json& m) { m.erase("dist"); }); }, "Metadados nativos inválidos."},
      {"integrity not text", [&] { metadata_with([](Json& m) { m["dist"]["integrity"] = 1; }); },
       "Metadados nativos inválidos."},
      {"wrong integrity", [&] { metadata_with([](Json& m) { m["dist"]["integrity"] = integrity_of("other"); }); },
       "A integridade do pacote do Codex não confere. Nada foi instalado."},
      {"package with a link",
       [&] {
         std::vector<PackageEntry> entries = complete_package("0.160.0");
         entries.push_back({vendor("bin/link"), "", "symlink", 0777, "/etc/passwd"});
         publish("0.160.0", build_package(entries));
       },
       "Links e entradas especiais não são permitidos no runtime."},
      {"schema generation fails",
       [&] {
         answer_probe_as("0.160.0", {{"schema", {{"exit", 2}}}});
       },
       "O novo runtime não gerou contratos válidos."},
      {"probe reports another version", [&] { answer_probe_as("0.159.0"); },
       "O executável não informou a versão esperada."},
  };
  write_active_codex_update(manager_->runtime_dir(), std::nullopt);
  for (const Case& c : cases) {
    answer_probe_as("0.160.0");
    publish("0.160.0", archive);
    c.arrange();
    EXPECT_EQ(refusal([&] { install_codex_runtime_update(*manager_, "0.160.0"); }), c.message) << c.label;
    EXPECT_EQ(active_record(), "null") << c.label;
    EXPECT_FALSE(fs::exists(updates() / "0.160.0")) << c.label;
    EXPECT_TRUE(leftovers("stage-").empty()) << c.label;
  }
}

TEST_F(CodexRuntimeUpdate, LockAndExternalProgramRefuseInstallAndRestore) {
  write_active_codex_update(manager_->runtime_dir(), std::string("0.160.0"));
  {
    std::unique_lock held(manager_->runtime_update_lock);
    std::string install_refusal;
    std::string restore_refusal;
    // Tried from another thread, as a second command would.
    std::thread other([&] {
      install_refusal = refusal([&] { install_codex_runtime_update(*manager_, "0.170.0"); });
      restore_refusal = refusal([&] { restore_codex_runtime(*manager_); });
    });
    other.join();
    EXPECT_EQ(install_refusal, "Já existe uma atualização do Codex em andamento.");
    EXPECT_EQ(restore_refusal, "Aguarde a atualização em andamento.");
  }
  EXPECT_EQ(active_record(), "\"0.160.0\"");

  CodexManager::Locations external = manager_->locations();
  external.override_present = true;
  manager_->set_locations(external);
  EXPECT_EQ(refusal([&] { install_codex_runtime_update(*manager_, "0.170.0"); }),
            "O runtime externo configurado não pode ser atualizado pelo Quorvalent.");
  EXPECT_EQ(refusal([&] { restore_codex_runtime(*manager_); }), "Runtime externo configurado.");
  EXPECT_EQ(active_record(), "\"0.160.0\"");
  const Json status = codex_runtime_status_json(check_codex_runtime_status(*manager_, true));
  EXPECT_EQ(status["managed"], false);
  EXPECT_EQ(status["latestVersion"], nullptr);
  EXPECT_EQ(status["updateAvailable"], false);
  EXPECT_TRUE(registry_->requested().empty());
}

TEST_F(CodexRuntimeUpdate, AFailingUpdateGivesWayToTheShippedCopyOnce) {
  // An intact update whose program cannot serve.
  std::vector<PackageEntry> entries = complete_package("0.160.0");
  entries[1].data = "#!/bin/sh\nexit 1\n";
  const fs::path folder = updates() / "0.160.0";
  fs::create_directories(folder);
  unpack_codex_package(build_package(entries), folder, "0.160.0");
  write_active_codex_update(manager_->runtime_dir(), std::string("0.160.0"));
  ::setenv("FAKE_CODEX_SCENARIO", "{}", 1);

  // While an install runs the fall-back is refused and the record kept.
  {
    std::unique_lock held(manager_->runtime_update_lock);
    std::string message;
    std::thread other([&] { message = refusal([&] { select_codex_runtime(*manager_); }); });
    other.join();
    EXPECT_EQ(message, "Aguarde a atualização em andamento.");
    EXPECT_EQ(active_record(), "\"0.160.0\"");
  }

  const auto connection = select_codex_runtime(*manager_);
  ASSERT_NE(connection, nullptr);
  EXPECT_TRUE(connection->alive());
  EXPECT_EQ(active_record(), "null");
  EXPECT_TRUE(check_codex_installation_layout(folder, "0.160.0"));
  EXPECT_EQ(select_codex_runtime(*manager_), connection);
}

TEST_F(CodexRuntimeUpdate, AFailedStartWithoutAnUpdateIsReportedAsItIs) {
  CodexManager::Locations broken = manager_->locations();
  write_file(dir_ / "broken", "#!/bin/sh\nexit 1\n");
  fs::permissions(dir_ / "broken", fs::perms::owner_all);
  broken.shipped = dir_ / "broken";
  manager_->set_locations(broken);
  EXPECT_NE(refusal([&] { select_codex_runtime(*manager_); }), "");
  EXPECT_FALSE(fs::exists(updates() / "active.json"));
}

TEST_F(CodexRuntimeUpdate, InstallsTheRealPackage) {
  const Json lock = json::parse(read_file(fs::path(QV_CODEX_SERVICE_DIR) / "package-lock.json"));
  const Json& pinned = lock["packages"]["node_modules/@openai/codex-linux-x64"];
  const std::string platform_version = pinned["version"].get<std::string>();
  const fs::path package_file = fs::path(QV_CODEX_SERVICE_DIR) / ("openai-codex-" + platform_version + ".tgz");
  if (!fs::exists(package_file)) {
    if (running_in_ci()) FAIL() << "missing " << package_file << " (scripts/install-deps keeps it)";
    GTEST_SKIP() << "missing " << package_file << " (scripts/install-deps keeps it)";
  }
  const std::string version = platform_version.substr(0, platform_version.size() - kCodexPlatformSuffix.size());

  registry_->route("/@openai/codex/latest", {{"body", json::write_compact(latest_document(version))}});
  const Json metadata = {
      {"name", "@openai/codex"},
      {"version", platform_version},
      {"dist", {{"tarball", registry_->base() + tarball_path(version)}, {"integrity", pinned["integrity"]}}}};
  registry_->route("/@openai/codex/" + platform_version, {{"body", json::write_compact(metadata)}});
  registry_->route(tarball_path(version), {{"file", package_file.string()}});

  const Json status = codex_runtime_status_json(install_codex_runtime_update(*manager_, version));
  EXPECT_EQ(status["installedVersion"], version);
  EXPECT_EQ(active_record(), "\"" + version + "\"");
  EXPECT_TRUE(leftovers("stage-").empty());

  // The next session runs the installed copy and reports its version.
  const auto connection = select_codex_runtime(*manager_);
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->version, version);
}

}  // namespace
}  // namespace qv::test
