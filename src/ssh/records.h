// The JSON forms the SSH area sends to the UI: the "ssh://" event payloads,
// the result of `connect` and the forward descriptions. Keys are written in
// declaration order and an absent optional value is written as null.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/decode.h"

namespace qv {

inline constexpr std::string_view kSshStatusEvent = "ssh://status";
inline constexpr std::string_view kSshFingerprintEvent = "ssh://fingerprint";
inline constexpr std::string_view kSshDataEvent = "ssh://data";
inline constexpr std::string_view kSshOpenWorkspaceEvent = "ssh://open-workspace";
inline constexpr std::string_view kSshChannelClosedEvent = "ssh://channelClosed";

enum class SshStatus { Disconnected, Connecting, Connected, Error };

struct SshStatusEvent {
  std::string session_id;
  SshStatus status = SshStatus::Disconnected;
};

// The server key shown to the user for confirmation.
struct HostKeyFingerprint {
  std::string key_type;
  std::string fingerprint;
  std::string host;
  std::uint16_t port = 0;
  bool is_changed = false;
};

struct SshFingerprintEvent {
  std::string session_id;
  HostKeyFingerprint fingerprint;
};

struct SshTerminalData {
  std::string session_id;
  std::string channel_id;
  std::string chunk;
};

struct SshOpenWorkspaceEvent {
  std::string session_id;
  std::string channel_id;
  std::string profile_id;
  std::string path;
};

struct SshChannelClosedEvent {
  std::string session_id;
  std::string channel_id;
};

// Present when the session could not start in the folder the profile asked for.
struct RemoteDirNotice {
  std::string requested;
  std::string fell_back_to;
  std::string reason;
  friend bool operator==(const RemoteDirNotice&, const RemoteDirNotice&) = default;
};

// Whole milliseconds of each phase of one `connect`.
struct SshConnectTimings {
  std::uint64_t total_ms = 0;
  std::uint64_t dns_ms = 0;
  std::uint64_t tcp_ms = 0;
  std::uint64_t handshake_ms = 0;
  std::uint64_t authentication_ms = 0;
  std::uint64_t sftp_setup_ms = 0;
  std::uint64_t initial_path_ms = 0;
  bool fingerprint_confirmation_required = false;
  bool reused = false;
};

struct SshConnectResult {
  std::string session_id;
  std::optional<std::string> primary_channel_id;  // always null from `connect`
  std::string initial_path;
  std::optional<RemoteDirNotice> remote_dir_notice;
  SshConnectTimings performance;
};

struct ForwardInfo {
  std::string forward_id;
  std::string profile_id;
  std::uint16_t local_port = 0;
  std::string remote_host;
  std::uint16_t remote_port = 0;
};

}  // namespace qv

template <>
struct qv::json::Codec<qv::SshStatus> : qv::json::Enum<qv::SshStatus> {
  static constexpr std::string_view name = "SshStatus";
  static constexpr std::array variants{
      std::pair{SshStatus::Disconnected, std::string_view("disconnected")},
      std::pair{SshStatus::Connecting, std::string_view("connecting")},
      std::pair{SshStatus::Connected, std::string_view("connected")},
      std::pair{SshStatus::Error, std::string_view("error")},
  };
};

template <>
struct qv::json::Codec<qv::SshStatusEvent> : qv::json::Record<qv::SshStatusEvent> {
  static constexpr std::string_view name = "SshStatusEvent";
  static constexpr auto fields = std::tuple{
      Field{"sessionId", &SshStatusEvent::session_id},
      Field{"status", &SshStatusEvent::status},
  };
};

template <>
struct qv::json::Codec<qv::HostKeyFingerprint> : qv::json::Record<qv::HostKeyFingerprint> {
  static constexpr std::string_view name = "HostKeyFingerprint";
  static constexpr auto fields = std::tuple{
      Field{"keyType", &HostKeyFingerprint::key_type},
      Field{"fingerprint", &HostKeyFingerprint::fingerprint},
      Field{"host", &HostKeyFingerprint::host},
      Field{"port", &HostKeyFingerprint::port},
      Field{"isChanged", &HostKeyFingerprint::is_changed},
  };
};

