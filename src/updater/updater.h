// The updater on Linux: the release feed is fetched over HTTPS, the entry of
// this platform is compared with the running version, and a newer package is
// downloaded and kept in the cache folder once its minisign signature
// verifies against the build's public key. Installing is left to the user's
// package tools.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "json/json.h"
#include "runtime/cancellation.h"
#include "runtime/waits.h"

namespace qv::updater {

// The feed's key for this platform.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";
// Redirects followed per fetch, each to an HTTPS address.
inline constexpr int kMaxRedirects = 5;
// The largest package downloaded. A release of this application (its back
// end, web assets and libraries, without the browser, which comes from the
// system) is tens of MiB; 512 MiB leaves room for any real package, also one
// that brings its libraries, while a host or redirect target that sends
// without end is cut off. The package streams to its cache file, so this
// bounds the disk it takes, not the process's memory.
inline constexpr std::uint64_t kMaxPackageBytes = 512ull * 1024 * 1024;
// No byte for this long ends a fetch.
inline constexpr NamedWait kStallWait{"updater.stall", std::chrono::seconds(30)};

struct Settings {
  // Empty when the build has no feed or key: nothing is fetched.
  std::string feed_url;
  std::string public_key;
  std::string current_version;
  // Where a verified package is kept.
  std::filesystem::path cache_dir;
  // A certificate authority trusted beside the system's; empty for none.
  std::filesystem::path extra_ca_file;
};

// Why an update attempt ended; the text is the one the page receives.
class UpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Release {
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> notes;
  std::string url;
  // The base64 text of the minisign signature file.
  std::string signature;
  // The feed's document as received.
  Json raw;
};

// The release the feed offers for this platform when it is newer than the
// running version; nothing when it is not. Throws UpdateError.
std::optional<Release> check(const Settings& settings, const CancellationToken& cancel);

// Reads a feed document; throws UpdateError for one without a usable entry
// for this platform.
Release read_feed(std::string_view document);

struct DownloadEvents {
  // The declared length, when the server gave one.
  std::function<void(std::optional<std::uint64_t> length)> started;
  std::function<void(std::uint64_t chunk)> progress;
  std::function<void()> finished;
};

// Downloads the package to a working file in `settings.cache_dir`/updates,
// refusing more than kMaxPackageBytes, verifies its signature over what was
// written and only then gives it its name there; returns its path. Nothing
// is kept when any step fails. Throws UpdateError.
std::filesystem::path download(const Settings& settings, const Release& release, const DownloadEvents& events,
                               const CancellationToken& cancel);

// The file name the package is kept under: the last segment of its address
// when it is a plain name, else a fixed one.
std::string package_file_name(std::string_view url);

}  // namespace qv::updater
