#include "ssh/workspace_identity.h"

#include "errors/app_error.h"
#include "ssh/session_registry.h"
#include "ssh/sftp_client.h"

namespace qv {
namespace {

SftpRequestFailure request_failure(const SftpError& failure) {
  std::optional<std::uint32_t> status;
  if (failure.kind == SftpError::Kind::Status) status = failure.status;
  return SftpRequestFailure(status, failure.what());
}

class WorkspaceChannel final : public SshWorkspaceChannel {
 public:
  explicit WorkspaceChannel(std::shared_ptr<SftpClient> client) : client_(std::move(client)) {}

  std::string realpath(const std::string& path) override {
    try {
      return client_->realpath(path);
    } catch (const SftpError& failure) {
      throw request_failure(failure);
    }
  }

  std::optional<std::uint32_t> stat_permissions(const std::string& path) override {
    try {
      return client_->stat(path).permissions;
    } catch (const SftpError& failure) {
      throw request_failure(failure);
    }
  }

 private:
  std::shared_ptr<SftpClient> client_;
};

class Resolver final : public SshIdentityResolver {
 public:
  explicit Resolver(std::weak_ptr<SshSessionMap> sessions) : sessions_(std::move(sessions)) {}

  std::optional<SshSessionFacts> session_facts(const std::string& session_id) override {
    const auto sessions = sessions_.lock();
    if (!sessions) return std::nullopt;
    return sessions->read([&](const auto& entries) -> std::optional<SshSessionFacts> {
      const auto it = entries.find(session_id);
      if (it == entries.end()) return std::nullopt;
      const SshSessionTarget& target = it->second.target;
      return SshSessionFacts{target.profile_id, target.username,      target.host,
                             target.port,       target.host_key_type, target.host_key_fingerprint};
    });
  }

  std::shared_ptr<SshWorkspaceChannel> workspace_channel(const std::string& session_id) override {
    const auto sessions = sessions_.lock();
    std::shared_ptr<SftpClient> client;
    if (sessions) {
      client = sessions->read([&](const auto& entries) -> std::shared_ptr<SftpClient> {
        const auto it = entries.find(session_id);
        return it == entries.end() ? nullptr : it->second.sftp;
      });
    }
    if (!client) throw not_found_error("sessão");
    return std::make_shared<WorkspaceChannel>(std::move(client));
  }

  std::optional<std::string> find_git_target_session(const std::string& profile_id,
                                                     const std::optional<std::string>& owner_window) override {
    const auto sessions = sessions_.lock();
    if (!sessions) return std::nullopt;
    return sessions->read([&](const auto& entries) -> std::optional<std::string> {
      for (const auto& [id, entry] : entries) {
        if (entry.profile_id != profile_id) continue;
        if (owner_window && entry.owner_window != *owner_window) continue;
        if (entry.is_connected()) return id;
      }
      return std::nullopt;
    });
  }

  std::optional<std::string> session_profile_id(const std::string& session_id) override {
    const auto sessions = sessions_.lock();
    if (!sessions) return std::nullopt;
    return sessions->read([&](const auto& entries) -> std::optional<std::string> {
      const auto it = entries.find(session_id);
      if (it == entries.end()) return std::nullopt;
      return it->second.profile_id;
    });
  }

 private:
  std::weak_ptr<SshSessionMap> sessions_;
};

}  // namespace

std::shared_ptr<SshIdentityResolver> make_ssh_identity_resolver(std::shared_ptr<SshSessionMap> sessions) {
  return std::make_shared<Resolver>(sessions);
}

}  // namespace qv
