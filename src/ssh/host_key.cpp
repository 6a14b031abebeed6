#include "ssh/host_key.h"

#include <stdexcept>

#include "errors/app_error.h"
#include "json/decode.h"
#include "json/json.h"
#include "ssh/records.h"
#include "text/base64.h"
#include "text/digest.h"

namespace qv {

std::string openssh_fingerprint(std::string_view key_blob) {
  const text::Sha256Digest digest = text::sha256_bytes(key_blob);
  std::string encoded =
      text::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  return "SHA256:" + encoded;
}

HostKeyIdentity host_key_identity(std::string_view key_blob) {
  if (key_blob.size() < 4) throw std::invalid_argument("chave pública sem nome de algoritmo");
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(key_blob[i])); };
  const std::uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  if (length == 0 || length > key_blob.size() - 4) throw std::invalid_argument("chave pública sem nome de algoritmo");
  return HostKeyIdentity{std::string(key_blob.substr(4, length)), openssh_fingerprint(key_blob)};
}

void PendingFingerprints::insert(const std::string& session_id, Entry entry) {
  std::optional<Entry> replaced;
  {
    auto entries = entries_.lock();
    auto it = entries->find(session_id);
    if (it != entries->end()) {
      replaced = std::move(it->second);
      it->second = std::move(entry);
    } else {
      entries->emplace(session_id, std::move(entry));
    }
  }
  // The replaced entry's sender is dropped here, outside the lock: its waiter
  // then finds its channel closed.
}

void PendingFingerprints::remove(const std::string& session_id) {
  std::optional<Entry> removed;
  auto entries = entries_.lock();
  auto it = entries->find(session_id);
  if (it == entries->end()) return;
  removed = std::move(it->second);
  entries->erase(it);
}

bool PendingFingerprints::contains(const std::string& session_id) { return entries_.lock()->contains(session_id); }

void PendingFingerprints::answer(const std::string& session_id, const std::string& window_label, bool accept) {
  entries_.with([&](std::unordered_map<std::string, Entry>& entries) {
    auto it = entries.find(session_id);
    if (it == entries.end()) throw not_found_error("confirmação de fingerprint pendente");
    // Another window's answer leaves the confirmation pending for the right one.
    if (it->second.window_label != window_label) {
      throw permission_denied_error("confirmação de fingerprint desta janela");
    }
    Entry entry = std::move(it->second);
    entries.erase(it);
    // A check that already stopped waiting simply never reads the answer.
    entry.answer.set(accept);
  });
}

bool verify_server_key(const SshClientHandler& handler, std::string_view key_blob) {
  const HostKeyIdentity identity = host_key_identity(key_blob);
  const std::optional<KnownHostEntry> known = lookup_known_host(*handler.known_hosts, handler.host, handler.port);
  if (known && known->fingerprint == identity.fingerprint) {
    *handler.verified->lock() = identity;
    return true;
  }
  const bool is_changed = known.has_value();

  auto [promise, future] = OneShot<bool>::make();
  // Registered before the event goes out, so that an answer sent as soon as
  // the event arrives always finds its entry.
  handler.pending->insert(handler.session_id, PendingFingerprints::Entry{handler.window_label, std::move(promise)});

  const SshFingerprintEvent event{
      handler.session_id,
      HostKeyFingerprint{identity.key_type, identity.fingerprint, handler.host, handler.port, is_changed}};
  try {
    if (handler.emit) handler.emit(handler.window_label, kSshFingerprintEvent, json::encode(event));
  } catch (...) {
    // An event that cannot be delivered does not stop the wait: the
    // confirmation can still be answered by a command that knows the id.
  }

  const std::optional<bool> answer = future.wait_for(kHostKeyConfirmationWait.get());
  handler.pending->remove(handler.session_id);

  if (answer.value_or(false)) {
    try {
      save_known_host(*handler.known_hosts, handler.host, handler.port,
                      KnownHostEntry{identity.key_type, identity.fingerprint});
    } catch (...) {
      // The connection goes on with the accepted key; the in-memory entry is
      // already in place for the rest of this run.
    }
    *handler.verified->lock() = identity;
    return true;
  }
  handler.changed->store(is_changed);
  handler.rejected->store(true);
  return false;
}

}  // namespace qv
