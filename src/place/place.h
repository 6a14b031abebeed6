// Where work happens: a folder on this machine, or a folder on an SSH server
// reached through a live connection. Git commands, workspace trust, the
// process supervisor and the stdio servers all name their folder with this
// one value; the forms the UI sends it in are read by place/wire.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/owner_keys.h"

namespace qv {

struct Place {
  struct Local {
    std::string root;
    friend bool operator==(const Local&, const Local&) = default;
  };
  // How an SSH place names its connection: the id of a live session, or a
  // profile whose connected session is looked up (among the sessions of
  // `window` when one is set).
  enum class Via : std::uint8_t { Session, Profile };
  struct Ssh {
    Via via = Via::Session;
    // The session id or the profile id, as `via` says.
    std::string connection;
    // The folder on the server, as received.
    std::string path;
    // A profile-named place: the window whose session it must use; empty when
    // any window's session serves. Never part of a wire form.
    std::string window;

    // The profile as its window uses it (a profile-named place).
    WindowProfileKey profile_key() const { return WindowProfileKey{window, connection}; }
    friend bool operator==(const Ssh&, const Ssh&) = default;
  };

  std::variant<Local, Ssh> value;

  static Place local(std::string root) { return {Local{std::move(root)}}; }
  static Place ssh_session(std::string session_id, std::string path) {
    return {Ssh{Via::Session, std::move(session_id), std::move(path), {}}};
  }
  static Place ssh_profile(std::string profile_id, std::string path) {
    return {Ssh{Via::Profile, std::move(profile_id), std::move(path), {}}};
  }
  // A profile-named place bound to the sessions of one window.
  static Place ssh_profile(const WindowProfileKey& profile, std::string path) {
    return {Ssh{Via::Profile, profile.profile_id, std::move(path), profile.window}};
  }

  const Local* as_local() const { return std::get_if<Local>(&value); }
  const Ssh* as_ssh() const { return std::get_if<Ssh>(&value); }
  bool is_local() const { return as_local() != nullptr; }

  // The folder itself: the local root or the server path.
  const std::string& folder() const { return is_local() ? as_local()->root : as_ssh()->path; }
  // The same place with its folder replaced (the connection and window kept).
  Place with_folder(std::string folder) const;

  friend bool operator==(const Place&, const Place&) = default;
};

// Containment, byte for byte: `path` is `folder` itself or lies below it
// ("/srv/app" holds "/srv/app/x", never "/srv/apps"). Nothing is resolved or
// folded: "..", "." and links count as the bytes they are, so the callers
// check canonical paths (a local realpath, the server's answer to REALPATH).
// Trailing slashes of `folder` do not count.
//
// A folder of only slashes holds every path: for paths that are absolute by
// construction, as the server's canonical paths are.
bool remote_path_is_within(std::string_view folder, std::string_view path);
// The same, except that only an absolute path lies in any folder, "/"
// included: for paths that may arrive relative (from a peer, a user or a
// tool's output), which name nothing until they are resolved.
bool absolute_path_is_within(std::string_view folder, std::string_view path);

}  // namespace qv

// Places key per-folder state (what a folder was found to be, by the place
// it was asked about).
template <>
struct std::hash<qv::Place> {
  std::size_t operator()(const qv::Place& place) const noexcept {
    const std::hash<std::string> text;
    if (const qv::Place::Local* local = place.as_local()) return text(local->root);
    const qv::Place::Ssh& ssh = *place.as_ssh();
    std::size_t seed = qv::hash_mix(static_cast<std::size_t>(ssh.via) + 1, text(ssh.connection));
    return qv::hash_mix(qv::hash_mix(seed, text(ssh.path)), text(ssh.window));
  }
};
