// Semantic versions (Semantic Versioning 2.0.0).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv::context {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
  std::vector<std::string> build;        // build metadata identifiers

  friend bool operator==(const SemVer&, const SemVer&) = default;
};

class SemVerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws SemVerError: three numbers without leading zeros that fit in 64
// bits, then optional "-pre.release" and "+build" identifiers.
SemVer parse_semver(std::string_view text);

// Precedence: negative, zero or positive as `a` is older than, as old as or
// newer than `b`. A pre-release is older than its release; numeric
// identifiers compare as numbers and before alphanumeric ones; build
// metadata does not count.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace qv::context
