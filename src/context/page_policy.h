// Completing the content security policy of a served application page: its
// script hashes, and a fresh nonce for every placeholder in the page.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "context/configuration.h"
#include "context/embedded_assets.h"

namespace qv::context {

// A random number from the operating system's source for each call.
using NonceSource = std::function<std::uint64_t()>;
std::uint64_t os_random_u64();

struct CompletedPage {
  std::string text;    // the page, placeholders replaced by nonces
  std::string policy;  // the "Content-Security-Policy" header value
};

// The directives as a header value: "name sources" joined with "; ".
std::string policy_text(const CspDirectives& directives);

// Reads the page as UTF-8 (invalid sequences replaced), puts a fresh nonce in
// place of each placeholder, and adds "'self'", the nonces and the hashes to
// "script-src" and "style-src" where the page has any; directives are written
// "name sources" and joined with "; ".
CompletedPage complete_page(std::string_view page, const CspDirectives& configured,
                            std::span<const PolicyHash> hashes, const NonceSource& nonce);

}  // namespace qv::context
