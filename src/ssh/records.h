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

#include "json/codec_fwd.h"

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
struct qv::json::Codec<qv::SshStatus> : qv::json::Declared<qv::SshStatus> {};
QV_JSON_DECLARED(qv::SshStatus)

template <>
struct qv::json::Codec<qv::SshStatusEvent> : qv::json::Declared<qv::SshStatusEvent> {};
QV_JSON_DECLARED(qv::SshStatusEvent)

template <>
struct qv::json::Codec<qv::HostKeyFingerprint> : qv::json::Declared<qv::HostKeyFingerprint> {};
QV_JSON_DECLARED(qv::HostKeyFingerprint)

template <>
struct qv::json::Codec<qv::SshFingerprintEvent> : qv::json::Declared<qv::SshFingerprintEvent> {};
QV_JSON_DECLARED(qv::SshFingerprintEvent)

template <>
struct qv::json::Codec<qv::SshTerminalData> : qv::json::Declared<qv::SshTerminalData> {};
QV_JSON_DECLARED(qv::SshTerminalData)

template <>
struct qv::json::Codec<qv::SshOpenWorkspaceEvent> : qv::json::Declared<qv::SshOpenWorkspaceEvent> {};
QV_JSON_DECLARED(qv::SshOpenWorkspaceEvent)

template <>
struct qv::json::Codec<qv::SshChannelClosedEvent> : qv::json::Declared<qv::SshChannelClosedEvent> {};
QV_JSON_DECLARED(qv::SshChannelClosedEvent)

template <>
struct qv::json::Codec<qv::RemoteDirNotice> : qv::json::Declared<qv::RemoteDirNotice> {};
QV_JSON_DECLARED(qv::RemoteDirNotice)

template <>
struct qv::json::Codec<qv::SshConnectTimings> : qv::json::Declared<qv::SshConnectTimings> {};
QV_JSON_DECLARED(qv::SshConnectTimings)

template <>
struct qv::json::Codec<qv::SshConnectResult> : qv::json::Declared<qv::SshConnectResult> {};
QV_JSON_DECLARED(qv::SshConnectResult)

template <>
struct qv::json::Codec<qv::ForwardInfo> : qv::json::Declared<qv::ForwardInfo> {};
QV_JSON_DECLARED(qv::ForwardInfo)