template <>
struct qv::json::Codec<qv::SshFingerprintEvent> : qv::json::Record<qv::SshFingerprintEvent> {
  static constexpr std::string_view name = "SshFingerprintEvent";
  static constexpr auto fields = std::tuple{
      Field{"sessionId", &SshFingerprintEvent::session_id},
      Field{"fingerprint", &SshFingerprintEvent::fingerprint},
  };
};

template <>
struct qv::json::Codec<qv::SshTerminalData> : qv::json::Record<qv::SshTerminalData> {
  static constexpr std::string_view name = "SshTerminalData";
  static constexpr auto fields = std::tuple{
      Field{"sessionId", &SshTerminalData::session_id},
      Field{"channelId", &SshTerminalData::channel_id},
      Field{"chunk", &SshTerminalData::chunk},
  };
};

template <>
struct qv::json::Codec<qv::SshOpenWorkspaceEvent> : qv::json::Record<qv::SshOpenWorkspaceEvent> {
  static constexpr std::string_view name = "SshOpenWorkspaceEvent";
  static constexpr auto fields = std::tuple{
      Field{"sessionId", &SshOpenWorkspaceEvent::session_id},
      Field{"channelId", &SshOpenWorkspaceEvent::channel_id},
      Field{"profileId", &SshOpenWorkspaceEvent::profile_id},
      Field{"path", &SshOpenWorkspaceEvent::path},
  };
};

template <>
struct qv::json::Codec<qv::SshChannelClosedEvent> : qv::json::Record<qv::SshChannelClosedEvent> {
  static constexpr std::string_view name = "SshChannelClosedEvent";
  static constexpr auto fields = std::tuple{
      Field{"sessionId", &SshChannelClosedEvent::session_id},
      Field{"channelId", &SshChannelClosedEvent::channel_id},
  };
};

template <>
struct qv::json::Codec<qv::RemoteDirNotice> : qv::json::Record<qv::RemoteDirNotice> {
  static constexpr std::string_view name = "RemoteDirNotice";
  static constexpr auto fields = std::tuple{
      Field{"requested", &RemoteDirNotice::requested},
      Field{"fellBackTo", &RemoteDirNotice::fell_back_to},
      Field{"reason", &RemoteDirNotice::reason},
  };
};

template <>
struct qv::json::Codec<qv::SshConnectTimings> : qv::json::Record<qv::SshConnectTimings> {
  static constexpr std::string_view name = "SshConnectTimings";
  static constexpr auto fields = std::tuple{
      Field{"totalMs", &SshConnectTimings::total_ms},
      Field{"dnsMs", &SshConnectTimings::dns_ms},
      Field{"tcpMs", &SshConnectTimings::tcp_ms},
      Field{"handshakeMs", &SshConnectTimings::handshake_ms},
      Field{"fingerprintConfirmationRequired", &SshConnectTimings::fingerprint_confirmation_required},
      Field{"authenticationMs", &SshConnectTimings::authentication_ms},
      Field{"sftpSetupMs", &SshConnectTimings::sftp_setup_ms},
      Field{"initialPathMs", &SshConnectTimings::initial_path_ms},
      Field{"reused", &SshConnectTimings::reused},
  };
};

template <>
struct qv::json::Codec<qv::SshConnectResult> : qv::json::Record<qv::SshConnectResult> {
  static constexpr std::string_view name = "SshConnectResult";
  static constexpr auto fields = std::tuple{
      Field{"sessionId", &SshConnectResult::session_id},
      Field{"primaryChannelId", &SshConnectResult::primary_channel_id},
      Field{"initialPath", &SshConnectResult::initial_path},
      Field{"remoteDirNotice", &SshConnectResult::remote_dir_notice},
      Field{"performance", &SshConnectResult::performance},
  };
};

template <>
struct qv::json::Codec<qv::ForwardInfo> : qv::json::Record<qv::ForwardInfo> {
  static constexpr std::string_view name = "ForwardInfo";
  static constexpr auto fields = std::tuple{
      Field{"forwardId", &ForwardInfo::forward_id},
      Field{"profileId", &ForwardInfo::profile_id},
      Field{"localPort", &ForwardInfo::local_port},
      Field{"remoteHost", &ForwardInfo::remote_host},
      Field{"remotePort", &ForwardInfo::remote_port},
  };
};
