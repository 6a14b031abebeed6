// The JSON forms of the records of records.h, compiled once.
#include "ssh/records.h"

#include "json/declared_forms.h"

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::SshStatus> {
  using Form = Enum<qv::SshStatus, JsonForm>;
  static constexpr std::string_view name = "SshStatus";
  static constexpr std::array variants{
      std::pair{SshStatus::Disconnected, std::string_view("disconnected")},
      std::pair{SshStatus::Connecting, std::string_view("connecting")},
      std::pair{SshStatus::Connected, std::string_view("connected")},
      std::pair{SshStatus::Error, std::string_view("error")},
  };
};

template <>
struct JsonForm<qv::SshStatusEvent> {
  using Form = Record<qv::SshStatusEvent, JsonForm>;
  static constexpr std::string_view name = "SshStatusEvent";
  static constexpr auto fields = std::tuple{
      Field{"sessionId", &SshStatusEvent::session_id},
      Field{"status", &SshStatusEvent::status},
  };
};

template <>
struct JsonForm<qv::HostKeyFingerprint> {
  using Form = Record<qv::HostKeyFingerprint, JsonForm>;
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
struct JsonForm<qv::SshFingerprintEvent> {
  using Form = Record<qv::SshFingerprintEvent, JsonForm>;
  static constexpr std::string_view name = "SshFingerprintEvent";
  static constexpr auto fields = std::tuple{
      Field{"sessionId", &SshFingerprintEvent::session_id},
      Field{"fingerprint", &SshFingerprintEvent::fingerprint},
  };
};

template <>
struct JsonForm<qv::SshTerminalData> {
  using Form = Record<qv::SshTerminalData, JsonForm>;
  static constexpr std::string_view name = "SshTerminalData";
  static constexpr auto fields = std::tuple{
      Field{"sessionId", &SshTerminalData::session_id},
      Field{"channelId", &SshTerminalData::channel_id},
      Field{"chunk", &SshTerminalData::chunk},
  };
};

template <>
struct JsonForm<qv::SshOpenWorkspaceEvent> {
  using Form = Record<qv::SshOpenWorkspaceEvent, JsonForm>;
  static constexpr std::string_view name = "SshOpenWorkspaceEvent";
  static constexpr auto fields = std::tuple{
      Field{"sessionId", &SshOpenWorkspaceEvent::session_id},
      Field{"channelId", &SshOpenWorkspaceEvent::channel_id},
      Field{"profileId", &SshOpenWorkspaceEvent::profile_id},
      Field{"path", &SshOpenWorkspaceEvent::path},
  };
};

template <>
struct JsonForm<qv::SshChannelClosedEvent> {
  using Form = Record<qv::SshChannelClosedEvent, JsonForm>;
  static constexpr std::string_view name = "SshChannelClosedEvent";
  static constexpr auto fields = std::tuple{
      Field{"sessionId", &SshChannelClosedEvent::session_id},
      Field{"channelId", &SshChannelClosedEvent::channel_id},
  };
};

template <>
struct JsonForm<qv::RemoteDirNotice> {
  using Form = Record<qv::RemoteDirNotice, JsonForm>;
  static constexpr std::string_view name = "RemoteDirNotice";
  static constexpr auto fields = std::tuple{
      Field{"requested", &RemoteDirNotice::requested},
      Field{"fellBackTo", &RemoteDirNotice::fell_back_to},
      Field{"reason", &RemoteDirNotice::reason},
  };
};

template <>
struct JsonForm<qv::SshConnectTimings> {
  using Form = Record<qv::SshConnectTimings, JsonForm>;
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
struct JsonForm<qv::SshConnectResult> {
  using Form = Record<qv::SshConnectResult, JsonForm>;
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
struct JsonForm<qv::ForwardInfo> {
  using Form = Record<qv::ForwardInfo, JsonForm>;
  static constexpr std::string_view name = "ForwardInfo";
  static constexpr auto fields = std::tuple{
      Field{"forwardId", &ForwardInfo::forward_id},   Field{"profileId", &ForwardInfo::profile_id},
      Field{"localPort", &ForwardInfo::local_port},   Field{"remoteHost", &ForwardInfo::remote_host},
      Field{"remotePort", &ForwardInfo::remote_port},
  };
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::SshStatus)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::SshStatusEvent)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::HostKeyFingerprint)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::SshFingerprintEvent)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::SshTerminalData)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::SshOpenWorkspaceEvent)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::SshChannelClosedEvent)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::RemoteDirNotice)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::SshConnectTimings)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::SshConnectResult)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::ForwardInfo)

}  // namespace qv::json
