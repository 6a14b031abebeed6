// The updater's outside bytes: the feed document, and a public key, a
// signature and a package for the signature check. The input is the feed
// document, or "key\0signature\0package" for the check; both readers see
// every input. Each must answer or refuse, never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "context/updater.h"
#include "errors/app_error.h"
#include "updater/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const qv::updater::Release release = qv::updater::read_feed(text);
    // What the feed offers is what it holds: an entry is never made up.
    if (release.url.empty() || release.signature.empty()) std::abort();
    // The package is kept under a plain name inside the cache folder.
    const std::string name = qv::updater::package_file_name(release.url);
    if (name.empty() || name.front() == '.' || name.find('/') != std::string::npos) std::abort();
  } catch (const qv::updater::UpdateError&) {
  }
  const auto first = text.find('\0');
  const auto second = first == std::string_view::npos ? first : text.find('\0', first + 1);
  if (second != std::string_view::npos) {
    try {
      qv::context::verify_update_signature(text.substr(0, first), text.substr(second + 1),
                                           text.substr(first + 1, second - first - 1));
    } catch (const qv::AppError&) {
    }
  }
  return 0;
}
