// The runtime panel's operations: which Codex version is in use and which is
// the newest, the install of a newer one from the npm registry, and the way
// back to the copy shipped with the application.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "json/json_fwd.h"

namespace qv {

class CodexManager;
struct CodexRegistryClient;

struct CodexRuntimeStatus {
  std::string bundled_version;
  std::string installed_version;
  std::optional<std::string> latest_version;
  bool update_available = false;
  bool managed = true;
};

// {"bundledVersion", "installedVersion", "latestVersion", "updateAvailable",
// "managed"}, in this order.
Json codex_runtime_status_json(const CodexRuntimeStatus& status);

// With `query_registry` and no external program, asks the registry for the
// latest version. Throws the registry's refusal.
CodexRuntimeStatus check_codex_runtime_status(CodexManager& manager, bool query_registry);

// "active.json" back to null, unless an install runs or an external program
// is configured. Throws the refusal.
CodexRuntimeStatus restore_codex_runtime(CodexManager& manager);

// The whole install command: checks, download, integrity, unpacking,
// compatibility, activation. Throws the refusal.
CodexRuntimeStatus install_codex_runtime_update(CodexManager& manager, const std::string& version);

// The pipeline once the requested version is known to be the newest.
CodexRuntimeStatus update_codex_runtime(const std::filesystem::path& runtime_dir, const std::string& version,
                                        const CodexRegistryClient& client);

}  // namespace qv
