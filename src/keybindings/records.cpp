#include "keybindings/records.h"

namespace qv::json {

qv::KeybindingScope Codec<qv::KeybindingScope>::decode(const Node& node) {
  const Json& value = node.value();
  if (!value.is_object()) node.invalid_type(expected());

  static constexpr std::string_view kKind = "kind";
  static constexpr std::string_view kWorkspaceId = "workspaceId";
  static constexpr std::array<std::string_view, 2> kVariants = {"user", "workspace"};

  const auto kind = value.find(kKind);
  if (kind == value.end()) node.missing_field(kKind);
  if (node.has_duplicate(kKind)) node.duplicate_field(kKind);
  const Node kind_node(kind.value(), node, kKind);
  if (!kind->is_string()) kind_node.invalid_type("variant identifier");
  const std::string& variant = kind->get_ref<const std::string&>();
  if (variant == "user") return qv::KeybindingScope::user();
  if (variant != "workspace") kind_node.unknown_variant(variant, kVariants);

  const auto id = value.find(kWorkspaceId);
  if (id == value.end()) node.missing_field(kWorkspaceId);
  if (node.has_duplicate(kWorkspaceId)) node.duplicate_field(kWorkspaceId);
  return qv::KeybindingScope::workspace(Codec<std::string>::decode(Node(id.value(), node, kWorkspaceId)));
}

Json Codec<qv::KeybindingScope>::encode(const qv::KeybindingScope& scope) {
  Json out = Json::object();
  if (scope.is_user()) {
    out["kind"] = "user";
  } else {
    out["kind"] = "workspace";
    out["workspaceId"] = *scope.workspace_id;
  }
  return out;
}

}  // namespace qv::json
