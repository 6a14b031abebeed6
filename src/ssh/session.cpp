#include "ssh/session.h"

#include <atomic>
#include <stdexcept>
#include <variant>

#include <fmt/format.h>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/decode.h"
#include "json/json.h"
#include "logging/log.h"
#include "profiles/profile_store.h"
#include "runtime/deadline.h"
#include "runtime/oneshot.h"
#include "runtime/task_pool.h"
#include "ssh/connection.h"
#include "ssh/host_key.h"
#include "ssh/known_hosts.h"
#include "ssh/relay.h"
#include "ssh/session_registry.h"
#include "ssh/sftp_client.h"
#include "ssh/transport.h"
#include "text/uuid.h"

namespace qv {
namespace {

constexpr std::string_view kRemoteDirReason = "O diretório inicial não existe ou não pôde ser acessado.";

bool passed(Deadline deadline) { return std::chrono::steady_clock::now() >= deadline; }

void emit_status(const SshConnectContext& context, const std::string& session_id, SshStatus status) {
  if (!context.emit) return;
  try {
    context.emit(context.owner_window, kSshStatusEvent, json::encode(SshStatusEvent{session_id, status}));
  } catch (...) {
    // A window that cannot be reached changes nothing here.
  }
}

// Runs the key exchange on a task of its own, so that a server that stalls
// inside the library cannot hold the connect past `deadline`: the stream is
// shut down then. Gives the server's host key.
std::string run_handshake(const std::shared_ptr<SshClientSession>& session, Deadline deadline) {
  using Outcome = std::variant<std::string, SshFailure>;
  auto [promise, future] = OneShot<Outcome>::make();
  task_pool().spawn([session = session, promise = promise, deadline]() mutable {
    Outcome outcome;
    try {
      session->handshake(deadline);
      outcome = session->server_key_blob();
    } catch (const SshError& failure) {
      outcome = failure.failure();
    } catch (const std::exception& failure) {
      outcome = SshFailure{SshFailureKind::Other, failure.what()};
    }
    // Given back before the answer, so that the connect holds the only
    // reference when it goes on.
    session.reset();
    promise.set(std::move(outcome));
  });
  std::optional<Outcome> outcome = future.wait_for(deadline - std::chrono::steady_clock::now());
  if (!outcome) {
    session->abort();
    throw timeout_error();
  }
  if (const SshFailure* failure = std::get_if<SshFailure>(&*outcome)) throw app_error_from_ssh(*failure);
  return std::move(std::get<std::string>(*outcome));
}

// The stream of a connection through the ProxyJump session: a direct-tcpip
// channel of that session relayed over a socket pair.
std::pair<UniqueFd, std::shared_ptr<ChannelRelay>> proxy_jump_stream(const SshConnectContext& context,
                                                                    const Profile& profile, const std::string& host,
                                                                    std::uint16_t port) {
  const std::string& jump_profile = *profile.ssh_proxy_profile_id;
  // Only the look-up runs under the registry's read lock; the channel open
  // waits on the network without it, so that no registry writer waits on a
  // slow jump host. A jump session that goes away meanwhile fails the open.
  const std::shared_ptr<SshConnection> jump =
      context.registry->sessions->read([&](const auto& entries) -> std::shared_ptr<SshConnection> {
        for (const auto& [id, entry] : entries) {
          if (entry.owner_window == context.owner_window && entry.profile_id == jump_profile && entry.is_connected()) {
            return entry.client;
          }
        }
        return nullptr;
      });
  if (!jump) throw validation_error("Conecte o perfil ProxyJump antes de abrir o destino.");
  std::optional<SshChannel> channel;
  try {
    channel.emplace(jump->open_direct_tcpip(host, port, "127.0.0.1", 0, deadline_after(kProxyJumpChannelWait.get())));
  } catch (const SshTimeout&) {
    throw timeout_error();
  } catch (const SshError& failure) {
    throw app_error_from_ssh(failure.failure());
  }
  auto [ours, relayed] = stream_socket_pair();
  auto relay = std::make_shared<ChannelRelay>(std::move(*channel), std::move(relayed));
  return {std::move(ours), std::move(relay)};
}

void record_connect_spans(PerformanceRecorder& performance, const SshConnectTimings& t) {
  performance.record("ssh.connect.total", t.total_ms, 0, 1, 0);
  performance.record("connection.total", t.total_ms, 0, 1, 0);
  performance.record("connection.dns", t.dns_ms, 0, 1, 1);
  performance.record("connection.tcp", t.tcp_ms, 0, 1, 1);
  performance.record("connection.handshake", t.handshake_ms, 0, 1, 2);
  performance.record("connection.auth", t.authentication_ms, 0, 1, 1);
  performance.record("connection.sftp", t.sftp_setup_ms, 0, 1, 2);
  performance.record("ssh.tcp", t.tcp_ms, 0, 1, 1);
  performance.record("ssh.handshake", t.handshake_ms, 0, 1, 2);
  performance.record("ssh.auth", t.authentication_ms, 0, 1, 1);
  performance.record("ssh.sftp.open", t.sftp_setup_ms, 0, 1, 2);
  performance.record("ssh.sftp.stat", t.initial_path_ms, 0, 1, 1);
}

// The stream to the profile's server (direct, or through its ProxyJump
// session) and the SSH handshake on it: the client session and the server's
// host key. Records the DNS and TCP times; `shaking` is when the handshake
// began.
std::pair<std::shared_ptr<SshClientSession>, std::string> open_handshaken(const SshConnectContext& context,
                                                                         const Profile& profile,
                                                                         SshConnectTimings& timings,
                                                                         std::chrono::steady_clock::time_point& shaking) {
  if (!profile.host || profile.host->empty()) throw validation_error("Perfil sem host configurado.");
  if (!profile.port || *profile.port == 0) throw validation_error("Perfil sem porta configurada.");
  const std::string& host = *profile.host;
  const std::uint16_t port = *profile.port;
  UniqueFd stream;
  std::shared_ptr<ChannelRelay> relay;
  if (profile.ssh_proxy_profile_id) {
    if (*profile.ssh_proxy_profile_id == profile.id) {
      throw validation_error("Um perfil SSH não pode usar a si mesmo como ProxyJump.");
    }
    const auto opened = std::chrono::steady_clock::now();
    std::tie(stream, relay) = proxy_jump_stream(context, profile, host, port);
    timings.tcp_ms = elapsed_ms(opened);
  } else {
    const auto resolving = std::chrono::steady_clock::now();
    const SocketAddress address = resolve_first_address(host, port, kConnectDnsWait.get());
    timings.dns_ms = elapsed_ms(resolving);
    const auto connecting = std::chrono::steady_clock::now();
    stream = tcp_connect(address, kConnectTcpWait.get());
    timings.tcp_ms = elapsed_ms(connecting);
  }
  std::shared_ptr<SshClientSession> session;
  try {
    session = std::make_shared<SshClientSession>(std::move(stream), host);
  } catch (const SshError& failure) {
    throw app_error_from_ssh(failure.failure());
  }
  if (relay) session->keep_alive_with(relay);
  shaking = std::chrono::steady_clock::now();
  std::string server_key = run_handshake(session, shaking + kHandshakeWait.get());
  return {std::move(session), std::move(server_key)};
}

// The refusal of a further connection whose server showed another host key
// than the one the session confirmed, naming both.
AppError further_host_key_error(std::string_view confirmed, std::string_view shown) {
  AppError error = fingerprint_changed_error();
  error.message = fmt::format("{} A sessão confirmou {} e uma nova conexão ao mesmo servidor recebeu {}.",
                              error.message, openssh_fingerprint(confirmed), openssh_fingerprint(shown));
  return error;
}

// Further connections for the SFTP channels of a session whose own took the
// server's limit of sessions: the same way and login, and the host key
// accepted for the session, never a question to the user.
SshReconnect further_connections(const SshConnectContext& context, const Profile& profile, std::string server_key) {
  return [registry = std::weak_ptr<SshSessionRegistry>(context.registry),
          profiles = std::weak_ptr<ProfileStore>(context.profiles), window = context.owner_window, auth = context.auth,
          profile, server_key = std::move(server_key)](Deadline, const CancellationToken*) {
    SshConnectContext again;
    again.owner_window = window;
    again.registry = registry.lock();
    again.profiles = profiles.lock();
    again.auth = auth;
    if (!again.registry || !again.profiles) throw internal_error("a aplicação encerrou as sessões SSH");
    SshConnectTimings unused;
    std::chrono::steady_clock::time_point shaking;
    auto [session, key] = open_handshaken(again, profile, unused, shaking);
    if (key != server_key) throw further_host_key_error(server_key, key);
    authenticate_ssh_session(*session, profile, again.profiles->credentials(), auth);
    try {
      return SshConnection::start(std::move(session), ssh_connection_options(profile));
    } catch (const SshError& failure) {
      throw app_error_from_ssh(failure.failure());
    }
  };
}

SshConnectResult connect_new_session(const SshConnectContext& context, const Profile& profile,
                                     const std::string& session_id, std::chrono::steady_clock::time_point start) {
  SshConnectTimings timings;
  SshSessionRegistry& registry = *context.registry;
  const std::optional<KnownHostEntry> known =
      profile.host && profile.port ? lookup_known_host(*registry.known_hosts, *profile.host, *profile.port)
                                   : std::nullopt;

  std::chrono::steady_clock::time_point shaking;
  auto [session, server_key] = open_handshaken(context, profile, timings, shaking);
  const std::string& host = *profile.host;
  const std::uint16_t port = *profile.port;

  SshClientHandler handler;
  handler.emit = context.emit;
  handler.window_label = context.owner_window;
  handler.session_id = session_id;
  handler.host = host;
  handler.known_hosts = registry.known_hosts;
  handler.pending = registry.pending_fingerprints;
  handler.port = port;

  // The handshake limit is the server's: the user's time to answer a host-key
  // question is bounded by the question's own limit, never blamed on the
  // server as a time-out.
  bool accepted = false;
  try {
    accepted = verify_server_key(handler, server_key);
  } catch (const std::invalid_argument& unreadable) {
    throw app_error_from_ssh(SshFailure{SshFailureKind::Other, unreadable.what()});
  }
  if (!accepted) throw handler.changed->load() ? fingerprint_changed_error() : fingerprint_rejected_error();
  timings.handshake_ms = elapsed_ms(shaking);

  const auto authenticating = std::chrono::steady_clock::now();
  authenticate_ssh_session(*session, profile, context.profiles->credentials(), context.auth);
  timings.authentication_ms = elapsed_ms(authenticating);

  const std::optional<HostKeyIdentity> identity = *handler.verified->lock();
  if (!identity) throw validation_error("A sessão SSH não possui uma identidade de servidor confirmada.");
  if (!profile.username || profile.username->empty()) throw validation_error("Perfil sem usuário configurado.");
  timings.fingerprint_confirmation_required = !known || known->fingerprint != identity->fingerprint;

  std::shared_ptr<SshConnection> connection;
  try {
    connection = SshConnection::start(std::move(session), ssh_connection_options(profile));
  } catch (const SshError& failure) {
    throw app_error_from_ssh(failure.failure());
  }
  SftpStartResult sftp =
      open_sftp_subsystem(*connection, profile.remote_dir, deadline_after(kSftpStartWait.get()),
                          context.registry->performance, further_connections(context, profile, server_key));
  timings.sftp_setup_ms = sftp.sftp_setup_ms;
  timings.initial_path_ms = sftp.initial_path_ms;

  timings.total_ms = elapsed_ms(start);
  record_connect_spans(*context.registry->performance, timings);

  SshSessionEntry entry;
  entry.owner_window = context.owner_window;
  entry.profile_id = profile.id;
  entry.target = SshSessionTarget{profile.id, *profile.username, host, identity->key_type, identity->fingerprint,
                                  port};
  entry.initial_path = sftp.initial_path;
  entry.client = connection;
  entry.sftp = sftp.client;
  entry.status = SshStatus::Connected;
  registry.sessions->write([&](auto& entries) { entries.insert_or_assign(session_id, std::move(entry)); });

  try {
    context.profiles->mark_profile_connected(profile.id);
  } catch (const std::exception& failure) {
    log::warn(log::kSshSession, "não foi possível registrar a última conexão do perfil",
              {{"profile_id", profile.id}, {"error", failure.what()}});
  }
  emit_status(context, session_id, SshStatus::Connected);
  watch_ssh_channel_close(registry.sessions, connection, context.emit, session_id, context.owner_window);

  SshConnectResult result;
  result.session_id = session_id;
  result.initial_path = std::move(sftp.initial_path);
  result.remote_dir_notice = std::move(sftp.notice);
  result.performance = timings;
  return result;
}

}  // namespace

SshConnectionOptions ssh_connection_options(const Profile& profile) {
  SshConnectionOptions options;
  if (profile.keep_alive) {
    options.keepalive_interval = std::chrono::seconds(std::max<std::uint32_t>(profile.keep_alive_interval_secs, 1));
  }
  return options;
}

std::string resolve_sftp_home(SftpClient& client, Deadline deadline) {
  try {
    return client.realpath(".", SftpCall{deadline, nullptr});
  } catch (const SftpError&) {
    return "/";
  }
}

SftpStartResult open_sftp_subsystem(SshConnection& connection, const std::optional<std::string>& remote_dir,
                                    Deadline deadline, std::shared_ptr<PerformanceRecorder> performance,
                                    SshReconnect reconnect) {
  SftpStartResult result;
  const auto setting_up = std::chrono::steady_clock::now();
  // A channel given up for a held request is replaced on the same connection
  // while it lives, and on a further one of SFTP's own once the server
  // refuses it more (the client runs one replacement at a time).
  // A further connection that met another host key than the session's is
  // never tried again: the session's calls answer that refusal from then on,
  // until the user connects the profile anew.
  struct Channels {
    std::weak_ptr<SshConnection> session;
    std::shared_ptr<SshConnection> further;
    SshReconnect reconnect;
    std::optional<AppError> refused;
  };
  auto channels =
      std::make_shared<Channels>(Channels{connection.weak_from_this(), nullptr, std::move(reconnect), std::nullopt});
  SftpReopen reopen = [channels](const SftpCall& call) -> std::unique_ptr<SftpStream> {
    const std::shared_ptr<SshConnection> session = channels->session.lock();
    if (!session || session->is_closed()) {
      throw SftpError(SftpError::Kind::ConnectionLost, "a conexão SSH foi encerrada");
    }
    const Deadline until = std::min(call.deadline, deadline_after(kSftpStartWait.get()));
    const auto open_on = [&](SshConnection& on) {
      SshChannel channel = on.open_session_channel(until, call.cancel);
      channel.request_subsystem("sftp", false, until);
      return sftp_channel_stream(std::move(channel));
    };
    std::shared_ptr<SshConnection> current = channels->further ? channels->further : session;
    try {
      try {
        return open_on(*current);
      } catch (const SshTimeout&) {
        throw;
      } catch (const SshCanceled&) {
        throw;
      } catch (const SshError&) {
        if (!channels->reconnect || (current == session && session->is_closed())) throw;
      }
      // Every channel of the connection in use now was given up: a new
      // connection takes over, and that one goes.
      if (channels->refused) throw *channels->refused;
      std::shared_ptr<SshConnection> fresh;
      try {
        fresh = channels->reconnect(until, call.cancel);
      } catch (const AppError& failure) {
        if (failure.kind == AppErrorKind::FingerprintChanged) {
          channels->refused = failure;
          throw;
        }
        if (failure.kind == AppErrorKind::Timeout) {
          throw SftpError(SftpError::Kind::Timeout, "a nova conexão SFTP não respondeu a tempo");
        }
        throw SftpError(SftpError::Kind::ConnectionLost, "nova conexão SFTP recusada: " + failure.message);
      }
      if (channels->further) channels->further->disconnect();
      channels->further = fresh;
      return open_on(*fresh);
    } catch (const SshTimeout&) {
      throw SftpError(SftpError::Kind::Timeout, "o novo canal SFTP não abriu a tempo");
    } catch (const SshCanceled&) {
      throw SftpError(SftpError::Kind::Canceled, "requisição SFTP cancelada");
    } catch (const SshError& failure) {
      throw SftpError(SftpError::Kind::ConnectionLost, std::string("novo canal SFTP recusado: ") + failure.what());
    }
  };
  try {
    SshChannel channel = connection.open_session_channel(deadline);
    // The answer to the subsystem request is not awaited: a refused subsystem
    // shows up as a failure of the client's start.
    channel.request_subsystem("sftp", false, deadline);
    result.client = SftpClient::start(sftp_channel_stream(std::move(channel)), SftpCall{deadline, nullptr},
                                      std::move(performance), std::move(reopen));
  } catch (const SshTimeout&) {
    throw timeout_error();
  } catch (const SshError& failure) {
    if (passed(deadline)) throw timeout_error();
    throw app_error_from_ssh(failure.failure());
  } catch (const SftpError& failure) {
    if (passed(deadline)) throw timeout_error();
    throw app_error_from_sftp(failure.what());
  }
  result.sftp_setup_ms = elapsed_ms(setting_up);

  const auto checking = std::chrono::steady_clock::now();
  if (remote_dir) {
    try {
      result.initial_path = result.client->realpath(*remote_dir, SftpCall{deadline, nullptr});
    } catch (const SftpError&) {
      if (passed(deadline)) throw timeout_error();
      result.initial_path = resolve_sftp_home(*result.client, deadline);
      result.notice = RemoteDirNotice{*remote_dir, result.initial_path, std::string(kRemoteDirReason)};
    }
  } else {
    result.initial_path = resolve_sftp_home(*result.client, deadline);
  }
  if (passed(deadline)) throw timeout_error();
  result.initial_path_ms = elapsed_ms(checking);
  return result;
}

SshConnectResult connect_ssh_profile(const SshConnectContext& context, const std::string& profile_id) {
  const auto start = std::chrono::steady_clock::now();
  SshSessionRegistry& registry = *context.registry;

  struct Reusable {
    std::string session_id;
    std::string initial_path;
  };
  const std::optional<Reusable> reusable = registry.sessions->read([&](const auto& entries) {
    for (const auto& [id, entry] : entries) {
      if (entry.owner_window == context.owner_window && entry.profile_id == profile_id && entry.is_connected()) {
        return std::optional<Reusable>(Reusable{id, entry.initial_path});
      }
    }
    return std::optional<Reusable>();
  });
  if (reusable) {
    SshConnectResult result;
    result.session_id = reusable->session_id;
    result.initial_path = reusable->initial_path;
    result.performance.total_ms = elapsed_ms(start);
    result.performance.reused = true;
    context.registry->performance->record("ssh.connect.total", result.performance.total_ms, 0, 1, 0);
    return result;
  }

  const Profile profile = context.profiles->get_profile(profile_id);
  const std::string session_id = text::new_uuid_v4();
  emit_status(context, session_id, SshStatus::Connecting);
  try {
    return connect_new_session(context, profile, session_id, start);
  } catch (...) {
    emit_status(context, session_id, SshStatus::Error);
    throw;
  }
}

}  // namespace qv
