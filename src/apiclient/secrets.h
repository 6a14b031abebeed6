// Where the API client's secrets live: the secret field of an AuthConfig and
// the value of a secret variable never stay in "api_client.json". Each lives
// in the credential store under an account made from its owner's id:
//   "apiclient-auth:<owner id>:<kind>"   (kind: bearer_token, basic_password,
//                                         api_key_value, oauth_client_secret)
//   "apiclient-var:<variable id>"
// and the record keeps the field empty. A field that holds one lone variable
// reference ("{{token}}") is no secret: it stays in the record as typed.
//
// The operations that write or delete go through the caller's secret
// transaction (credentials/secrets.h), so a caller whose save fails puts the
// credential store back. None of them takes the store lock. Every
// credential-store failure is thrown as its AppError.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/model.h"
#include "credentials/credential_store.h"
#include "credentials/secret_string.h"
#include "credentials/secrets.h"

namespace qv {

// What every view meant for the user shows in place of a secret value.
inline constexpr std::string_view kApiSecretMask = "[SECRETO]";

// Whether a parameter, header or variable named so holds a secret by the
// look of its name: its ASCII letters and digits, lowered, contain "token",
// "secret", "password", "passwd", "apikey", "authorization" or "cookie".
// The one rule for imports, the stored history and what a send shows.
bool is_secret_looking_name(std::string_view name);

// `url` with `mask` in place of its user-info password and of the values of
// its query pairs whose names look secret (read as a form encodes them, so
// "access%5Ftoken" is access_token). An empty value, and one that is a lone
// variable reference, stay as written. The URL is read as text, not parsed:
// a template ("{{base}}/x?token=v") is masked as well as a URL sent.
std::string mask_url_secrets(std::string_view url, std::string_view mask);
// The same, none when nothing in the URL is masked.
std::optional<std::string> mask_url_secrets_if_any(std::string_view url, std::string_view mask);

// The kinds of auth secret, in the order every walk over them uses.
inline constexpr std::array<std::string_view, 4> kApiAuthSecretKinds{"bearer_token", "basic_password",
                                                                    "api_key_value", "oauth_client_secret"};

// Trimmed of White_Space, the text begins with "{{", ends with "}}" and holds
// "{{" once (counted from the left without overlap).
bool is_lone_variable_reference(std::string_view text);

std::string api_auth_secret_account(std::string_view owner_id, std::string_view kind);
std::string api_variable_secret_account(std::string_view variable_id);

// The kind of the variant's secret field and the field itself; none for
// inherit and none.
struct AuthSecretField {
  std::string_view kind;
  std::string* field;
};
std::optional<AuthSecretField> auth_secret_field(AuthConfig& auth);
std::optional<std::string_view> auth_secret_kind(const AuthConfig& auth);
const std::string* auth_secret_text(const AuthConfig& auth);

// The field's text when not empty, else what the owner's account holds (empty
// when nothing).
std::string auth_secret_value(CredentialStore& credentials, std::string_view owner_id, std::string_view kind,
                              std::string_view field);

// The AuthConfig to store: the owner's four auth secrets are removed, then a
// plain secret (typed now, or kept from before through an empty field) is
// written under the variant's kind and its field emptied; a lone reference
// stays in the field and stores nothing.
AuthConfig extract_auth_secret(SecretTransaction& secrets, std::string_view owner_id, AuthConfig auth);

// The variable to store: a secret value goes to its account (an empty one
// keeps what the account holds); a plain variable takes an empty value from
// its account and the account is removed.
ApiVariable extract_variable_secret(SecretTransaction& secrets, ApiVariable variable);
// The same for each, in order; the first failure ends the walk.
std::vector<ApiVariable> extract_variable_secrets(SecretTransaction& secrets, std::vector<ApiVariable> variables);

// Removes a secret variable's account; nothing for a plain one.
void delete_variable_secret(SecretTransaction& secrets, const ApiVariable& variable);
// Removes the owner's four auth accounts, in kind order.
void delete_auth_secrets(SecretTransaction& secrets, std::string_view owner_id);

// True when the auth's secret field holds a secret still to be moved out.
bool auth_has_plain_secret(const AuthConfig& auth);
// The owner's account for the variant's kind when its field is empty.
std::optional<std::string> auth_secret_account(std::string_view owner_id, const AuthConfig& auth);
// Every account the records point at, sorted by bytes, without duplicates.
std::vector<std::string> referenced_secret_accounts(const ApiClientData& data);

// A variable's value: its account's for a secret one (empty when none).
std::string read_api_variable_value(CredentialStore& credentials, const ApiVariable& variable);

// One secret read back for the settings backup.
struct ApiSecretItem {
  std::string source_id;
  SecretString value;
  // An auth kind, or "variable".
  std::string kind;
};

// Appends the owner's stored auth secret when its field is empty.
void read_api_auth_secret(CredentialStore& credentials, std::vector<ApiSecretItem>& out, std::string_view owner_id,
                          const AuthConfig& auth);
// Appends the stored value of every secret variable, in order.
void read_api_variable_secret(CredentialStore& credentials, std::vector<ApiSecretItem>& out,
                              const std::vector<ApiVariable>& variables);

}  // namespace qv
