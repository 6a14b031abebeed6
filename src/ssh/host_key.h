// The program's own host-key check. A server key whose fingerprint equals the
// one remembered for its host and port is accepted silently; any other key is
// shown to the window that started the connection ("ssh://fingerprint") and
// accepted only when that window answers yes within the confirmation limit.
// An accepted key is remembered and becomes the connection's verified
// identity; a refused one sets the connection's rejection flags.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/oneshot.h"
#include "runtime/sync.h"
#include "runtime/waits.h"
#include "ssh/events.h"
#include "ssh/known_hosts.h"

namespace qv {

// How long a confirmation stays open.
inline constexpr NamedWait kHostKeyConfirmationWait{"ssh.host_key_confirmation", std::chrono::seconds(120)};

// A server key as the program names it: the SSH algorithm name the key blob
// carries ("ssh-ed25519", "ssh-rsa", ...) and the OpenSSH SHA-256 fingerprint.
struct HostKeyIdentity {
  std::string key_type;
  std::string fingerprint;
  friend bool operator==(const HostKeyIdentity&, const HostKeyIdentity&) = default;
};

// "SHA256:" followed by the unpadded standard Base64 of the SHA-256 digest of
// the key's wire encoding: 50 characters in all.
std::string openssh_fingerprint(std::string_view key_blob);

// Reads the algorithm name at the head of a public-key blob. Throws
// std::invalid_argument for a blob that does not start with one.
HostKeyIdentity host_key_identity(std::string_view key_blob);

// The host-key confirmations waiting for a window's answer, by session id.
class PendingFingerprints {
 public:
  struct Entry {
    std::string window_label;
    OneShot<bool>::Promise answer;
  };

  PendingFingerprints() : entries_("lock de fingerprints pendentes envenenado") {}

  // Stores the entry, replacing (and so dropping) one already there.
  void insert(const std::string& session_id, Entry entry);
  // Removes the entry if it is still there.
  void remove(const std::string& session_id);
  bool contains(const std::string& session_id);

  // The answer of `confirm_fingerprint`: no entry -> not_found "confirmação de
  // fingerprint pendente"; another window's entry -> permission_denied
  // "confirmação de fingerprint desta janela", the entry staying pending;
  // otherwise the entry is removed and `accept` is handed to the waiting check.
  void answer(const std::string& session_id, const std::string& window_label, bool accept);

 private:
  Guarded<std::unordered_map<std::string, Entry>> entries_;
};

using VerifiedIdentity = Guarded<std::optional<HostKeyIdentity>>;

// The per-connection state of the check. The connect pipeline keeps its own
// handles to the flags and the verified identity and reads them after the
// handshake.
struct SshClientHandler {
  SshEventSink emit;
  std::string window_label;
  std::string session_id;
  std::string host;
  std::shared_ptr<KnownHostsStore> known_hosts;
  std::shared_ptr<PendingFingerprints> pending;
  std::shared_ptr<std::atomic<bool>> rejected = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> changed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<VerifiedIdentity> verified =
      std::make_shared<VerifiedIdentity>("lock da identidade SSH verificada envenenado");
  std::uint16_t port = 0;
};

// The check for one server key (its wire blob). True accepts the key. May
// wait up to the confirmation limit for the user's answer.
bool verify_server_key(const SshClientHandler& handler, std::string_view key_blob);

}  // namespace qv
