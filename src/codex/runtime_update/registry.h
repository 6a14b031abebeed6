// The npm registry's answers about the Codex package: plain HTTPS GETs with
// bounded bodies, never following a redirect.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/waits.h"

namespace qv {

namespace http {
class Client;
}

inline constexpr std::string_view kCodexRegistryBase = "https://registry.npmjs.org";
inline constexpr std::string_view kCodexPackageName = "@openai/codex";
inline constexpr std::uint64_t kCodexMetadataLimit = 1'048'576;
inline constexpr std::uint64_t kCodexPackageLimit = 209'715'200;

inline constexpr NamedWait kCodexRegistryConnectWait{"codex.registry_connect", std::chrono::seconds(15)};
// A whole request, its body included.
inline constexpr NamedWait kCodexRegistryRequestWait{"codex.registry_request", std::chrono::seconds(240)};

// Where the registry is: the public one, or a test server with its own
// certificate authority.
struct CodexRegistryEndpoint {
  std::string base_url = std::string(kCodexRegistryBase);
  std::filesystem::path extra_ca_file;
};

struct CodexRegistryClient {
  std::string base_url;
  std::shared_ptr<http::Client> http;
};

// Refuses an endpoint that is not HTTPS.
CodexRegistryClient build_registry_client(const CodexRegistryEndpoint& endpoint);

// The body of base + `path`, at most `limit` bytes. Throws the refusal.
std::string fetch_registry_bytes(const CodexRegistryClient& client, std::string_view path, std::uint64_t limit);

struct NpmPackageMetadata {
  std::string name;
  std::string version;
  std::string tarball;
  std::string integrity;
};

// Nothing for a document that is not a release's metadata (members missing,
// of the wrong type or given twice).
std::optional<NpmPackageMetadata> parse_npm_package_metadata(std::string_view document);

// The version of "/@openai/codex/latest", checked. Throws the refusal.
std::string fetch_latest_codex_version(const CodexRegistryClient& client);

}  // namespace qv
