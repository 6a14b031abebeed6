#include "apiclient/http/variables.h"

#include <algorithm>
#include <cstring>

#include "apiclient/secrets.h"
#include "text/unicode.h"
#include "url/url.h"

namespace qv {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

constexpr std::array<url::EncodeSet, 7> kUrlEncodeSets{
    url::EncodeSet::fragment, url::EncodeSet::query,     url::EncodeSet::special_query, url::EncodeSet::path,
    url::EncodeSet::userinfo, url::EncodeSet::component, url::EncodeSet::form};

void append_percent(std::string& out, unsigned char byte) {
  out.push_back('%');
  out.push_back(kHexDigits[byte >> 4]);
  out.push_back(kHexDigits[byte & 0x0f]);
}

bool is_ascii_alphanumeric(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

template <class Insert>
void walk_layers(const ApiCollection& collection, const ApiEnvironment* environment, const ApiRequestInput& request,
                 Insert&& insert) {
  for (const ApiVariable& variable : collection.variables) insert(variable);
  if (environment != nullptr) {
    for (const ApiVariable& variable : environment->variables) insert(variable);
  }
  for (const ApiVariable& variable : request.local_variables) insert(variable);
}

}  // namespace

ApiVariableSet build_api_variables(CredentialStore& credentials, const ApiCollection& collection,
                                   const ApiEnvironment* environment, const ApiRequestInput& request) {
  ApiVariableSet set;
  walk_layers(collection, environment, request, [&](const ApiVariable& variable) {
    std::string value = read_api_variable_value(credentials, variable);
    if (variable.secret && !value.empty()) set.secret_values.push_back(value);
    set.values.insert_or_assign(variable.key, std::move(value));
  });
  return set;
}

ApiVariableSet build_api_display_variables(const ApiCollection& collection, const ApiEnvironment* environment,
                                           const ApiRequestInput& request) {
  ApiVariableSet set;
  walk_layers(collection, environment, request, [&](const ApiVariable& variable) {
    set.values.insert_or_assign(variable.key, variable.secret ? std::string(kApiSecretMask) : variable.value);
  });
  return set;
}

std::string render_api_template(const ApiVariableSet& variables, std::string_view text,
                                std::vector<std::string>& unresolved) {
  std::string out;
  out.reserve(text.size());
  while (true) {
    const std::size_t open = text.find("{{");
    if (open == std::string_view::npos) {
      out.append(text);
      return out;
    }
    out.append(text.substr(0, open));
    text.remove_prefix(open + 2);
    const std::size_t close = text.find("}}");
    if (close == std::string_view::npos) {
      out.append("{{");
      continue;
    }
    const std::string name(text::trim_white_space(text.substr(0, close)));
    text.remove_prefix(close + 2);
    if (!variables.values.empty()) {
      if (const auto found = variables.values.find(name); found != variables.values.end()) {
        out.append(found->second);
        continue;
      }
    }
    if (!name.empty() && std::find(unresolved.begin(), unresolved.end(), name) == unresolved.end()) {
      unresolved.push_back(name);
    }
    out.append("{{").append(name).append("}}");
  }
}

std::string percent_encode_unreserved(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_ascii_alphanumeric(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      append_percent(out, byte);
    }
  }
  return out;
}

SecretMasker::SecretMasker(const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    forms_.push_back(secret);
    // As a URL's serialization writes it in each of its parts, and as form
    // bodies and query pairs carry it, with a space as "%20" or "+".
    for (const url::EncodeSet set : kUrlEncodeSets) {
      forms_.push_back(url::percent_encode(secret, set, false));
      forms_.push_back(url::percent_encode(secret, set, true));
    }
    forms_.push_back(percent_encode_unreserved(secret));
  }
  std::sort(forms_.begin(), forms_.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  forms_.erase(std::unique(forms_.begin(), forms_.end()), forms_.end());
  for (std::uint32_t i = 0; i < forms_.size(); ++i) {
    by_first_byte_[static_cast<unsigned char>(forms_[i].front())].push_back(i);
  }
}

void SecretMasker::mask_in_place(std::string& text) const {
  if (forms_.empty()) return;
  std::string out;
  std::size_t copied = 0;  // text before this offset is already in `out` (or unchanged)
  bool changed = false;
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t at = 0;
  while (at < size) {
    const auto& candidates = by_first_byte_[static_cast<unsigned char>(data[at])];
    if (candidates.empty()) {
      ++at;
      continue;
    }
    const std::string* match = nullptr;
    for (const std::uint32_t index : candidates) {
      const std::string& form = forms_[index];
      if (form.size() <= size - at && std::memcmp(data + at, form.data(), form.size()) == 0) {
        match = &form;
        break;
      }
    }
    if (match == nullptr) {
      ++at;
      continue;
    }
    if (!changed) {
      out.reserve(size);
      changed = true;
    }
    out.append(data + copied, at - copied);
    out.append(kApiSecretMask);
    at += match->size();
    copied = at;
  }
  if (!changed) return;
  out.append(data + copied, size - copied);
  text = std::move(out);
}

bool SecretMasker::occurs_in(std::string_view text) const {
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (const std::uint32_t index : by_first_byte_[static_cast<unsigned char>(text[at])]) {
      const std::string& form = forms_[index];
      if (form.size() <= text.size() - at && std::memcmp(text.data() + at, form.data(), form.size()) == 0) return true;
    }
  }
  return false;
}

std::string SecretMasker::mask(std::string_view text) const {
  std::string out(text);
  mask_in_place(out);
  return out;
}

std::vector<NameValuePair> SecretMasker::mask_values(const std::vector<NameValuePair>& pairs) const {
  std::vector<NameValuePair> out;
  out.reserve(pairs.size());
  for (const auto& [name, value] : pairs) out.emplace_back(name, mask(value));
  return out;
}

std::string mask_api_secrets(const std::vector<std::string>& secrets, std::string_view text) {
  return SecretMasker(secrets).mask(text);
}

std::vector<NameValuePair> mask_header_values(const std::vector<NameValuePair>& pairs,
                                              const std::vector<std::string>& secrets) {
  return SecretMasker(secrets).mask_values(pairs);
}

}  // namespace qv
