#include "workspace_trust/descriptor.h"

#include <array>

namespace qv {
namespace {

// The fields of each variant, read from the same object as the tag.
struct LocalFields {
  std::string path;
};
struct SshFields {
  std::string session_id;
  std::string path;
};

}  // namespace
}  // namespace qv

template <>
struct qv::json::Codec<qv::LocalFields> : qv::json::Record<qv::LocalFields> {
  static constexpr std::string_view name = "Local";
  static constexpr auto fields = std::tuple{Field{"path", &LocalFields::path}};
};

template <>
struct qv::json::Codec<qv::SshFields> : qv::json::Record<qv::SshFields> {
  static constexpr std::string_view name = "Ssh";
  static constexpr auto fields =
      std::tuple{Field{"sessionId", &SshFields::session_id}, Field{"path", &SshFields::path}};
};

namespace qv::json {

qv::WorkspaceDescriptor Codec<qv::WorkspaceDescriptor>::decode(const Node& node) {
  static constexpr std::array<std::string_view, 2> kVariants{"local", "ssh"};
  const Json& value = node.value();
  // An array is refused too: a descriptor only ever travels as an object.
  if (!value.is_object()) node.invalid_type(expected());
  const auto tag = value.find("kind");
  if (tag == value.end()) node.missing_field("kind");
  const Node tag_node(*tag, node, std::string_view("kind"));
  if (!tag->is_string()) tag_node.invalid_type("variant identifier");
  const std::string& kind = tag->get_ref<const std::string&>();
  // The variant's fields are read from the same object; the tag itself and
  // every other key are skipped as unknown members.
  if (kind == kVariants[0]) {
    LocalFields fields = Codec<LocalFields>::decode(node);
    return qv::WorkspaceDescriptor::local(std::move(fields.path));
  }
  if (kind == kVariants[1]) {
    SshFields fields = Codec<SshFields>::decode(node);
    return qv::WorkspaceDescriptor::ssh(std::move(fields.session_id), std::move(fields.path));
  }
  tag_node.unknown_variant(kind, kVariants);
}

}  // namespace qv::json
