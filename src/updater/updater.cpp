#include "updater/updater.h"

#include <fmt/format.h>

#include <unistd.h>

#include <charconv>
#include <system_error>

#include "context/semver.h"
#include "context/updater.h"
#include "curl_transport/transport.h"
#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/parse.h"
#include "runtime/fd_io.h"
#include "runtime/working_file.h"
#include "storage/json_store.h"
#include "text/uuid.h"
#include "url/url.h"

namespace qv::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotConfigured =
    "Este build não tem servidor de atualizações configurado (endereço do feed e chave pública vazios).";

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> header(const http::ResponseHead& head, std::string_view name) {
  for (const http::Header& entry : head.headers) {
    if (entry.name == name) return entry.value;
  }
  return std::nullopt;
}

// What a fetch brings, as the messages name it.
struct Subject {
  std::string_view noun;  // "o feed de atualizações"
  std::string_view of;    // "do feed de atualizações"
};
constexpr Subject kFeed{"o feed de atualizações", "do feed de atualizações"};
constexpr Subject kPackage{"o pacote de atualização", "do pacote de atualização"};

// The address parsed, refused unless it is HTTPS.
url::Url https_only(std::string_view address, const Subject& what) {
  const auto parsed = url::parse_url(address);
  if (!parsed) throw UpdateError(fmt::format("O endereço {} é inválido: {}", what.of, address));
  if (parsed.value().scheme() != "https") {
    throw UpdateError(fmt::format("O endereço {} deve usar HTTPS: {}", what.of, address));
  }
  return parsed.value();
}

// GET of an HTTPS address, following redirects to HTTPS addresses only. The
// body goes to `on_body` (the events see only the final answer's bytes).
void fetch(const Settings& settings, std::string_view address, const Subject& what, const CancellationToken& cancel,
           const std::function<void(const http::ResponseHead&)>& on_head,
           const std::function<void(std::string_view)>& on_body) {
  http::Client client({.extra_ca_file = settings.extra_ca_file,
                       .user_agent = "Quorvalent/" + settings.current_version});
  url::Url current = https_only(address, what);
  for (int hop = 0;; ++hop) {
    http::Request request;
    request.url = current.href();
    long status = 0;
    request.on_head = [&](const http::ResponseHead& head) {
      status = head.status;
      if (status == 200 && on_head) on_head(head);
    };
    request.on_body = [&](std::string_view bytes) {
      if (status == 200) on_body(bytes);
    };
    http::Limits limits;
    limits.stall_timeout = kStallWait.get();
    limits.cancel = cancel;
    const http::Outcome outcome = client.perform(request, limits);
    if (outcome.failure) {
      if (outcome.failure->category == http::FailureCategory::Canceled) {
        throw UpdateError("A atualização foi cancelada.");
      }
      if (outcome.failure->connect == http::ConnectFailure::Certificate) {
        throw UpdateError(fmt::format("O certificado do servidor {} não foi aceito: {}", what.of,
                                      outcome.failure->detail));
      }
      throw UpdateError(fmt::format("Não foi possível baixar {}: {}", what.noun, outcome.failure->detail));
    }
    if (is_redirect(outcome.head.status)) {
      const auto location = header(outcome.head, "location");
      if (!location) throw UpdateError(fmt::format("O servidor {} redirecionou sem um endereço.", what.of));
      if (hop + 1 > kMaxRedirects) throw UpdateError(fmt::format("Redirecionamentos demais ao baixar {}.", what.noun));
      const auto next = url::parse_url(*location, current);
      if (!next) throw UpdateError(fmt::format("O servidor {} redirecionou para um endereço inválido.", what.of));
      if (next.value().scheme() != "https") {
        throw UpdateError(fmt::format("O servidor {} redirecionou para um endereço sem HTTPS: {}", what.of,
                                      next.value().href()));
      }
      current = next.value();
      continue;
    }
    if (outcome.head.status != 200) {
      throw UpdateError(fmt::format("O servidor {} respondeu com o status {}.", what.of, outcome.head.status));
    }
    return;
  }
}

std::optional<std::string> optional_text(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string version_text(std::string text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.erase(0, 1);
  return text;
}

}  // namespace

