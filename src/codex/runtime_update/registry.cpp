#include "codex/runtime_update/registry.h"

#include <charconv>

#include "codex/codex_manager.h"
#include "codex/connection.h"
#include "curl_transport/transport.h"
#include "errors/app_error.h"
#include "json/json.h"
#include "json/parse.h"
#include "logging/log.h"
#include "runtime/deadline.h"

namespace qv {
namespace {

constexpr std::string_view kUnreachable = "Não foi possível acessar o registro oficial. Tente novamente.";
constexpr std::string_view kRefused = "O registro oficial recusou a consulta ou download do Codex.";
constexpr std::string_view kTooLarge = "O pacote do Codex excede o tamanho permitido.";
constexpr std::string_view kInterrupted = "O download foi interrompido. A versão anterior foi preservada.";

std::optional<std::uint64_t> declared_length(const http::ResponseHead& head) {
  const std::string* value = head.find("content-length");
  if (value == nullptr) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

const std::string* text_member(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

}  // namespace

CodexRegistryClient build_registry_client(const CodexRegistryEndpoint& endpoint) {
  if (!endpoint.base_url.starts_with("https://")) {
    throw validation_error("Não foi possível preparar a consulta ao registro oficial.");
  }
  CodexRegistryClient client;
  client.base_url = endpoint.base_url;
  while (!client.base_url.empty() && client.base_url.back() == '/') client.base_url.pop_back();
  client.http = std::make_shared<http::Client>(http::ClientOptions{.extra_ca_file = endpoint.extra_ca_file});
  return client;
}

std::string fetch_registry_bytes(const CodexRegistryClient& client, std::string_view path, std::uint64_t limit) {
  http::Request request;
  request.url = client.base_url + std::string(path);
  std::string body;
  long status = 0;
  request.on_head = [&](const http::ResponseHead& head) {
    status = head.status;
    // A redirect is refused like any other answer outside 2xx.
    if (status < 200 || status > 299) throw validation_error(kRefused);
    if (const auto length = declared_length(head)) {
      if (*length > limit) throw validation_error(kTooLarge);
      // One buffer of the stated size, not the doubling growth of appends:
      // the package is held once.
      body.reserve(static_cast<std::size_t>(*length));
    }
  };
  request.on_body = [&](std::string_view bytes) {
    if (bytes.size() > limit - body.size()) throw validation_error(kTooLarge);
    body.append(bytes);
  };
  http::Limits limits;
  limits.connect_timeout = kCodexRegistryConnectWait.get();
  limits.stall_timeout = kCodexRegistryRequestWait.get();
  limits.deadline = deadline_after(kCodexRegistryRequestWait.get());
  http::Outcome outcome;
  try {
    outcome = client.http->perform(request, limits);
  } catch (const AppError&) {
    // Only the status and sizes of an answer reach the log.
    log::info(kCodexLogTarget, "registro do Codex recusado", {{"status", status}, {"bytes", body.size()}});
    throw;
  }
  if (outcome.failure) {
    log::info(kCodexLogTarget, "registro do Codex sem resposta completa", {{"status", status}, {"bytes", body.size()}});
    if (!outcome.head_received) throw validation_error(kUnreachable);
    throw validation_error(kInterrupted);
  }
  log::info(kCodexLogTarget, "registro do Codex respondeu", {{"status", status}, {"bytes", body.size()}});
  return body;
}

std::optional<NpmPackageMetadata> parse_npm_package_metadata(std::string_view document) {
  json::Document parsed;
  try {
    parsed = json::parse_document(document);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // A member given twice at the top or inside "dist" makes the document
  // ambiguous; repeats deeper down are ignored with their members.
  for (const json::DuplicateKey& duplicate : parsed.duplicates) {
    if (duplicate.object.empty()) return std::nullopt;
    if (duplicate.object.size() == 1 && std::holds_alternative<std::string>(duplicate.object[0]) &&
        std::get<std::string>(duplicate.object[0]) == "dist") {
      return std::nullopt;
    }
  }
  const Json& root = parsed.value;
  if (!root.is_object()) return std::nullopt;
  const std::string* name = text_member(root, "name");
  const std::string* version = text_member(root, "version");
  const auto dist = root.find("dist");
  if (!name || !version || dist == root.end() || !dist->is_object()) return std::nullopt;
  const std::string* tarball = text_member(*dist, "tarball");
  const std::string* integrity = text_member(*dist, "integrity");
  if (!tarball || !integrity) return std::nullopt;
  return NpmPackageMetadata{*name, *version, *tarball, *integrity};
}

std::string fetch_latest_codex_version(const CodexRegistryClient& client) {
  const std::string body = fetch_registry_bytes(client, "/@openai/codex/latest", kCodexMetadataLimit);
  const std::optional<NpmPackageMetadata> metadata = parse_npm_package_metadata(body);
  if (!metadata) throw validation_error("O registro oficial retornou metadados inválidos.");
  if (metadata->name != kCodexPackageName) throw validation_error("Pacote Codex não oficial.");
  validate_codex_version(metadata->version);
  return metadata->version;
}

}  // namespace qv
