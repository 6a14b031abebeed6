// How the UI names a workspace when it asks the back end to act in it: a
// folder on this machine, or a folder on the server of a live SSH session.
// A descriptor is only a reference, taken exactly as the UI sent it; trust
// decisions and leases are keyed by the identity it resolves to, never by it.
#pragma once

#include <string>
#include <variant>

#include "json/tagged.h"

namespace qv {

struct WorkspaceDescriptor {
  struct Local {
    std::string path;
    friend bool operator==(const Local&, const Local&) = default;
  };
  struct Ssh {
    std::string session_id;
    std::string path;
    friend bool operator==(const Ssh&, const Ssh&) = default;
  };

  std::variant<Local, Ssh> value;

  static WorkspaceDescriptor local(std::string path) { return {Local{std::move(path)}}; }
  static WorkspaceDescriptor ssh(std::string session_id, std::string path) {
    return {Ssh{std::move(session_id), std::move(path)}};
  }

  const Local* as_local() const { return std::get_if<Local>(&value); }
  const Ssh* as_ssh() const { return std::get_if<Ssh>(&value); }

  friend bool operator==(const WorkspaceDescriptor&, const WorkspaceDescriptor&) = default;
};

}  // namespace qv

// Tagged by "kind" ("local" or "ssh", exactly); other keys are ignored. A
// descriptor only ever travels as an object, so the array form is refused.
template <>
struct qv::json::Codec<qv::WorkspaceDescriptor> : qv::json::Tagged<qv::WorkspaceDescriptor> {
  using T = qv::WorkspaceDescriptor;
  static constexpr std::string_view name = "WorkspaceDescriptor";
  static constexpr std::string_view tag = "kind";
  static constexpr bool kSequenceForm = false;
  static constexpr auto variants = std::tuple{
      Variant{"local", "Local", std::tuple{Field{"path", &T::Local::path}}},
      Variant{"ssh", "Ssh", std::tuple{Field{"sessionId", &T::Ssh::session_id}, Field{"path", &T::Ssh::path}}}};
};