Release read_feed(std::string_view document) {
  Json feed;
  try {
    feed = json::parse(document);
  } catch (const std::exception&) {
    throw UpdateError("O feed de atualizações não é um JSON válido.");
  }
  if (!feed.is_object()) throw UpdateError("O feed de atualizações não é um objeto JSON.");
  Release release;
  release.version = version_text(optional_text(feed, "version").value_or(""));
  try {
    context::parse_semver(release.version);
  } catch (const context::SemVerError&) {
    throw UpdateError(fmt::format("O feed de atualizações tem uma versão inválida: \"{}\".", release.version));
  }
  release.date = optional_text(feed, "pub_date");
  release.notes = optional_text(feed, "notes");
  const auto platforms = feed.find("platforms");
  const auto entry = platforms != feed.end() && platforms->is_object() ? platforms->find(kPlatformKey) : feed.end();
  if (platforms == feed.end() || !platforms->is_object() || entry == platforms->end() || !entry->is_object()) {
    throw UpdateError(fmt::format("A versão {} não tem pacote para esta plataforma ({}).", release.version,
                                  kPlatformKey));
  }
  const auto address = optional_text(*entry, "url");
  const auto signature = optional_text(*entry, "signature");
  if (!address || address->empty()) {
    throw UpdateError(fmt::format("O pacote de {} no feed não tem endereço.", kPlatformKey));
  }
  if (!signature || signature->empty()) throw UpdateError("O pacote de atualização não está assinado.");
  release.url = *address;
  release.signature = *signature;
  release.raw = std::move(feed);
  return release;
}

std::optional<Release> check(const Settings& settings, const CancellationToken& cancel) {
  if (settings.feed_url.empty() || settings.public_key.empty()) throw UpdateError(std::string(kNotConfigured));
  std::string document;
  fetch(settings, settings.feed_url, kFeed, cancel, nullptr, [&](std::string_view bytes) {
    // A feed is a small document; a huge answer is not one.
    if (document.size() + bytes.size() > 1024 * 1024) throw UpdateError("O feed de atualizações é grande demais.");
    document.append(bytes);
  });
  Release release = read_feed(document);
  const context::SemVer running = context::parse_semver(settings.current_version);
  if (context::compare_semver(context::parse_semver(release.version), running) <= 0) return std::nullopt;
  return release;
}

std::string package_file_name(std::string_view address) {
  constexpr std::string_view kFallback = "quorvalent-update";
  std::string_view path = address.substr(0, address.find_first_of("?#"));
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || last.size() > 200) return std::string(kFallback);
  for (const char c : last) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == '_' || c == '+';
    if (!plain) return std::string(kFallback);
  }
  if (last.front() == '.') return std::string(kFallback);
  return std::string(last);
}

fs::path download(const Settings& settings, const Release& release, const DownloadEvents& events,
                  const CancellationToken& cancel) {
  if (settings.feed_url.empty() || settings.public_key.empty()) throw UpdateError(std::string(kNotConfigured));
  const auto storing_failed = [](int error_number) {
    return UpdateError(fmt::format("Não foi possível guardar o pacote de atualização: {}",
                                   app_error_from_io(io_error_from_errno(error_number)).message));
  };
  const fs::path folder = settings.cache_dir / "updates";
  const fs::path target = folder / package_file_name(release.url);
  std::error_code ec;
  fs::create_directories(folder, ec);
  // A name of its own beside the target, never a file or link found there;
  // it takes the package's name only once its signature verified.
  WorkingFile file;
  const fs::path working = folder / fmt::format(".{}.part-{}", target.filename().string(), text::new_uuid_v4());
  if (const int error = file.create(working.string()); error != 0) throw storing_failed(error);
  file.set_final_mode(0600);

  const auto too_large = [] { return UpdateError("O pacote de atualização é grande demais."); };
  context::UpdatePackageHash hash;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> declared;
  fetch(
      settings, release.url, kPackage, cancel,
      [&](const http::ResponseHead& head) {
        if (const auto length = header(head, "content-length")) {
          std::uint64_t value = 0;
          const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
          if (error == std::errc() && end == length->data() + length->size()) declared = value;
        }
        if (declared && *declared > kMaxPackageBytes) throw too_large();
        if (events.started) events.started(declared);
      },
      [&](std::string_view bytes) {
        if (bytes.size() > kMaxPackageBytes - received) throw too_large();
        if (const int error = write_all_fd(file.fd(), bytes); error != 0) {
          throw storing_failed(error);
        }
        hash.update(bytes);
        received += bytes.size();
        if (events.progress) events.progress(bytes.size());
      });
  if (declared && received != *declared) {
    throw UpdateError(fmt::format("O pacote de atualização chegou incompleto ({} de {} bytes).", received, *declared));
  }
  try {
    context::verify_update_signature(settings.public_key, hash.finish(), release.signature);
  } catch (const AppError& refusal) {
    throw UpdateError(refusal.message);
  }
  if (events.finished) events.finished();
  if (const int error = file.place(target.string(), WorkingFile::Flush::ToDisk); error != 0) throw storing_failed(error);
  (void)sync_parent_folder(target);
  return target;
}

}  // namespace qv::updater
