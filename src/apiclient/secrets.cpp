#include "apiclient/secrets.h"

#include <algorithm>

#include <fmt/format.h>

#include "credentials/secrets.h"
#include "text/unicode.h"
#include "url/url.h"

namespace qv {
namespace {

template <class Auth, class Field>
auto secret_field_of(Auth& auth) -> std::optional<std::pair<std::string_view, Field*>> {
  using Result = std::pair<std::string_view, Field*>;
  return std::visit(
      [](auto& variant) -> std::optional<Result> {
        using V = std::remove_const_t<std::remove_reference_t<decltype(variant)>>;
        if constexpr (std::is_same_v<V, AuthConfig::Bearer>) {
          return Result{kApiAuthSecretKinds[0], &variant.token};
        } else if constexpr (std::is_same_v<V, AuthConfig::Basic>) {
          return Result{kApiAuthSecretKinds[1], &variant.password};
        } else if constexpr (std::is_same_v<V, AuthConfig::ApiKey>) {
          return Result{kApiAuthSecretKinds[2], &variant.value};
        } else if constexpr (std::is_same_v<V, AuthConfig::OAuth2ClientCredentials>) {
          return Result{kApiAuthSecretKinds[3], &variant.client_secret};
        } else {
          return std::nullopt;
        }
      },
      auth.value);
}

std::string secret_text(const std::optional<SecretString>& stored) {
  return stored ? std::string(stored->view()) : std::string();
}

// Read over a name's ASCII letters and digits alone, so that "api_key",
// "X-API-Key" and "client secret" are caught as well as "apikey".
constexpr std::string_view kSecretNameMarks[] = {"token",  "secret",        "password", "passwd",
                                                 "apikey", "authorization", "cookie"};

// A query pair's name as a form decodes it: "+" is a space, "%XX" a byte.
std::string form_decoded_name(std::string_view name) {
  std::string spaced(name);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return url::percent_decode(spaced);
}

}  // namespace

bool is_secret_looking_name(std::string_view name) {
  std::string folded;
  folded.reserve(name.size());
  for (const char c : name) {
    if (c >= 'A' && c <= 'Z') {
      folded.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      folded.push_back(c);
    }
  }
  return std::any_of(std::begin(kSecretNameMarks), std::end(kSecretNameMarks),
                     [&folded](std::string_view mark) { return folded.find(mark) != std::string::npos; });
}

std::string mask_url_secrets(std::string_view url, std::string_view mask) {
  std::optional<std::string> masked = mask_url_secrets_if_any(url, mask);
  return masked ? std::move(*masked) : std::string(url);
}

std::optional<std::string> mask_url_secrets_if_any(std::string_view url, std::string_view mask) {
  std::string out;
  std::size_t copied = 0;
  const auto hide = [&](std::size_t begin, std::size_t end) {
    const std::string_view value = url.substr(begin, end - begin);
    if (value.empty() || is_lone_variable_reference(value)) return;
    out.append(url.substr(copied, begin - copied)).append(mask);
    copied = end;
  };
  const std::size_t fragment = std::min(url.find('#'), url.size());
  const std::size_t query = std::min(url.substr(0, fragment).find('?'), fragment);

  // "scheme://user:password@host": the authority runs to the path, and its
  // last "@" ends the user-info (a browser takes earlier ones as part of it).
  const std::size_t slashes = url.substr(0, query).find("://");
  if (slashes != std::string_view::npos && url.substr(0, slashes).find('/') == std::string_view::npos) {
    const std::size_t authority = slashes + 3;
    const std::size_t authority_end = std::min(url.find_first_of("/\\", authority), query);
    const std::string_view host_part = url.substr(authority, authority_end - authority);
    const std::size_t at_sign = host_part.rfind('@');
    if (at_sign != std::string_view::npos) {
      const std::size_t colon = host_part.substr(0, at_sign).find(':');
      if (colon != std::string_view::npos) hide(authority + colon + 1, authority + at_sign);
    }
  }

  for (std::size_t pair = query + 1; pair <= fragment && query < fragment;) {
    const std::size_t pair_end = std::min(url.find('&', pair), fragment);
    const std::size_t equals = url.substr(pair, pair_end - pair).find('=');
    if (equals != std::string_view::npos && is_secret_looking_name(form_decoded_name(url.substr(pair, equals)))) {
      hide(pair + equals + 1, pair_end);
    }
    pair = pair_end + 1;
  }
  if (copied == 0) return std::nullopt;
  out.append(url.substr(copied));
  return out;
}

bool is_lone_variable_reference(std::string_view text) {
  const std::string_view trimmed = text::trim_white_space(text);
  if (!trimmed.starts_with("{{") || !trimmed.ends_with("}}")) return false;
  std::size_t count = 0;
  for (std::size_t at = trimmed.find("{{"); at != std::string_view::npos; at = trimmed.find("{{", at + 2)) ++count;
  return count == 1;
}

std::string api_auth_secret_account(std::string_view owner_id, std::string_view kind) {
  return fmt::format("apiclient-auth:{}:{}", owner_id, kind);
}

std::string api_variable_secret_account(std::string_view variable_id) {
  return fmt::format("apiclient-var:{}", variable_id);
}

std::optional<AuthSecretField> auth_secret_field(AuthConfig& auth) {
  const auto found = secret_field_of<AuthConfig, std::string>(auth);
  if (!found) return std::nullopt;
  return AuthSecretField{found->first, found->second};
}

std::optional<std::string_view> auth_secret_kind(const AuthConfig& auth) {
  const auto found = secret_field_of<const AuthConfig, const std::string>(auth);
  if (!found) return std::nullopt;
  return found->first;
}

const std::string* auth_secret_text(const AuthConfig& auth) {
  const auto found = secret_field_of<const AuthConfig, const std::string>(auth);
  return found ? found->second : nullptr;
}

std::string auth_secret_value(CredentialStore& credentials, std::string_view owner_id, std::string_view kind,
                              std::string_view field) {
  if (!field.empty()) return std::string(field);
  return secret_text(get_secret(credentials, api_auth_secret_account(owner_id, kind)));
}

AuthConfig extract_auth_secret(SecretTransaction& secrets, std::string_view owner_id, AuthConfig auth) {
  const std::optional<AuthSecretField> secret = auth_secret_field(auth);
  if (!secret) {
    delete_auth_secrets(secrets, owner_id);
    return auth;
  }
  // Read before the deletion, so that an unchanged empty field keeps the
  // secret already stored.
  std::string value = auth_secret_value(secrets.store(), owner_id, secret->kind, *secret->field);
  delete_auth_secrets(secrets, owner_id);
  wipe_string(*secret->field);
  if (value.empty()) return auth;
  if (is_lone_variable_reference(value)) {
    *secret->field = std::move(value);
    return auth;
  }
  secrets.set(api_auth_secret_account(owner_id, secret->kind), SecretString(value));
  wipe_string(value);
  return auth;
}

ApiVariable extract_variable_secret(SecretTransaction& secrets, ApiVariable variable) {
  const std::string account = api_variable_secret_account(variable.id);
  if (variable.secret) {
    if (variable.value.empty()) return variable;
    secrets.set(account, SecretString(variable.value));
    wipe_string(variable.value);
    return variable;
  }
  if (variable.value.empty()) variable.value = secret_text(get_secret(secrets.store(), account));
  secrets.remove(account);
  return variable;
}

std::vector<ApiVariable> extract_variable_secrets(SecretTransaction& secrets, std::vector<ApiVariable> variables) {
  for (ApiVariable& variable : variables) variable = extract_variable_secret(secrets, std::move(variable));
  return variables;
}

void delete_variable_secret(SecretTransaction& secrets, const ApiVariable& variable) {
  if (variable.secret) secrets.remove(api_variable_secret_account(variable.id));
}

void delete_auth_secrets(SecretTransaction& secrets, std::string_view owner_id) {
  for (const std::string_view kind : kApiAuthSecretKinds) {
    secrets.remove(api_auth_secret_account(owner_id, kind));
  }
}

bool auth_has_plain_secret(const AuthConfig& auth) {
  const std::string* field = auth_secret_text(auth);
  return field && !field->empty() && !is_lone_variable_reference(*field);
}

std::optional<std::string> auth_secret_account(std::string_view owner_id, const AuthConfig& auth) {
  const auto found = secret_field_of<const AuthConfig, const std::string>(auth);
  if (!found || !found->second->empty()) return std::nullopt;
  return api_auth_secret_account(owner_id, found->first);
}

std::vector<std::string> referenced_secret_accounts(const ApiClientData& data) {
  std::vector<std::string> accounts;
  const auto add_variables = [&accounts](const std::vector<ApiVariable>& variables) {
    for (const ApiVariable& variable : variables) {
      if (variable.secret) accounts.push_back(api_variable_secret_account(variable.id));
    }
  };
  const auto add_auth = [&accounts](std::string_view owner_id, const AuthConfig& auth) {
    if (auto account = auth_secret_account(owner_id, auth)) accounts.push_back(std::move(*account));
  };
  for (const ApiCollection& collection : data.collections) {
    add_variables(collection.variables);
    add_auth(collection.id, collection.auth);
  }
  for (const ApiFolder& folder : data.folders) add_auth(folder.id, folder.auth);
  for (const ApiRequest& request : data.requests) {
    add_variables(request.local_variables);
    add_auth(request.id, request.auth);
  }
  for (const ApiEnvironment& environment : data.environments) add_variables(environment.variables);
  std::sort(accounts.begin(), accounts.end());
  accounts.erase(std::unique(accounts.begin(), accounts.end()), accounts.end());
  return accounts;
}

std::string read_api_variable_value(CredentialStore& credentials, const ApiVariable& variable) {
  if (!variable.secret) return variable.value;
  return secret_text(get_secret(credentials, api_variable_secret_account(variable.id)));
}

void read_api_auth_secret(CredentialStore& credentials, std::vector<ApiSecretItem>& out, std::string_view owner_id,
                          const AuthConfig& auth) {
  const auto found = secret_field_of<const AuthConfig, const std::string>(auth);
  if (!found || !found->second->empty()) return;
  std::optional<SecretString> stored = get_secret(credentials, api_auth_secret_account(owner_id, found->first));
  if (stored) out.push_back({std::string(owner_id), std::move(*stored), std::string(found->first)});
}

void read_api_variable_secret(CredentialStore& credentials, std::vector<ApiSecretItem>& out,
                              const std::vector<ApiVariable>& variables) {
  for (const ApiVariable& variable : variables) {
    if (!variable.secret) continue;
    std::optional<SecretString> stored = get_secret(credentials, api_variable_secret_account(variable.id));
    if (stored) out.push_back({variable.id, std::move(*stored), "variable"});
  }
}

}  // namespace qv
