#include "apiclient/http/prepare.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "apiclient/http/send_errors.h"
#include "apiclient/secrets.h"
#include "errors/error_mapping.h"
#include "json/json.h"
#include "json/forms.h"
#include "json/parse.h"
#include "json/write.h"
#include "runtime/fd_io.h"
#include "runtime/unique_fd.h"
#include "text/ascii.h"
#include "text/shell_quote.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace qv {
namespace {

constexpr std::uint64_t kDefaultTimeoutMs = 30'000;
constexpr std::uint64_t kSmallestTimeoutMs = 100;
constexpr std::size_t kFileReadChunk = 1 << 20;

std::string parse_method(const std::string& stored) {
  const std::string_view method = text::trim_white_space(stored);
  if (method.empty() ||
      !std::all_of(method.begin(), method.end(), [](char c) { return text::is_http_token_char(c); })) {
    throw validation_error(fmt::format("Método HTTP inválido: \"{}\".", stored));
  }
  return std::string(method);
}

// The whole file, read so that a cancel ends the wait at once, also on a
// pipe that never delivers; nothing when the file cannot be read.
std::optional<std::string> read_whole_file(const std::string& path, const CancellationToken& cancel) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  std::string out;
  std::string chunk(kFileReadChunk, '\0');
  while (true) {
    if (cancel.is_cancelled()) throw api_canceled_error();
    const ssize_t got = read_retrying(fd.get(), chunk.data(), chunk.size());
    if (got > 0) {
      out.append(chunk.data(), static_cast<std::size_t>(got));
    } else if (got == 0) {
      return out;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_ready_or_stopped(fd.get(), POLLIN, cancel.fd())) throw api_canceled_error();
    } else {
      return std::nullopt;
    }
  }
}

std::string file_name_of(const std::string& path) {
  const std::filesystem::path name = std::filesystem::path(path).filename();
  if (name.empty() || name == "." || name == "..") return "arquivo";
  return text::utf8_lossy(name.native());
}

struct BuiltBody {
  std::variant<std::monostate, std::string, std::vector<MultipartPart>> body;
  std::optional<std::string> content_type;
};

std::string graphql_body(const std::string& query, const std::string& variables_text) {
  Json variables;
  try {
    variables = json::parse(variables_text);
  } catch (const std::exception& failure) {
    throw validation_error(std::string("As variáveis GraphQL precisam ser um objeto JSON válido: ") + failure.what());
  }
  if (!variables.is_object()) throw validation_error("As variáveis GraphQL precisam ser um objeto JSON.");
  json::Tree body = json::Tree::object();
  body["query"] = query;
  body["variables"] = json::to_tree(variables);
  try {
    // Members in ascending key order, the variables' own too.
    return json::write_compact(json::from_tree(body));
  } catch (const std::exception& failure) {
    throw internal_error(failure);
  }
}

BuiltBody build_body(const RequestBody& body, const ApiVariableSet& variables, std::vector<std::string>& unresolved,
                     const CancellationToken& cancel) {
  const auto render = [&](std::string_view text) { return render_api_template(variables, text, unresolved); };
  const auto counts = [](bool enabled, const std::string& key) {
    return enabled && !text::trim_white_space(key).empty();
  };
  return std::visit(
      [&](const auto& mode) -> BuiltBody {
        using T = std::decay_t<decltype(mode)>;
        if constexpr (std::is_same_v<T, RequestBody::None>) {
          return {};
        } else if constexpr (std::is_same_v<T, RequestBody::Json>) {
          return {render(mode.text), "application/json"};
        } else if constexpr (std::is_same_v<T, RequestBody::Text>) {
          return {render(mode.text), "text/plain"};
        } else if constexpr (std::is_same_v<T, RequestBody::Xml>) {
          return {render(mode.text), "application/xml"};
        } else if constexpr (std::is_same_v<T, RequestBody::Graphql>) {
          const std::string query = render(mode.query);
          return {graphql_body(query, render(mode.variables)), "application/json"};
        } else if constexpr (std::is_same_v<T, RequestBody::FormUrlEncoded>) {
          std::vector<NameValuePair> pairs;
          for (const KeyValueItem& field : mode.fields) {
            if (!counts(field.enabled, field.key)) continue;
            std::string key = render(field.key);
            pairs.emplace_back(std::move(key), render(field.value));
          }
          return {encode_form_pairs(pairs), "application/x-www-form-urlencoded"};
        } else if constexpr (std::is_same_v<T, RequestBody::MultipartForm>) {
          std::vector<MultipartPart> parts;
          for (const MultipartField& field : mode.fields) {
            if (!counts(field.enabled, field.key)) continue;
            std::string key = render(field.key);
            if (!field.is_file) {
              parts.push_back(MultipartPart{std::move(key), render(field.value), std::nullopt});
              continue;
            }
            if (!field.file_path) continue;
            const std::string path = render(*field.file_path);
            std::optional<std::string> bytes = read_whole_file(path, cancel);
            if (!bytes) {
              throw validation_error(
                  fmt::format("Não foi possível ler o arquivo \"{}\" do campo \"{}\".", path, key));
            }
            parts.push_back(MultipartPart{std::move(key), std::move(*bytes), file_name_of(path)});
          }
          return {std::move(parts), std::nullopt};
        } else {
          if (!mode.file_path) return {};
          const std::string path = render(*mode.file_path);
          std::optional<std::string> bytes = read_whole_file(path, cancel);
          if (!bytes) throw validation_error(fmt::format("Não foi possível ler o arquivo \"{}\".", path));
          return {std::move(*bytes), "application/octet-stream"};
        }
      },
      body.value);
}

