#include "codex/runtime_update/runtime_update.h"

#include <mutex>

#include "codex/codex_manager.h"
#include "codex/connection.h"
#include "codex/runtime_update/installation.h"
#include "codex/runtime_update/probe.h"
#include "codex/runtime_update/registry.h"
#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/decode.h"
#include "json/json.h"
#include "text/uuid.h"

// The answer of the runtime commands; never read back.
template <>
struct qv::json::Codec<qv::CodexRuntimeStatus> : qv::json::Record<qv::CodexRuntimeStatus> {
  using T = qv::CodexRuntimeStatus;
  static constexpr std::string_view name = "CodexRuntimeStatus";
  static constexpr auto fields =
      std::tuple{Field{"bundledVersion", &T::bundled_version}, Field{"installedVersion", &T::installed_version},
                 Field{"latestVersion", &T::latest_version}, Field{"updateAvailable", &T::update_available},
                 Field{"managed", &T::managed}};
};

namespace qv {
namespace {

namespace fs = std::filesystem;

std::string installed_version_of(const fs::path& runtime_dir) {
  try {
    if (const auto active = resolve_active_codex_update(runtime_dir)) return active->version;
  } catch (...) {
    throw validation_error("Falha ao verificar a instalação do Codex.");
  }
  return std::string(kShippedCodexVersion);
}

// The staging folder goes on every path, whatever ended the attempt.
struct StagingFolder {
  fs::path path;
  ~StagingFolder() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

}  // namespace

Json codex_runtime_status_json(const CodexRuntimeStatus& status) { return json::encode(status); }

CodexRuntimeStatus check_codex_runtime_status(CodexManager& manager, bool query_registry) {
  CodexRuntimeStatus status;
  status.bundled_version = std::string(kShippedCodexVersion);
  status.installed_version = installed_version_of(manager.runtime_dir());
  status.managed = !codex_override_present(manager.locations());
  if (query_registry && status.managed) {
    const CodexRegistryClient client = build_registry_client(manager.registry());
    const std::string latest = fetch_latest_codex_version(client);
    const CodexVersion newest = validate_codex_version(latest);
    bool newer = true;
    try {
      newer = newest > validate_codex_version(status.installed_version);
    } catch (const AppError&) {
      // An installed version that does not validate counts as older.
    }
    status.update_available = newer;
    status.latest_version = latest;
  }
  return status;
}

CodexRuntimeStatus restore_codex_runtime(CodexManager& manager) {
  std::unique_lock lock(manager.runtime_update_lock, std::try_to_lock);
  if (!lock.owns_lock()) throw validation_error("Aguarde a atualização em andamento.");
  if (codex_override_present(manager.locations())) throw validation_error("Runtime externo configurado.");
  write_active_codex_update(manager.runtime_dir(), std::nullopt);
  return check_codex_runtime_status(manager, false);
}

CodexRuntimeStatus install_codex_runtime_update(CodexManager& manager, const std::string& version) {
  std::unique_lock lock(manager.runtime_update_lock, std::try_to_lock);
  if (!lock.owns_lock()) throw validation_error("Já existe uma atualização do Codex em andamento.");
  if (codex_override_present(manager.locations())) {
    throw validation_error("O runtime externo configurado não pode ser atualizado pelo Quorvalent.");
  }
  const CodexRuntimeStatus status = check_codex_runtime_status(manager, false);
  const CodexVersion requested = validate_codex_version(version);
  const CodexVersion installed = validate_codex_version(status.installed_version);
  if (!(requested > installed)) throw validation_error("Selecione uma versão mais recente do Codex.");
  const CodexRegistryClient client = build_registry_client(manager.registry());
  if (fetch_latest_codex_version(client) != version) {
    throw validation_error("A versão disponível mudou. Verifique a atualização novamente.");
  }
  return update_codex_runtime(manager.runtime_dir(), version, client);
}

CodexRuntimeStatus update_codex_runtime(const fs::path& runtime_dir, const std::string& version,
                                        const CodexRegistryClient& client) {
  const std::string platform_version = version + std::string(kCodexPlatformSuffix);
  const std::string metadata_body =
      fetch_registry_bytes(client, "/@openai/codex/" + platform_version, kCodexMetadataLimit);
  const std::optional<NpmPackageMetadata> metadata = parse_npm_package_metadata(metadata_body);
  if (!metadata) throw validation_error("Metadados nativos inválidos.");
  const std::string package_path = "/@openai/codex/-/codex-" + platform_version + ".tgz";
  const std::string expected_tarball = client.base_url + package_path;
  if (metadata->name != kCodexPackageName || metadata->version != platform_version ||
      metadata->tarball != expected_tarball) {
    throw validation_error("O pacote não corresponde ao Codex oficial para Linux x64.");
  }
  std::string package = fetch_registry_bytes(client, package_path, kCodexPackageLimit);
  verify_codex_package_integrity(package, metadata->integrity);

  const fs::path updates = native_updates_dir(runtime_dir);
  StagingFolder staging;
  std::error_code error;
  fs::create_directories(updates, error);
  if (error) throw app_error_from_io(error);
  const fs::path stage_path = updates / ("stage-" + text::new_uuid_v4());
  if (!fs::create_directory(stage_path, error) || error) {
    throw app_error_from_io(error ? error : std::make_error_code(std::errc::file_exists));
  }
  staging.path = stage_path;

  try {
    unpack_codex_package(package, stage_path, version);
  } catch (const AppError&) {
    throw;
  } catch (...) {
    throw validation_error("Falha ao expandir o runtime.");
  }
  std::string().swap(package);

  const fs::path executable = stage_path / kCodexUpdatedExecutable;
  const fs::path probe_home = stage_path / "probe-home";
  generate_and_check_codex_schema(executable, probe_home);
  run_codex_live_probe(executable, probe_home, version);
  // A schema left by a generation that the probe did not clean up is no
  // part of the installation.
  fs::remove_all(probe_home, error);

  const fs::path target = updates / version;
  const bool exists = fs::exists(fs::symlink_status(target, error));
  if (!(exists && check_codex_installation_layout(target, version))) {
    if (exists) {
      fs::rename(target, updates / ("damaged-" + text::new_uuid_v4()), error);
      if (error) throw app_error_from_io(error);
    }
    fs::rename(stage_path, target, error);
    if (error) throw app_error_from_io(error);
    staging.path.clear();
  }
  write_active_codex_update(runtime_dir, version);

  CodexRuntimeStatus status;
  status.bundled_version = std::string(kShippedCodexVersion);
  status.installed_version = version;
  status.latest_version = version;
  status.update_available = false;
  status.managed = true;
  return status;
}

}  // namespace qv
