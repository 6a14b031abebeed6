// Variables of one request and the masking of their secret values.
//
// A request's texts write "{{name}}" for a variable's value. Three layers of
// variables apply (the collection's, then the environment's, then the
// request's own), a later layer replacing an earlier one's value. Secret
// values come from the credential store when a request is sent; everything
// meant to be shown, copied or stored has them replaced by "[SECRETO]".
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "apiclient/model.h"
#include "apiclient/secrets.h"
#include "credentials/credential_store.h"

namespace qv {

struct ApiVariableSet {
  // Key to value; keys as stored (not trimmed, the empty key included).
  std::unordered_map<std::string, std::string> values;
  // The non-empty values of secret variables of every layer, in layer order
  // (also those a later layer overrides); empty in a display set.
  std::vector<std::string> secret_values;
};

// The sending set: secret values read from the credential store (a missing
// entry reads as empty). A failed read throws its AppError.
ApiVariableSet build_api_variables(CredentialStore& credentials, const ApiCollection& collection,
                                   const ApiEnvironment* environment, const ApiRequestInput& request);

// The display set: secret variables read "[SECRETO]" whether or not the
// credential store holds a value; nothing is read.
ApiVariableSet build_api_display_variables(const ApiCollection& collection, const ApiEnvironment* environment,
                                           const ApiRequestInput& request);

// Replaces each "{{name}}" (name trimmed of White_Space) by its value, which
// is inserted as it is. An unknown name stays as "{{name}}" in its trimmed
// form and, when not empty, is appended once to `unresolved`. A "{{" without
// a later "}}" is kept with everything after it.
std::string render_api_template(const ApiVariableSet& variables, std::string_view text,
                                std::vector<std::string>& unresolved);

// Every byte but A-Z, a-z, 0-9, "-", ".", "_" and "~" as %XX (upper case).
std::string percent_encode_unreserved(std::string_view value);

// Replaces every secret value, as written and in each percent encoding a
// URL part, a query pair or a form body gives it (a space as "%20" or "+"),
// by "[SECRETO]". Built once for a list of secrets, it masks any
// number of texts in one pass each: at every place the longest form that
// starts there is replaced, and scanning goes on after it, so a secret that
// extends a shorter one is masked whole and no mask is masked again.
class SecretMasker {
 public:
  SecretMasker() = default;
  explicit SecretMasker(const std::vector<std::string>& secrets);

  bool empty() const { return forms_.empty(); }
  // Whether mask() would change `text`.
  bool occurs_in(std::string_view text) const;
  std::string mask(std::string_view text) const;
  void mask_in_place(std::string& text) const;
  std::vector<NameValuePair> mask_values(const std::vector<NameValuePair>& pairs) const;

 private:
  // Distinct forms, longest first.
  std::vector<std::string> forms_;
  // For each first byte, the indices of the forms that begin with it, longest
  // first; empty for a byte that begins none.
  std::array<std::vector<std::uint32_t>, 256> by_first_byte_;
};

std::string mask_api_secrets(const std::vector<std::string>& secrets, std::string_view text);
std::vector<NameValuePair> mask_header_values(const std::vector<NameValuePair>& pairs,
                                              const std::vector<std::string>& secrets);

}  // namespace qv