std::string curl_command_line(const std::string& method, const std::string& url,
                              const std::vector<NameValuePair>& headers, const std::string* body) {
  std::string out = "curl -X " + method + " " + text::shell_quote(url);
  for (const auto& [name, value] : headers) out += " -H " + text::shell_quote(name + ": " + value);
  if (body != nullptr && !body->empty()) out += " --data-raw " + text::shell_quote(*body);
  return out;
}

}  // namespace

ApiRequest build_api_request_from_input(ApiRequestInput input, const std::optional<std::string>& request_id) {
  ApiRequest request;
  static_cast<ApiRequestInput&>(request) = std::move(input);
  request.method = text::to_upper(text::trim_white_space(request.method));
  request.id = request_id.value_or("draft");
  request.created_at = request.updated_at = api_timestamp();
  return request;
}

std::uint64_t api_request_timeout_ms(const ApiRequestSettings& settings) {
  if (!settings.timeout_ms) return kDefaultTimeoutMs;
  return std::max(*settings.timeout_ms, kSmallestTimeoutMs);
}

namespace {

PreparedApiRequest prepare_with(CredentialStore& credentials, const ApiRequestContext& context,
                                const ApiRequest& request, const std::optional<ApiNetworkAccess>& network,
                                const ApiVariableSet& sending) {
  const ApiEnvironment* environment = context.environment ? &*context.environment : nullptr;
  std::vector<std::string> unresolved;
  std::string method = parse_method(request.method);

  std::optional<std::string> token;
  if (network) {
    const EffectiveAuth effective = resolve_effective_auth(context.collection, context.folders, request, request.id);
    if (const auto* oauth = std::get_if<AuthConfig::OAuth2ClientCredentials>(&effective.auth.value)) {
      token = fetch_oauth2_token(credentials, *oauth, effective.owner_id, sending, unresolved, *network,
                                 api_request_timeout_ms(request.settings));
    }
  }

  ApiAuthApplied sent = apply_api_auth(credentials, sending, context, request, unresolved, false, token);
  const CancellationToken never;
  BuiltBody body = build_body(request.body, sending, unresolved, network ? network->cancel : never);
  if (body.content_type && !std::any_of(sent.headers.begin(), sent.headers.end(), [](const NameValuePair& header) {
        return text::equals_ignoring_ascii_case(header.first, "content-type");
      })) {
    sent.headers.emplace_back("Content-Type", *body.content_type);
  }
  std::sort(unresolved.begin(), unresolved.end());
  unresolved.erase(std::unique(unresolved.begin(), unresolved.end()), unresolved.end());

  const ApiVariableSet display = build_api_display_variables(context.collection, environment, request);
  std::vector<std::string> discarded;
  ApiAuthApplied shown =
      apply_api_auth(credentials, display, context, request, discarded, true, std::string(kApiSecretMask));

  PreparedApiRequest out{std::move(method), std::move(sent.url), std::move(sent.headers),
                         std::move(sent.basic_credentials)};
  out.body = std::move(body.body);
  out.unresolved_variables = std::move(unresolved);
  // A value typed under a secret-like name in the URL is no variable the
  // display could mask: the name decides it, as in the history.
  out.resolved_url_masked = mask_url_secrets(shown.url.href(), kApiSecretMask);
  out.resolved_headers_masked = std::move(shown.headers);
  for (const auto& [name, value] : out.headers) {
    const auto counterpart =
        std::find_if(out.resolved_headers_masked.begin(), out.resolved_headers_masked.end(),
                     [&](const NameValuePair& masked) { return text::equals_ignoring_ascii_case(masked.first, name); });
    if (counterpart != out.resolved_headers_masked.end() && (counterpart->first != name || counterpart->second != value)) {
      out.secret_header_names.push_back(text::ascii_lower(name));
    }
  }
  out.mask_secrets = sending.secret_values;
  out.mask_secrets.insert(out.mask_secrets.end(), sent.credential_secrets.begin(), sent.credential_secrets.end());
  if (token) {
    if (!token->empty()) out.mask_secrets.push_back(*token);
    out.token_secrets.push_back(std::move(*token));
  }
  std::optional<std::string> curl_body;
  if (const auto* bytes = std::get_if<std::string>(&out.body)) {
    curl_body = SecretMasker(out.mask_secrets).mask(text::utf8_lossy(*bytes));
  }
  out.curl_command = curl_command_line(out.method, out.resolved_url_masked, out.resolved_headers_masked,
                                       curl_body ? &*curl_body : nullptr);
  return out;
}

}  // namespace

PreparedApiRequest prepare_api_request(CredentialStore& credentials, const ApiRequestContext& context,
                                       const ApiRequest& request, const std::optional<ApiNetworkAccess>& network) {
  const ApiEnvironment* environment = context.environment ? &*context.environment : nullptr;
  const ApiVariableSet sending = build_api_variables(credentials, context.collection, environment, request);
  try {
    return prepare_with(credentials, context, request, network, sending);
  } catch (AppError& error) {
    // A rendered URL or file path may hold a secret value.
    error.message = SecretMasker(sending.secret_values).mask(error.message);
    throw;
  }
}

}  // namespace qv
