#include "ssh/records.h"

#include <gtest/gtest.h>

#include "json/decode.h"
#include "json/json.h"
#include "json/write.h"
#include "ssh/health.h"

namespace qv {
namespace {

TEST(SshRecords, ConnectResultKeepsKeyOrderAndWritesNulls) {
  SshConnectResult result;
  result.session_id = "s";
  result.initial_path = "/home/u";
  result.performance = SshConnectTimings{7, 1, 2, 3, 4, 5, 6, true, false};
  EXPECT_EQ(json::write_compact(json::encode(result)),
            R"({"sessionId":"s","primaryChannelId":null,"initialPath":"/home/u","remoteDirNotice":null,)"
            R"("performance":{"totalMs":7,"dnsMs":1,"tcpMs":2,"handshakeMs":3,)"
            R"("fingerprintConfirmationRequired":true,"authenticationMs":4,"sftpSetupMs":5,"initialPathMs":6,)"
            R"("reused":false}})");

  result.remote_dir_notice = RemoteDirNotice{"app", "/home/u", "motivo"};
  EXPECT_EQ(json::encode(result)["remoteDirNotice"],
            Json::parse(R"({"requested":"app","fellBackTo":"/home/u","reason":"motivo"})"));
}

TEST(SshRecords, EventPayloads) {
  const SshFingerprintEvent event{"id", HostKeyFingerprint{"ssh-ed25519", "SHA256:x", "srv", 65022, true}};
  EXPECT_EQ(json::write_compact(json::encode(event)),
            R"({"sessionId":"id","fingerprint":{"keyType":"ssh-ed25519","fingerprint":"SHA256:x","host":"srv",)"
            R"("port":65022,"isChanged":true}})");
  for (const auto& [status, text] : std::vector<std::pair<SshStatus, std::string>>{
           {SshStatus::Disconnected, "disconnected"},
           {SshStatus::Connecting, "connecting"},
           {SshStatus::Connected, "connected"},
           {SshStatus::Error, "error"}}) {
    EXPECT_EQ(json::write_compact(json::encode(SshStatusEvent{"id", status})),
              R"({"sessionId":"id","status":")" + text + R"("})");
  }
  EXPECT_EQ(json::write_compact(json::encode(ForwardInfo{"f", "p", 40000, "db", 5432})),
            R"({"forwardId":"f","profileId":"p","localPort":40000,"remoteHost":"db","remotePort":5432})");
}

TEST(SshRecords, LatencySampleIsCompactWithItsTwoMembers) {
  EXPECT_EQ(json::write_compact(serialize_latency_sample(3, 1700000000000)),
            R"({"rttMs":3,"sampledAtMs":1700000000000})");
}

}  // namespace
}  // namespace qv
