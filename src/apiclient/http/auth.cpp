#include "apiclient/http/prepare.h"

#include <algorithm>

#include <fmt/format.h>

#include "apiclient/data.h"
#include "apiclient/secrets.h"
#include "credentials/secrets.h"
#include "text/ascii.h"
#include "text/base64.h"
#include "text/unicode.h"

namespace qv {
namespace {

bool has_header_named(const std::vector<NameValuePair>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const NameValuePair& header) { return text::equals_ignoring_ascii_case(header.first, name); });
}

}  // namespace

EffectiveAuth resolve_effective_auth(const ApiCollection& collection, const std::vector<ApiFolder>& folders,
                                     const ApiRequestInput& request, const std::string& request_id) {
  const auto inherits = [](const AuthConfig& auth) { return std::holds_alternative<AuthConfig::Inherit>(auth.value); };
  if (!inherits(request.auth)) return EffectiveAuth{request_id, request.auth};
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
    if (!inherits(folder->auth)) return EffectiveAuth{folder->id, folder->auth};
  }
  if (!inherits(collection.auth)) return EffectiveAuth{collection.id, collection.auth};
  return EffectiveAuth{collection.id, AuthConfig{AuthConfig::None{}}};
}

std::string resolve_api_auth_secret(CredentialStore& credentials, std::string_view owner_id, std::string_view kind,
                                    const std::string& stored, bool display) {
  if (!display) return auth_secret_value(credentials, owner_id, kind, stored);
  if (!stored.empty()) return is_lone_variable_reference(stored) ? stored : std::string(kApiSecretMask);
  // The store is read in display mode too: "[SECRETO]" only stands for a
  // secret that exists.
  return get_secret(credentials, api_auth_secret_account(owner_id, kind)) ? std::string(kApiSecretMask)
                                                                           : std::string();
}

ApiAuthApplied apply_api_auth(CredentialStore& credentials, const ApiVariableSet& variables,
                              const ApiRequestContext& context, const ApiRequest& request,
                              std::vector<std::string>& unresolved, bool display,
                              const std::optional<std::string>& token) {
  const auto render = [&](std::string_view text) { return render_api_template(variables, text, unresolved); };

  const std::string rendered_url = render(request.url);
  url::UrlResult parsed = url::parse_url(rendered_url);
  if (!parsed) {
    // The message is shown and kept by the history: a password or token
    // written into the URL does not go with it.
    throw validation_error(fmt::format("A URL \"{}\" não é válida depois de resolver as variáveis.",
                                       mask_url_secrets(rendered_url, kApiSecretMask)));
  }
  ApiAuthApplied out{std::move(parsed).value(), {}, std::nullopt};

  std::vector<std::pair<std::string, std::string>> query;
  for (const KeyValueItem& param : request.params) {
    if (!param.enabled || text::trim_white_space(param.key).empty()) continue;
    std::string key = render(param.key);
    query.emplace_back(std::move(key), render(param.value));
  }

  std::vector<KeyValueItem> merged;
  merge_name_value_pairs(context.collection.headers, merged);
  for (const ApiFolder& folder : context.folders) merge_name_value_pairs(folder.headers, merged);
  merge_name_value_pairs(request.headers, merged);
  for (const KeyValueItem& header : merged) {
    std::string name = render(header.key);
    out.headers.emplace_back(std::move(name), render(header.value));
  }

  const EffectiveAuth effective = resolve_effective_auth(context.collection, context.folders, request, request.id);
  const auto secret = [&](std::string_view kind, const std::string& stored) {
    return resolve_api_auth_secret(credentials, effective.owner_id, kind, stored, display);
  };
  // A credential is masked wherever it may come back, unless it was typed as
  // one reference to a plain variable: that one the user chose to show, and
  // a secret variable's value is masked as such already.
  const auto is_credential = [&](const std::string& field, const std::string& rendered) {
    if (rendered.empty()) return false;
    if (!is_lone_variable_reference(field)) return true;
    return std::find(variables.secret_values.begin(), variables.secret_values.end(), rendered) !=
           variables.secret_values.end();
  };
  const auto keep_credential = [&](const std::string& field, const std::string& rendered) {
    if (!display && is_credential(field, rendered)) out.credential_secrets.push_back(rendered);
  };
  std::visit(
      [&](const auto& auth) {
        using T = std::decay_t<decltype(auth)>;
        if constexpr (std::is_same_v<T, AuthConfig::Bearer>) {
          if (has_header_named(out.headers, "authorization")) return;
          const std::string value = render(secret("bearer_token", auth.token));
          keep_credential(auth.token, value);
          out.headers.emplace_back("Authorization", "Bearer " + value);
        } else if constexpr (std::is_same_v<T, AuthConfig::Basic>) {
          // Always filled: whether an explicit Authorization header wins is
          // the sender's choice (an HTTP send keeps the header, a WebSocket
          // handshake replaces it).
          std::string username = render(auth.username);
          std::string password = render(secret("basic_password", auth.password));
          if (!display && (is_credential(auth.username, username) || is_credential(auth.password, password))) {
            keep_credential(auth.username, username);
            keep_credential(auth.password, password);
            out.credential_secrets.push_back(text::base64_encode(username + ":" + password));
          }
          out.basic_credentials.emplace(std::move(username), std::move(password));
        } else if constexpr (std::is_same_v<T, AuthConfig::ApiKey>) {
          const std::string stored = secret("api_key_value", auth.value);
          std::string key = render(auth.key);
          std::string value = render(stored);
          keep_credential(auth.value, value);
          if (auth.location == ApiKeyLocation::Query) {
            query.emplace_back(std::move(key), std::move(value));
          } else if (!has_header_named(out.headers, key)) {
            out.headers.emplace_back(std::move(key), std::move(value));
          }
        } else if constexpr (std::is_same_v<T, AuthConfig::OAuth2ClientCredentials>) {
          if (has_header_named(out.headers, "authorization")) return;
          out.headers.emplace_back("Authorization", "Bearer " + (token ? *token : std::string(kApiSecretMask)));
        }
      },
      effective.auth.value);
  out.url.append_query_pairs(query);
  return out;
}

std::string encode_form_pairs(const std::vector<NameValuePair>& pairs) { return url::serialize_form_urlencoded(pairs); }

}  // namespace qv
