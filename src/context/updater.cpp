#include "context/updater.h"

#include <sodium.h>

#include <array>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <tuple>

#include "context/updater_release.h"
#include "errors/app_error.h"
#include "text/base64.h"

namespace qv::context {
namespace {

constexpr std::size_t kKeyIdBytes = 8;
constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

[[noreturn]] void reject(std::string_view message) { throw new_app_error(AppErrorKind::Validation, message); }

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string decode_setting(std::string_view base64_text, std::string_view what) {
  const auto text = text::base64_decode(base64_text);
  if (!text) reject(std::string(what) + " não está em base64 válido.");
  return *text;
}

struct PublicKey {
  std::array<unsigned char, kKeyIdBytes> key_id;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key;
};

PublicKey parse_public_key(std::string_view setting) {
  const std::string text = decode_setting(setting, "A chave pública de atualização");
  const auto lines = lines_of(text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix)) reject("A chave pública de atualização é inválida.");
  const auto raw = text::base64_decode(lines[1]);
  if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || raw->compare(0, 2, "Ed") != 0) {
    reject("A chave pública de atualização é inválida.");
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, kKeyIdBytes);
  std::memcpy(key.key.data(), raw->data() + 2 + kKeyIdBytes, key.key.size());
  return key;
}

std::optional<InstallMode> install_mode_named(std::string_view name) {
  if (name == "basicUi") return InstallMode::BasicUi;
  if (name == "quiet") return InstallMode::Quiet;
  if (name == "passive") return InstallMode::Passive;
  return std::nullopt;
}

bool flag(const Json& entry, const char* key) {
  if (!entry.contains(key)) return false;
  if (!entry[key].is_boolean()) reject(std::string("A configuração do atualizador tem um valor inválido em ") + key + ".");
  return entry[key].get<bool>();
}

}  // namespace

std::string_view updater_endpoint() { return QV_UPDATER_ENDPOINT; }
std::string_view updater_public_key() { return QV_UPDATER_PUBKEY; }

Json updater_plugin_settings() { return updater_plugin_settings(updater_endpoint(), updater_public_key()); }

Json updater_plugin_settings(std::string_view endpoint, std::string_view pubkey) {
  Json entry = Json::object();
  entry["endpoints"] = endpoint.empty() ? Json::array() : Json::array({std::string(endpoint)});
  entry["pubkey"] = std::string(pubkey);
  Json windows = Json::object();
  windows["installMode"] = "passive";
  entry["windows"] = std::move(windows);
  return entry;
}

UpdaterSettings parse_updater_settings(const Json& entry) {
  if (!entry.is_object()) reject("A configuração do atualizador é inválida.");
  UpdaterSettings settings;
  settings.dangerous_insecure_transport_protocol = flag(entry, "dangerousInsecureTransportProtocol");
  settings.dangerous_accept_invalid_certs = flag(entry, "dangerousAcceptInvalidCerts");
  settings.dangerous_accept_invalid_hostnames = flag(entry, "dangerousAcceptInvalidHostnames");

  if (!entry.contains("pubkey") || !entry["pubkey"].is_string()) reject("A configuração do atualizador não tem chave pública.");
  settings.pubkey = entry["pubkey"].get<std::string>();
  parse_public_key(settings.pubkey);

  if (entry.contains("endpoints")) {
    if (!entry["endpoints"].is_array()) reject("Os endereços do atualizador devem ser uma lista.");
    for (const Json& endpoint : entry["endpoints"]) {
      const auto url = endpoint.is_string() ? try_parse_url(endpoint.get<std::string>()) : std::nullopt;
      if (!url) reject("A configuração do atualizador tem um endereço inválido.");
      if (url->scheme != "https" && !settings.dangerous_insecure_transport_protocol) {
        reject("O endereço do atualizador deve usar HTTPS.");
      }
      settings.endpoints.push_back(*url);
    }
  }
  if (entry.contains("windows")) {
    const Json& windows = entry["windows"];
    if (!windows.is_object()) reject("A configuração do atualizador para Windows é inválida.");
    if (windows.contains("installMode")) {
      const auto mode = windows["installMode"].is_string()
                            ? install_mode_named(windows["installMode"].get<std::string>())
                            : std::nullopt;
      if (!mode) reject("O modo de instalação do atualizador é inválido.");
      settings.install_mode = *mode;
    }
  }
  return settings;
}

struct UpdatePackageHash::State {
  crypto_generichash_state hash;
};

UpdatePackageHash::UpdatePackageHash() : state_(std::make_unique<State>()) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  crypto_generichash_init(&state_->hash, nullptr, 0, std::tuple_size_v<UpdatePackageDigest>);
}

UpdatePackageHash::~UpdatePackageHash() = default;

void UpdatePackageHash::update(std::string_view bytes) {
  crypto_generichash_update(&state_->hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

UpdatePackageDigest UpdatePackageHash::finish() {
  UpdatePackageDigest digest{};
  crypto_generichash_final(&state_->hash, digest.data(), digest.size());
  return digest;
}

void verify_update_signature(std::string_view pubkey, const UpdatePackageDigest& digest, std::string_view signature) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  const PublicKey key = parse_public_key(pubkey);

  if (signature.empty()) reject("O pacote de atualização não está assinado.");
  const std::string text = decode_setting(signature, "A assinatura do pacote de atualização");
  const auto lines = lines_of(text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    reject("A assinatura do pacote de atualização é inválida.");
  }
  const auto raw = text::base64_decode(lines[1]);
  const auto global = text::base64_decode(lines[3]);
  if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES) {
    reject("A assinatura do pacote de atualização é inválida.");
  }
  // Only the pre-hashed kind: the package is signed through its BLAKE2b hash.
  if (raw->compare(0, 2, "ED") != 0) reject("A assinatura do pacote de atualização usa um algoritmo não suportado.");
  if (std::memcmp(raw->data() + 2, key.key_id.data(), kKeyIdBytes) != 0) {
    reject("O pacote de atualização foi assinado com outra chave.");
  }
  const auto* sig = reinterpret_cast<const unsigned char*>(raw->data() + 2 + kKeyIdBytes);

  if (crypto_sign_verify_detached(sig, digest.data(), digest.size(), key.key.data()) != 0) {
    reject("A assinatura do pacote de atualização não confere.");
  }

  const std::string_view trusted = lines[2].substr(kTrustedPrefix.size());
  std::string signed_comment(reinterpret_cast<const char*>(sig), crypto_sign_BYTES);
  signed_comment.append(trusted);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0) {
    reject("A assinatura do pacote de atualização não confere.");
  }
}

void verify_update_signature(std::string_view pubkey, std::string_view package, std::string_view signature) {
  UpdatePackageHash hash;
  hash.update(package);
  verify_update_signature(pubkey, hash.finish(), signature);
}

}  // namespace qv::context
