#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "apiclient/http/prepare.h"
#include "apiclient/http/send_errors.h"
#include "json/json.h"
#include "json/parse.h"
#include "text/ascii.h"
#include "text/base64.h"
#include "text/unicode.h"
#include "runtime/deadline.h"

namespace qv {
namespace {

constexpr std::size_t kTokenResponseLimit = 65'536;
constexpr std::string_view kTooLarge = "A resposta OAuth2 excede o limite de 64 KiB.";

bool is_loopback_host(std::string_view host) {
  if (text::equals_ignoring_ascii_case(host, "localhost") || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  // The parser writes IPv4 addresses in dotted decimal; a domain that merely
  // begins with "127." has a letter somewhere.
  return host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// Ends the token transfer from its callbacks once the answer is refused.
struct TokenRefused {
  AppError error;
};

}  // namespace

std::string fetch_oauth2_token(CredentialStore& credentials, const AuthConfig::OAuth2ClientCredentials& config,
                               std::string_view owner_id, const ApiVariableSet& variables,
                               std::vector<std::string>& unresolved, const ApiNetworkAccess& network,
                               std::uint64_t timeout_ms) {
  const auto render = [&](std::string_view text) { return render_api_template(variables, text, unresolved); };
  url::UrlResult token_url = url::parse_url(render(config.token_url));
  if (!token_url) throw validation_error("A URL do token OAuth2 não é válida.");
  const bool https = token_url->scheme() == "https";
  if (!https && !(token_url->scheme() == "http" && is_loopback_host(token_url->hostname()))) {
    throw validation_error("OAuth2 exige HTTPS; HTTP é aceito somente para um endpoint loopback local.");
  }
  const std::string client_id = render(config.client_id);
  const std::string client_secret =
      render(resolve_api_auth_secret(credentials, owner_id, "oauth_client_secret", config.client_secret, false));
  if (text::trim_white_space(client_id).empty() || client_secret.empty()) {
    throw validation_error("Client ID e Client Secret são obrigatórios para OAuth2 Client Credentials.");
  }
  std::vector<NameValuePair> form{{"grant_type", "client_credentials"}};
  if (std::string scope = render(config.scope); !text::trim_white_space(scope).empty()) {
    form.emplace_back("scope", std::move(scope));
  }
  if (std::string audience = render(config.audience); !text::trim_white_space(audience).empty()) {
    form.emplace_back("audience", std::move(audience));
  }
  const std::string body = encode_form_pairs(form);

  http::Request request;
  request.method = "POST";
  request.url = token_url->href();
  request.headers = {{"Authorization", "Basic " + text::base64_encode(client_id + ":" + client_secret)},
                     {"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = http::memory_body(body);
  std::string answer;
  request.on_head = [](const http::ResponseHead& head) {
    if (head.status >= 300 && head.status <= 399) {
      throw TokenRefused{validation_error(
          "O endpoint OAuth2 tentou redirecionar; redirecionamentos de token são recusados.")};
    }
    if (head.status < 200 || head.status > 299) {
      throw TokenRefused{validation_error(fmt::format("O endpoint OAuth2 recusou a credencial (HTTP {}).", head.status))};
    }
    if (const std::string* length = head.find("content-length")) {
      std::uint64_t declared = 0;
      const auto [end, failed] = std::from_chars(length->data(), length->data() + length->size(), declared);
      if (failed == std::errc() && end == length->data() + length->size() && declared > kTokenResponseLimit) {
        throw TokenRefused{validation_error(kTooLarge)};
      }
    }
  };
  request.on_body = [&answer](std::string_view piece) {
    if (answer.size() + piece.size() > kTokenResponseLimit) throw TokenRefused{validation_error(kTooLarge)};
    answer.append(piece);
  };
  const auto timeout = std::chrono::milliseconds(timeout_ms);
  http::Limits limits;
  limits.connect_timeout = timeout;
  limits.stall_timeout = timeout;
  limits.deadline = deadline_after(timeout);
  limits.cancel = network.cancel;

  http::Outcome outcome;
  try {
    outcome = network.token_client.perform(request, limits);
  } catch (TokenRefused& refused) {
    throw std::move(refused.error);
  }
  if (outcome.failure) {
    throw map_api_send_error(*outcome.failure, token_url->hostname(), SecretMasker(variables.secret_values));
  }

  Json document;
  try {
    document = json::parse(answer);
  } catch (const std::exception&) {
    throw validation_error("O endpoint OAuth2 retornou JSON inválido.");
  }
  if (document.is_object()) {
    if (const auto type = document.find("token_type"); type != document.end() && type->is_string()) {
      const std::string& text = type->get_ref<const std::string&>();
      if (!text::equals_ignoring_ascii_case(text, "bearer")) {
        throw validation_error(fmt::format("O tipo de token OAuth2 \"{}\" não é suportado.", text));
      }
    }
    if (const auto token = document.find("access_token");
        token != document.end() && token->is_string() && !token->get_ref<const std::string&>().empty()) {
      return token->get<std::string>();
    }
  }
  throw validation_error("A resposta OAuth2 não contém access_token.");
}

}  // namespace qv
