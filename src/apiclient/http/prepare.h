// Turning one request of the API client, with its collection, folder chain
// and environment, into what is sent and what may be shown: the real method,
// URL, headers and body, and the masked URL, headers and cURL command line
// with the names no variable resolved.
//
// Preparation runs twice over: in send mode with real values and in display
// mode with secret values masked. Given an HTTP client it may fetch an OAuth2
// token (the only contact with a server); without one (a preview) it
// contacts nothing.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "apiclient/http/variables.h"
#include "apiclient/model.h"
#include "apiclient/store.h"
#include "credentials/credential_store.h"
#include "curl_transport/multipart.h"
#include "curl_transport/transport.h"
#include "runtime/cancellation.h"
#include "url/url.h"

namespace qv {

// Whose authentication applies to a request and what it is (never Inherit).
struct EffectiveAuth {
  std::string owner_id;
  AuthConfig auth;
};

// The request's own, else the nearest folder's (from the request's folder
// up), else the collection's; Inherit at the top means None.
EffectiveAuth resolve_effective_auth(const ApiCollection& collection, const std::vector<ApiFolder>& folders,
                                     const ApiRequestInput& request, const std::string& request_id);

// One secret field of an authentication: the stored text when not empty,
// else the owner's credential-store entry (empty when none). In display mode
// any secret reads "[SECRETO]" and only a lone "{{variable}}" shows as typed.
std::string resolve_api_auth_secret(CredentialStore& credentials, std::string_view owner_id, std::string_view kind,
                                    const std::string& stored, bool display);

struct ApiAuthApplied {
  url::Url url;
  std::vector<NameValuePair> headers;
  std::optional<std::pair<std::string, std::string>> basic_credentials;
  // Sending only: the credentials the request carries (token, user and
  // password with their Basic base64, API key), to be masked like secrets.
  std::vector<std::string> credential_secrets;
};

// Renders and parses the URL, appends the query parameters, merges and
// renders the headers and applies the effective authentication. An explicit
// Authorization header wins over Bearer and OAuth2; Basic credentials are
// given apart, for the sender to apply.
ApiAuthApplied apply_api_auth(CredentialStore& credentials, const ApiVariableSet& variables,
                              const ApiRequestContext& context, const ApiRequest& request,
                              std::vector<std::string>& unresolved, bool display,
                              const std::optional<std::string>& token);

// application/x-www-form-urlencoded pairs joined by "&".
std::string encode_form_pairs(const std::vector<NameValuePair>& pairs);

// One part of a multipart form: a text value, or a file's bytes and name.
using MultipartPart = http::FormPart;

struct PreparedApiRequest {
  std::string method;
  url::Url url;
  std::vector<NameValuePair> headers;
  std::optional<std::pair<std::string, std::string>> basic_credentials;
  // No body, bytes, or a multipart form.
  std::variant<std::monostate, std::string, std::vector<MultipartPart>> body;
  std::vector<std::string> unresolved_variables;
  std::string resolved_url_masked;
  std::vector<NameValuePair> resolved_headers_masked;
  std::string curl_command;
  // Lower-case names of the real headers whose shown value differs.
  std::vector<std::string> secret_header_names;
  // The OAuth2 access token fetched for this request, when one was.
  std::vector<std::string> token_secrets;
  // The secret variables' values, the request's own credentials and the
  // token: what every text shown, stored or logged about this request is
  // masked with.
  std::vector<std::string> mask_secrets;
};

// What a preparation that may contact a server is given: the client OAuth2
// token requests go through (always one that validates certificates) and the
// execution's cancellation.
struct ApiNetworkAccess {
  http::Client& token_client;
  CancellationToken cancel;
};

// The request a command works on: its input with `request_id` as its id
// ("draft" without one), the method trimmed and upper-cased, times now.
ApiRequest build_api_request_from_input(ApiRequestInput input, const std::optional<std::string>& request_id);

// The request's time limit in milliseconds: 30000 when unset, at least 100.
std::uint64_t api_request_timeout_ms(const ApiRequestSettings& settings);

// Throws AppError (validation for the request's own faults, the credential
// store's, the token request's), its text masked; a cancelled `network`
// throws the canceled error.
PreparedApiRequest prepare_api_request(CredentialStore& credentials, const ApiRequestContext& context,
                                       const ApiRequest& request, const std::optional<ApiNetworkAccess>& network);

// The OAuth2 client-credentials token for `config` (owned by `owner_id`).
std::string fetch_oauth2_token(CredentialStore& credentials, const AuthConfig::OAuth2ClientCredentials& config,
                               std::string_view owner_id, const ApiVariableSet& variables,
                               std::vector<std::string>& unresolved, const ApiNetworkAccess& network,
                               std::uint64_t timeout_ms);

}  // namespace qv
