#include "profiles/profile.h"

#include <algorithm>
#include <vector>

namespace qv::json {

ProfileInput Codec<ProfileInput>::decode(const Node& node) {
  const Json& value = node.value();
  if (!value.is_object()) node.invalid_type(expected());

  std::vector<std::pair<std::string_view, const Json*>> members;
  members.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  std::array<bool, count> seen{};
  ProfileInput out;
  for (const auto& [key, member] : members) {
    detail::for_each_field(fields, [&](const auto& field, auto index) {
      if (field.key != key) return;
      using M = typename std::remove_cvref_t<decltype(field)>::Member;
      out.*(field.member) = Codec<M>::decode(Node(*member, node, key));
      seen[index] = true;
    });
  }
  detail::for_each_field(fields, [&](const auto& field, auto index) {
    if (!seen[index] && !may_be_absent(field)) node.missing_field(field.key);
  });
  return out;
}

}  // namespace qv::json
