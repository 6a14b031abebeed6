// What a workspace descriptor resolves to: the canonical description of the
// folder that trust decisions are stored under and leases are keyed by. Every
// byte of the derivation of `workspace_id` is part of the stored format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "json/codec_fwd.h"
#include "runtime/owner_keys.h"
#include "runtime/sync.h"
#include "workspace_trust/ssh_identity.h"

namespace qv {

class WorkspaceTrustStore;

enum class WorkspaceKind : std::uint8_t { Local, Ssh };

struct WorkspaceIdentity {
  // SHA-256 of the identifying parts, 64 lower-case hexadecimal digits.
  std::string workspace_id;
  WorkspaceKind kind = WorkspaceKind::Local;
  std::string canonical_path;
  // What containment compares: the canonical path itself, byte for byte.
  std::string canonical_key;
  std::string display_name;
  // Present exactly for SSH workspaces.
  std::optional<std::string> profile_id;
  std::optional<std::string> endpoint_key;
  std::optional<std::string> endpoint;
  std::optional<std::string> host_key_type;
  std::optional<std::string> host_fingerprint;

  friend bool operator==(const WorkspaceIdentity&, const WorkspaceIdentity&) = default;
};

// SHA-256 over, for each part in order, its byte length as an 8-byte
// big-endian integer followed by its bytes; 64 lower-case hex digits.
std::string workspace_identity_hash(std::initializer_list<std::string_view> parts);

// The identity of a folder on an SSH server, from the session's recorded facts
// and the folder's canonical path on that server.
WorkspaceIdentity ssh_workspace_identity(const SshSessionFacts& facts, std::string canonical_path);

// SSH identities already resolved, keyed by session id and path exactly as
// received, so that repeated checks skip the SFTP round trips. Bounded; when
// full, storing a new key drops one other entry.
class SshIdentityCache {
 public:
  static constexpr std::size_t kCapacity = 256;

  SshIdentityCache() : entries_("lock do cache de identidade SSH envenenado") {}

  std::optional<WorkspaceIdentity> lookup(std::string_view session_id, std::string_view path);
  void store(std::string_view session_id, std::string_view path, const WorkspaceIdentity& identity);
  std::size_t size();

 private:
  // The session and the path as received. (The place, which names folders
  // elsewhere, is built on this area and cannot key its cache.)
  struct Key {
    std::string session_id;
    std::string path;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept {
      const std::hash<std::string> text;
      return hash_mix(text(key.session_id), text(key.path));
    }
  };
  static Key key_of(std::string_view session_id, std::string_view path) {
    return Key{std::string(session_id), std::string(path)};
  }

  Guarded<std::unordered_map<Key, WorkspaceIdentity, KeyHash>> entries_;
};

// A folder on this machine, resolved against the file system on every call.
// Throws AppError (not found, permission denied, validation for a file).
WorkspaceIdentity resolve_local_workspace_identity(const std::string& path);

// A folder on the server of the live session `session_id` (any window's;
// ownership of the session is the caller's concern), resolved through the
// session registry and the session's SFTP channel and cached. Throws AppError.
WorkspaceIdentity resolve_ssh_workspace_identity(WorkspaceTrustStore& store, const std::string& session_id,
                                                 const std::string& path);

}  // namespace qv

template <>
struct qv::json::Codec<qv::WorkspaceKind> : qv::json::Declared<qv::WorkspaceKind> {};
QV_JSON_DECLARED(qv::WorkspaceKind)
