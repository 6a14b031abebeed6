// Helpers shared by the workspace-trust tests: an in-memory stand-in for the
// SSH session registry, identities built without touching the disk, and a
// writer of trust files with chosen records.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/decode.h"
#include "json/write.h"
#include "support/temp_dir.h"
#include "workspace_trust/store.h"

namespace qv::test {

inline constexpr std::uint32_t kDirectoryMode = 040755;

// One fake server: realpath answers and stat permissions by path, failures by
// path, and a count of the requests made.
class FakeChannel : public SshWorkspaceChannel {
 public:
  std::string realpath(const std::string& path) override {
    std::lock_guard lock(mutex);
    ++realpath_calls;
    if (const auto failure = realpath_failures.find(path); failure != realpath_failures.end()) throw failure->second;
    if (const auto answer = realpath_answers.find(path); answer != realpath_answers.end()) return answer->second;
    return path;  // already canonical
  }
  std::optional<std::uint32_t> stat_permissions(const std::string& path) override {
    std::lock_guard lock(mutex);
    ++stat_calls;
    if (stat_failure) throw *stat_failure;
    if (const auto mode = modes.find(path); mode != modes.end()) return mode->second;
    return kDirectoryMode;
  }

  std::mutex mutex;
  std::map<std::string, std::string> realpath_answers;
  std::map<std::string, SftpRequestFailure> realpath_failures;
  std::map<std::string, std::optional<std::uint32_t>> modes;
  std::optional<SftpRequestFailure> stat_failure;
  int realpath_calls = 0;
  int stat_calls = 0;
};

// The session registry as identity resolution and git targets see it.
class FakeSessions : public SshIdentityResolver {
 public:
  struct Session {
    SshSessionFacts facts;
    std::string owner_window = "main";
    bool connected = true;
    bool open = true;
    std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
  };

  Session& add(const std::string& id, SshSessionFacts facts) {
    std::lock_guard lock(mutex_);
    order_.push_back(id);
    return sessions_[id] = Session{std::move(facts)};
  }
  void remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    sessions_.erase(id);
  }
  // The session vanishes between the facts lookup and the channel lookup.
  void vanish_before_channel(const std::string& id) { vanishing_ = id; }

  std::optional<SshSessionFacts> session_facts(const std::string& session_id) override {
    std::lock_guard lock(mutex_);
    ++facts_calls;
    const auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return std::nullopt;
    return it->second.facts;
  }
  std::shared_ptr<SshWorkspaceChannel> workspace_channel(const std::string& session_id) override {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(session_id);
    if (it == sessions_.end() || vanishing_ == session_id) throw not_found_error("sessão");
    return it->second.channel;
  }
  std::optional<std::string> find_git_target_session(const std::string& profile_id,
                                                      const std::optional<std::string>& owner_window) override {
    std::lock_guard lock(mutex_);
    for (const std::string& id : order_) {
      const auto it = sessions_.find(id);
      if (it == sessions_.end()) continue;
      const Session& session = it->second;
      if (session.facts.profile_id != profile_id || !session.connected || !session.open) continue;
      if (owner_window && session.owner_window != *owner_window) continue;
      return id;
    }
    return std::nullopt;
  }
  std::optional<std::string> session_profile_id(const std::string& session_id) override {
    std::lock_guard lock(mutex_);
    if (profile_override) return *profile_override;
    const auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return std::nullopt;
    return it->second.facts.profile_id;
  }

  std::shared_ptr<FakeChannel> channel(const std::string& id) {
    std::lock_guard lock(mutex_);
    return sessions_.at(id).channel;
  }

  std::atomic<int> facts_calls{0};
  // What get_session_profile_id answers, whatever the session.
  std::optional<std::optional<std::string>> profile_override;

 private:
  std::mutex mutex_;
  std::map<std::string, Session> sessions_;
  std::vector<std::string> order_;
  std::string vanishing_;
};

inline SshSessionFacts facts(std::string profile = "p1", std::string user = "deploy", std::string host = "srv",
                             std::uint16_t port = 22, std::string key_type = "ssh-ed25519",
                             std::string fingerprint = "SHA256:abc") {
  return SshSessionFacts{std::move(profile), std::move(user), std::move(host), port, std::move(key_type),
                         std::move(fingerprint)};
}

// A local identity for a path that need not exist.
inline WorkspaceIdentity local_identity(const std::string& canonical) {
  WorkspaceIdentity identity;
  identity.kind = WorkspaceKind::Local;
  identity.workspace_id = workspace_identity_hash({"local", canonical});
  identity.canonical_path = canonical;
  identity.canonical_key = canonical;
  identity.display_name = canonical;
  return identity;
}

inline WorkspaceIdentity ssh_identity(const std::string& canonical, const SshSessionFacts& session = facts()) {
  return ssh_workspace_identity(session, canonical);
}

inline WorkspaceTrustRecord record_for(const WorkspaceIdentity& identity, WorkspaceTrustDecision decision,
                                       std::string updated_at) {
  return make_trust_record(identity, decision, std::move(updated_at));
}

inline std::string trust_file_text(std::vector<WorkspaceTrustRecord> entries, std::uint32_t version = 1) {
  return json::write_pretty(json::encode(WorkspaceTrustData{version, std::move(entries)}));
}

// "2020-01-01T00:00:00.000Z" plus `seconds`, for ordered timestamps.
inline std::string stamp(int seconds) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "2020-01-%02dT%02d:%02d:%02d.000Z", 1 + seconds / 86400,
                (seconds / 3600) % 24, (seconds / 60) % 60, seconds % 60);
  return buffer;
}

constexpr WorkspaceTrustDecision kTrusted = WorkspaceTrustDecision::Trusted;
constexpr WorkspaceTrustDecision kRestricted = WorkspaceTrustDecision::Restricted;

}  // namespace qv::test
