#include "git/records.h"

#include <algorithm>
#include <array>

namespace qv::json {
namespace {

constexpr std::array<std::string_view, 4> kStepKeys{"hash", "subject", "action", "message"};

void decode_step_member(const Node& member, std::size_t index, GitRebaseStep& out) {
  switch (index) {
    case 0: out.hash = Codec<std::string>::decode(member); break;
    case 1: out.subject = Codec<std::string>::decode(member); break;
    case 2: out.action = Codec<GitRebaseAction>::decode(member); break;
    default: out.message = Codec<std::optional<std::string>>::decode(member); break;
  }
}

}  // namespace

GitRebaseStep Codec<GitRebaseStep>::decode(const Node& node) {
  const Json& value = node.value();
  GitRebaseStep out;
  if (value.is_array()) {
    for (std::size_t i = 0; i < kStepKeys.size(); ++i) {
      if (i >= value.size()) node.invalid_length(value.size(), "struct GitRebaseStep with 4 elements");
      decode_step_member(Node(value[i], node, i), i, out);
    }
    if (value.size() > kStepKeys.size()) node.too_many_elements(kStepKeys.size());
    return out;
  }
  if (!value.is_object()) node.invalid_type(expected());

  // The UI's arguments reach the reader as a map sorted by key, so members
  // are examined in that order whatever order the text had.
  std::vector<std::pair<std::string_view, const Json*>> members;
  members.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::array<bool, kStepKeys.size()> seen{};
  const bool check_duplicates = node.source() && node.source()->duplicates && !node.source()->duplicates->empty();
  for (const auto& [key, member] : members) {
    const auto found = std::find(kStepKeys.begin(), kStepKeys.end(), key);
    if (found == kStepKeys.end()) node.unknown_field(key, kStepKeys);
    if (check_duplicates && node.has_duplicate(key)) node.duplicate_field(key);
    const auto index = static_cast<std::size_t>(found - kStepKeys.begin());
    decode_step_member(Node(*member, node, key), index, out);
    seen[index] = true;
  }
  for (std::size_t i = 0; i < 3; ++i) {
    if (!seen[i]) node.missing_field(kStepKeys[i]);
  }
  return out;
}

Json Codec<GitRebaseStep>::encode(const GitRebaseStep& step) {
  Json out = Json::object();
  out["hash"] = step.hash;
  out["subject"] = step.subject;
  out["action"] = Codec<GitRebaseAction>::encode(step.action);
  out["message"] = Codec<std::optional<std::string>>::encode(step.message);
  return out;
}

}  // namespace qv::json
