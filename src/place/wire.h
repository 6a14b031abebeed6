// The two JSON forms in which the UI names a place. Both decode into a Place
// and write it back byte for byte as received:
// - a git command's `target`: {"kind": "local", "root": ...} or
//   {"kind": "ssh", "profileId": ..., "path": ...};
// - a workspace descriptor: {"kind": "local", "path": ...} or
//   {"kind": "ssh", "sessionId": ..., "path": ...}.
// Both are tagged by "kind" (exactly "local" or "ssh"), other keys are
// ignored, and only objects are accepted.
#pragma once

#include <string>
#include <string_view>

#include "json/tagged.h"
#include "place/place.h"

namespace qv {

struct GitTargetForm {
  Place place;
};

struct WorkspaceDescriptorForm {
  Place place;
};

namespace place_wire {

// The fields of each form's variants, as they travel.
struct GitLocal {
  std::string root;
};
struct GitSsh {
  std::string profile_id;
  std::string path;
};
struct DescriptorLocal {
  std::string path;
};
struct DescriptorSsh {
  std::string session_id;
  std::string path;
};

// A place the form cannot carry (an SSH place named by the other kind of
// reference) is written with its connection under the form's key.
template <class LocalForm, class SshForm, class F>
void visit_place(const Place& place, F&& f) {
  if (const Place::Local* local = place.as_local()) {
    f(LocalForm{local->root});
  } else {
    const Place::Ssh& ssh = *place.as_ssh();
    f(SshForm{ssh.connection, ssh.path});
  }
}

}  // namespace place_wire
}  // namespace qv

template <>
struct qv::json::Codec<qv::GitTargetForm> : qv::json::Tagged<qv::GitTargetForm> {
  using T = qv::GitTargetForm;
  static constexpr std::string_view name = "GitTarget";
  static constexpr std::string_view tag = "kind";
  static constexpr bool kSequenceForm = false;
  static constexpr auto variants = std::tuple{
      Variant{"local", "Local", std::tuple{Field{"root", &qv::place_wire::GitLocal::root}}},
      Variant{"ssh", "Ssh",
              std::tuple{Field{"profileId", &qv::place_wire::GitSsh::profile_id},
                         Field{"path", &qv::place_wire::GitSsh::path}}}};
  static T make(qv::place_wire::GitLocal local) { return {qv::Place::local(std::move(local.root))}; }
  static T make(qv::place_wire::GitSsh ssh) {
    return {qv::Place::ssh_profile(std::move(ssh.profile_id), std::move(ssh.path))};
  }
  template <class F>
  static void visit(const T& value, F&& f) {
    qv::place_wire::visit_place<qv::place_wire::GitLocal, qv::place_wire::GitSsh>(value.place, f);
  }
};

template <>
struct qv::json::Codec<qv::WorkspaceDescriptorForm> : qv::json::Tagged<qv::WorkspaceDescriptorForm> {
  using T = qv::WorkspaceDescriptorForm;
  static constexpr std::string_view name = "WorkspaceDescriptor";
  static constexpr std::string_view tag = "kind";
  static constexpr bool kSequenceForm = false;
  static constexpr auto variants = std::tuple{
      Variant{"local", "Local", std::tuple{Field{"path", &qv::place_wire::DescriptorLocal::path}}},
      Variant{"ssh", "Ssh",
              std::tuple{Field{"sessionId", &qv::place_wire::DescriptorSsh::session_id},
                         Field{"path", &qv::place_wire::DescriptorSsh::path}}}};
  static T make(qv::place_wire::DescriptorLocal local) { return {qv::Place::local(std::move(local.path))}; }
  static T make(qv::place_wire::DescriptorSsh ssh) {
    return {qv::Place::ssh_session(std::move(ssh.session_id), std::move(ssh.path))};
  }
  template <class F>
  static void visit(const T& value, F&& f) {
    qv::place_wire::visit_place<qv::place_wire::DescriptorLocal, qv::place_wire::DescriptorSsh>(value.place, f);
  }
};
