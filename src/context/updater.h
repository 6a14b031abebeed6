// The updater's settings ("updater" in the plugin settings) and the check
// that a downloaded package is genuine: a minisign signature (Ed25519 over
// the BLAKE2b-512 hash of the package) against the configured public key.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "context/url.h"
#include "json/json.h"

namespace qv::context {

enum class InstallMode { BasicUi, Quiet, Passive };

struct UpdaterSettings {
  std::vector<Url> endpoints;
  std::string pubkey;
  InstallMode install_mode = InstallMode::Passive;
  bool dangerous_insecure_transport_protocol = false;
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;
};

// The release feed and the public key of this build.
std::string_view updater_endpoint();
std::string_view updater_public_key();

// {"endpoints": [feed], "pubkey": key, "windows": {"installMode": "passive"}}
// for this build's settings; "endpoints" is empty when the build names no feed.
Json updater_plugin_settings();
// The same entry for another feed and key.
Json updater_plugin_settings(std::string_view endpoint, std::string_view pubkey);

// Reads the plugin entry as the updater does. Throws AppError (validation)
// for a malformed entry or a feed that is not HTTPS while insecure transport
// is off.
UpdaterSettings parse_updater_settings(const Json& entry);

// Throws AppError (validation) unless `signature` (the base64 text of a
// minisign signature file) verifies `package` against `pubkey` (the base64
// text of a minisign public key file): the key ids must agree, the signature
// must be of the pre-hashed kind, and both the package signature and the
// signature over the trusted comment must verify.
void verify_update_signature(std::string_view pubkey, std::string_view package, std::string_view signature);

// The BLAKE2b-512 hash that a pre-hashed minisign signature covers, taken
// piece by piece, so that a package is verified as it streams to disk
// without being held whole.
using UpdatePackageDigest = std::array<unsigned char, 64>;
class UpdatePackageHash {
 public:
  UpdatePackageHash();
  ~UpdatePackageHash();
  UpdatePackageHash(const UpdatePackageHash&) = delete;
  UpdatePackageHash& operator=(const UpdatePackageHash&) = delete;

  void update(std::string_view bytes);
  // The hash of every byte given; the hash takes nothing after it.
  UpdatePackageDigest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// verify_update_signature for a package known by its hash.
void verify_update_signature(std::string_view pubkey, const UpdatePackageDigest& digest, std::string_view signature);

}  // namespace qv::context
