#include "context/semver.h"

#include <charconv>

namespace qv::context {
namespace {

[[noreturn]] void fail(std::string_view text) { throw SemVerError("invalid semantic version: " + std::string(text)); }

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

std::uint64_t number(std::string_view part, std::string_view text) {
  if (!all_digits(part) || (part.size() > 1 && part[0] == '0')) fail(text);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) fail(text);
  return value;
}

std::vector<std::string> identifiers(std::string_view part, bool numeric_rule, std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = part.find('.', start);
    const std::string_view id = part.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) fail(text);
    for (char c : id) {
      if (!is_identifier_char(c)) fail(text);
    }
    if (numeric_rule && all_digits(id) && id.size() > 1 && id[0] == '0') fail(text);
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

}  // namespace

SemVer parse_semver(std::string_view text) {
  SemVer version;
  std::string_view core = text;
  std::string_view build;
  std::string_view pre;
  bool has_build = false;
  bool has_pre = false;
  if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  const std::size_t dot1 = core.find('.');
  const std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : core.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || core.find('.', dot2 + 1) != std::string_view::npos) fail(text);
  version.major = number(core.substr(0, dot1), text);
  version.minor = number(core.substr(dot1 + 1, dot2 - dot1 - 1), text);
  version.patch = number(core.substr(dot2 + 1), text);
  if (has_pre) version.pre_release = identifiers(pre, true, text);
  if (has_build) version.build = identifiers(build, false, text);
  return version;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  for (const auto& [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.pre_release.empty() || b.pre_release.empty()) {
    return static_cast<int>(a.pre_release.empty()) - static_cast<int>(b.pre_release.empty());
  }
  const auto numeric = [](const std::string& id) {
    return !id.empty() && id.find_first_not_of("0123456789") == std::string::npos;
  };
  for (std::size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    if (x == y) continue;
    const bool x_number = numeric(x);
    const bool y_number = numeric(y);
    if (x_number && y_number) {
      // No leading zeros: the longer number is the larger.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      return x < y ? -1 : 1;
    }
    if (x_number != y_number) return x_number ? -1 : 1;
    return x < y ? -1 : 1;
  }
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

}  // namespace qv::context
