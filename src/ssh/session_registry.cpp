#include "ssh/session_registry.h"

#include <thread>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/decode.h"
#include "json/json.h"
#include "runtime/deadline.h"
#include "runtime/task_pool.h"
#include "runtime/timer.h"
#include "ssh/transport.h"
#include "ssh/workspace_identity.h"
#include "runtime/named_thread.h"

namespace qv {

// ---- registry -------------------------------------------------------------------

SshSessionRegistry::SshSessionRegistry(std::shared_ptr<KnownHostsStore> known_hosts,
                                       std::shared_ptr<PerformanceRecorder> performance)
    : sessions(std::make_shared<SshSessionMap>()),
      known_hosts(std::move(known_hosts)),
      pending_fingerprints(std::make_shared<PendingFingerprints>()),
      performance(std::move(performance)),
      identity_resolver_(make_ssh_identity_resolver(sessions)) {}

std::shared_ptr<SshSessionRegistry> create_ssh_session_registry(std::shared_ptr<KnownHostsStore> known_hosts,
                                                                std::shared_ptr<PerformanceRecorder> performance) {
  if (!performance) throw internal_error("registro de sessões SSH sem registro de performance");
  return std::make_shared<SshSessionRegistry>(std::move(known_hosts), std::move(performance));
}

std::shared_ptr<SftpClient> session_sftp_client(SshSessionRegistry& registry, const std::string& session_id) {
  std::shared_ptr<SftpClient> sftp = registry.sessions->read([&](const auto& entries) -> std::shared_ptr<SftpClient> {
    const auto it = entries.find(session_id);
    return it == entries.end() ? nullptr : it->second.sftp;
  });
  if (!sftp) throw not_found_error("sessão");
  return sftp;
}

void require_window_session(SshSessionRegistry& registry, const std::string& session_id,
                            const std::string& window_label) {
  enum class Found { None, Other, Mine };
  const Found found = registry.sessions->read([&](const auto& entries) {
    const auto it = entries.find(session_id);
    if (it == entries.end()) return Found::None;
    return it->second.owner_window == window_label ? Found::Mine : Found::Other;
  });
  if (found == Found::None) throw not_found_error("sessão");
  if (found == Found::Other) throw permission_denied_error("sessão de outra janela");
}

std::shared_ptr<SftpClient> window_sftp_client(SshSessionRegistry& registry, const std::string& session_id,
                                               const std::string& window_label) {
  require_window_session(registry, session_id, window_label);
  return session_sftp_client(registry, session_id);
}

std::optional<std::string> get_session_profile_id(SshSessionRegistry& registry, const std::string& session_id) {
  return registry.sessions->read([&](const auto& entries) -> std::optional<std::string> {
    const auto it = entries.find(session_id);
    if (it == entries.end()) return std::nullopt;
    return it->second.profile_id;
  });
}

std::optional<std::string> find_window_profile_session(SshSessionRegistry& registry, const std::string& window_label,
                                                       const std::string& profile_id) {
  return registry.sessions->read([&](const auto& entries) -> std::optional<std::string> {
    for (const auto& [id, entry] : entries) {
      if (entry.owner_window == window_label && entry.profile_id == profile_id && entry.is_connected()) return id;
    }
    return std::nullopt;
  });
}

std::optional<std::string> find_connected_profile_session(SshSessionRegistry& registry, const WindowProfileKey& key) {
  return registry.sessions->read([&](const auto& entries) -> std::optional<std::string> {
    for (const auto& [id, entry] : entries) {
      if (entry.profile_id != key.profile_id || !key.admits(entry.owner_window)) continue;
      if (entry.is_connected()) return id;
    }
    return std::nullopt;
  });
}

SshChannel open_session_channel(SshSessionRegistry& registry, const std::string& session_id,
                                std::string_view command_line, Deadline deadline, const CancellationToken* cancel,
                                bool wait_for_reply) {
  const auto start = std::chrono::steady_clock::now();
  // The look-up and the taking of the client happen under the read lock; the
  // wait for the server's answer does not, so that a server that never
  // answers cannot hold up the registry's writers.
  std::shared_ptr<SshConnection> client =
      registry.sessions->read([&](const auto& entries) -> std::shared_ptr<SshConnection> {
        const auto it = entries.find(session_id);
        if (it == entries.end() || !it->second.is_connected()) return nullptr;
        return it->second.client;
      });
  if (!client) throw not_found_error("sessão SSH conectada");
  try {
    SshChannel channel = client->open_session_channel(deadline, cancel);
    channel.request_exec(command_line, wait_for_reply, deadline, cancel);
    registry.performance->record("ssh.channel.open", elapsed_ms(start), 0, 1, 2);
    return channel;
  } catch (const SshError& failure) {
    throw app_error_from_ssh(failure.failure());
  }
}

bool send_terminal_control(const std::shared_ptr<Channel<TerminalControl>>& queue, TerminalControl message) {
  return queue && queue->try_send(std::move(message)) == SendStatus::Sent;
}

void stop_terminal_channel(SshTerminalChannel channel) {
  if (channel.ready_signal) {
    channel.ready_signal->set(std::monostate{});
    channel.ready_signal.reset();
  }
  send_terminal_control(channel.control_queue, TerminalControl::close());
  if (!channel.pump_task.wait_for(kTerminalStopWait.get())) channel.pump_task.abort();
}

bool close_ssh_session(SshSessionRegistry& registry, const SshEventSink& emit, const std::string& session_id) {
  std::optional<SshSessionEntry> entry = registry.sessions->write([&](auto& entries) -> std::optional<SshSessionEntry> {
    const auto it = entries.find(session_id);
    if (it == entries.end()) return std::nullopt;
    SshSessionEntry removed = std::move(it->second);
    entries.erase(it);
    return removed;
  });
  if (!entry) return false;
  for (auto& [channel_id, channel] : entry->channels) {
    send_terminal_control(channel.control_queue, TerminalControl::close());
    channel.pump_task.abort();
  }
  entry->channels.clear();
  // Hands the disconnect message to the connection's I/O thread; the server's
  // answer is not awaited, and a connection already gone ignores it.
  if (entry->client) entry->client->disconnect();
  if (emit) {
    try {
      emit(entry->owner_window, kSshStatusEvent, json::encode(SshStatusEvent{session_id, SshStatus::Disconnected}));
    } catch (...) {
    }
  }
  return true;
}

std::vector<ClosedTerminalChannel> SshSessionRegistry::close_workspace_terminal_channels(
    const std::string& workspace_id) {
  std::vector<std::pair<ClosedTerminalChannel, SshTerminalChannel>> taken = sessions->write([&](auto& entries) {
    std::vector<std::pair<ClosedTerminalChannel, SshTerminalChannel>> found;
    for (auto& [session_id, entry] : entries) {
      for (auto it = entry.channels.begin(); it != entry.channels.end();) {
        if (it->second.workspace_key != workspace_id) {
          ++it;
          continue;
        }
        found.emplace_back(ClosedTerminalChannel{session_id, it->first}, std::move(it->second));
        it = entry.channels.erase(it);
      }
    }
    return found;
  });
  std::vector<ClosedTerminalChannel> closed;
  for (auto& [name, channel] : taken) {
    // The caller reports these; the pump must not report them again.
    const bool reported = channel.closed_reported->exchange(true);
    stop_terminal_channel(std::move(channel));
    if (!reported) closed.push_back(std::move(name));
  }
  return closed;
}

namespace {

// Takes the session out of the map while its entry is still the one whose
// connection ended, and reports its channels and its status, once.
void retire_ended_session(SshSessionMap& map, const SshEventSink& emit, const std::string& session_id,
                          const std::string& owner_window, const SshConnection* ended) {
  const auto send = [&](std::string_view event, const Json& payload) {
    if (!emit) return;
    try {
      emit(owner_window, event, payload);
    } catch (...) {
    }
  };
  std::optional<SshSessionEntry> entry = map.write([&](auto& entries) -> std::optional<SshSessionEntry> {
    const auto it = entries.find(session_id);
    if (it == entries.end() || it->second.client.get() != ended) return std::nullopt;
    SshSessionEntry removed = std::move(it->second);
    entries.erase(it);
    return removed;
  });
  if (!entry) return;
  for (auto& [channel_id, channel] : entry->channels) {
    const bool reported = channel.closed_reported->exchange(true);
    send_terminal_control(channel.control_queue, TerminalControl::close());
    channel.pump_task.abort();
    if (!reported) send(kSshChannelClosedEvent, json::encode(SshChannelClosedEvent{session_id, channel_id}));
  }
  entry.reset();
  send(kSshStatusEvent, json::encode(SshStatusEvent{session_id, SshStatus::Error}));
}

}  // namespace

void watch_ssh_channel_close(const std::shared_ptr<SshSessionMap>& sessions,
                             const std::shared_ptr<SshConnection>& connection, SshEventSink emit,
                             const std::string& session_id, const std::string& owner_window) {
  // A look at the connection's flag on the timer's thread now and then,
  // without the map's lock, which a caller may hold across network work. The
  // entry holds the connection: once it is gone, so is the session. The end
  // itself (which stops pumps and sends events) is work for the pool.
  timer()
      .schedule_every(kSessionWatchInterval.get(),
                      [sessions = std::weak_ptr<SshSessionMap>(sessions),
                       watched = std::weak_ptr<SshConnection>(connection), emit = std::move(emit), session_id,
                       owner_window] {
                        const std::shared_ptr<SshConnection> client = watched.lock();
                        if (!client) return false;
                        if (!client->is_closed()) return true;
                        task_pool().spawn([sessions, client, emit, session_id, owner_window] {
                          if (const auto map = sessions.lock()) {
                            retire_ended_session(*map, emit, session_id, owner_window, client.get());
                          }
                        });
                        return false;
                      })
      .detach();
}

void close_window_ssh_sessions(SshSessionRegistry& registry, const SshEventSink& emit,
                               const std::string& window_label) {
  const std::vector<std::string> ids = registry.sessions->read([&](const auto& entries) {
    std::vector<std::string> found;
    for (const auto& [id, entry] : entries) {
      if (entry.owner_window == window_label) found.push_back(id);
    }
    return found;
  });
  for (const std::string& id : ids) close_ssh_session(registry, emit, id);
}

}  // namespace qv
