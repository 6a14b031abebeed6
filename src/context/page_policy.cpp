#include "context/page_policy.h"

#include <span>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "text/utf8.h"
#include "text/uuid.h"

namespace qv::context {
namespace {

std::vector<std::string> split_sources(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

// Replaces each occurrence with its own fresh number, in page order.
std::vector<std::uint64_t> fill_nonces(std::string& page, std::string_view placeholder, const NonceSource& nonce) {
  std::vector<std::uint64_t> numbers;
  std::size_t at = 0;
  while ((at = page.find(placeholder, at)) != std::string::npos) {
    const std::uint64_t number = nonce();
    const std::string digits = std::to_string(number);
    page.replace(at, placeholder.size(), digits);
    at += digits.size();
    numbers.push_back(number);
  }
  return numbers;
}

template <class Map>
std::string write_policy(const Map& directives) {
  std::string policy;
  for (const auto& [name, sources] : directives) {
    if (!policy.empty()) policy += "; ";
    policy += name;
    policy += ' ';
    if constexpr (std::is_same_v<std::decay_t<decltype(sources)>, std::string>) {
      policy += sources;
    } else {
      for (std::size_t i = 0; i < sources.size(); ++i) {
        if (i) policy += ' ';
        policy += sources[i];
      }
    }
  }
  return policy;
}

}  // namespace

std::string policy_text(const CspDirectives& directives) { return write_policy(directives); }

std::uint64_t os_random_u64() {
  std::uint64_t value = 0;
  text::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&value), sizeof value));
  return value;
}

CompletedPage complete_page(std::string_view page, const CspDirectives& configured,
                            std::span<const PolicyHash> hashes, const NonceSource& nonce) {
  CompletedPage out;
  out.text = text::utf8_lossy(page);

  std::unordered_map<std::string, std::vector<std::string>> directives;
  for (const auto& [name, sources] : configured) directives.emplace(name, split_sources(sources));

  struct Handled {
    std::string_view directive;
    std::string_view placeholder;
    PolicyHashKind kind;
  };
  for (const Handled handled : {Handled{"script-src", kScriptNoncePlaceholder, PolicyHashKind::Script},
                                Handled{"style-src", kStyleNoncePlaceholder, PolicyHashKind::Style}}) {
    const std::vector<std::uint64_t> numbers = fill_nonces(out.text, handled.placeholder, nonce);
    std::vector<std::string_view> own_hashes;
    for (const PolicyHash& hash : hashes) {
      if (hash.kind == handled.kind) own_hashes.push_back(hash.source);
    }
    if (numbers.empty() && own_hashes.empty()) continue;
    std::vector<std::string>& sources = directives[std::string(handled.directive)];
    if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.emplace_back("'self'");
    for (const std::uint64_t number : numbers) sources.push_back("'nonce-" + std::to_string(number) + "'");
    for (const std::string_view hash : own_hashes) sources.emplace_back(hash);
  }

  out.policy = write_policy(directives);
  return out;
}

}  // namespace qv::context
