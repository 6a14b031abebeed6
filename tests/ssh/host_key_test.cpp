#include "ssh/host_key.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "errors/app_error.h"
#include "json/decode.h"
#include "json/json.h"
#include "runtime/waits.h"
#include "ssh/records.h"
#include "ssh/wire.h"
#include "support/temp_dir.h"
#include "text/base64.h"

namespace qv {
namespace {

// "ssh-ed25519 AAAAC3Nza...rDK2", whose fingerprint ssh-keygen prints as below.
const std::string kKeyBase64 = "AAAAC3NzaC1lZDI1NTE5AAAAILOjXgrQpLLa4tUCFcTOCLYED79cwHuYatWiCSb9rDK2";
const std::string kKeyFingerprint = "SHA256:lrtNTgCnKe6Jh52fs6NXIsPkmCsnAiM/ap/JK+mbwOQ";

std::string key_blob() { return *text::base64_decode(kKeyBase64); }

std::string other_ed25519_blob() {
  std::string blob;
  wire::put_string(blob, "ssh-ed25519");
  wire::put_string(blob, std::string(32, '\x07'));
  return blob;
}

struct Emitted {
  std::string window;
  std::string event;
  Json payload;
};

class HostKeyCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    handler_ = SshClientHandler{};
    store_ = load_known_hosts_store(dir_.path());
    handler_.emit = [this](std::string_view window, std::string_view event, const Json& payload) {
      std::lock_guard lock(mutex_);
      emitted_.push_back({std::string(window), std::string(event), payload});
    };
    handler_.window_label = "main";
    handler_.session_id = "session-1";
    handler_.host = "srv";
    handler_.port = 2222;
    handler_.known_hosts = store_;
    handler_.pending = std::make_shared<PendingFingerprints>();
  }
  void TearDown() override { clear_wait_overrides(); }

  // Runs the check on its own thread, as the handshake does.
  std::future<bool> check(std::string blob) {
    return std::async(std::launch::async, [this, blob] { return verify_server_key(handler_, blob); });
  }

  void wait_pending() {
    for (int i = 0; i < 2000 && !handler_.pending->contains("session-1"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(handler_.pending->contains("session-1"));
  }

  std::vector<Emitted> emitted() {
    std::lock_guard lock(mutex_);
    return emitted_;
  }

  test::TempDir dir_;
  std::shared_ptr<KnownHostsStore> store_;
  SshClientHandler handler_;
  std::mutex mutex_;
  std::vector<Emitted> emitted_;
};

TEST(HostKeyIdentity, FingerprintIsOpenSshsForm) {
  const HostKeyIdentity identity = host_key_identity(key_blob());
  EXPECT_EQ(identity.key_type, "ssh-ed25519");
  EXPECT_EQ(identity.fingerprint, kKeyFingerprint);
  EXPECT_EQ(identity.fingerprint.size(), 50u);
  EXPECT_THROW(host_key_identity(std::string("\0\0\0\x09ssh", 7)), std::invalid_argument);
}

TEST_F(HostKeyCheck, KnownEqualKeyIsAcceptedSilently) {
  // The stored key type is not compared, only the fingerprint.
  save_known_host(*store_, "srv", 2222, KnownHostEntry{"ssh-rsa", kKeyFingerprint});
  const std::string before = test::read_file(dir_ / "known_hosts.json");
  EXPECT_TRUE(verify_server_key(handler_, key_blob()));
  EXPECT_TRUE(emitted().empty());
  EXPECT_EQ(*handler_.verified->lock(), (HostKeyIdentity{"ssh-ed25519", kKeyFingerprint}));
  EXPECT_EQ(test::read_file(dir_ / "known_hosts.json"), before);
}

TEST_F(HostKeyCheck, NewKeyAcceptedByItsWindowIsRemembered) {
  auto accepted = check(key_blob());
  wait_pending();
  // Another window cannot answer; the confirmation stays pending.
  try {
    handler_.pending->answer("session-1", "workspace-x", true);
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::PermissionDenied);
    EXPECT_EQ(error.message, "Permissão negada ao acessar \"confirmação de fingerprint desta janela\".");
  }
  handler_.pending->answer("session-1", "main", true);
  EXPECT_TRUE(accepted.get());

  const auto events = emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].window, "main");
  EXPECT_EQ(events[0].event, "ssh://fingerprint");
  EXPECT_EQ(events[0].payload, json::encode(SshFingerprintEvent{
                                   "session-1", HostKeyFingerprint{"ssh-ed25519", kKeyFingerprint, "srv", 2222, false}}));
  EXPECT_EQ(lookup_known_host(*store_, "srv", 2222), (KnownHostEntry{"ssh-ed25519", kKeyFingerprint}));
  EXPECT_EQ(Json::parse(test::read_file(dir_ / "known_hosts.json"))["srv:2222"]["fingerprint"], kKeyFingerprint);
  EXPECT_FALSE(lookup_known_host(*store_, "srv", 22));
  // A second answer finds nothing pending.
  try {
    handler_.pending->answer("session-1", "main", true);
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::NotFound);
    EXPECT_EQ(error.message, "\"confirmação de fingerprint pendente\" não foi encontrado.");
  }
}

TEST_F(HostKeyCheck, RefusalsSetTheFlagsAndWriteNothing) {
  struct Case {
    const char* name;
    bool stored;
    bool changed;
  };
  for (const Case& c : {Case{"novo", false, false}, Case{"mudou", true, true}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.stored) save_known_host(*store_, "srv", 2222, KnownHostEntry{"ssh-ed25519", kKeyFingerprint});
    auto accepted = check(other_ed25519_blob());
    wait_pending();
    handler_.pending->answer("session-1", "main", false);
    EXPECT_FALSE(accepted.get());
    EXPECT_TRUE(handler_.rejected->load());
    EXPECT_EQ(handler_.changed->load(), c.changed);
    EXPECT_EQ(emitted().back().payload["fingerprint"]["isChanged"], c.changed);
    EXPECT_FALSE(handler_.verified->lock()->has_value());
    const auto stored = lookup_known_host(*store_, "srv", 2222);
    EXPECT_EQ(stored.has_value(), c.stored);
    if (stored) {
      EXPECT_EQ(stored->fingerprint, kKeyFingerprint);
    }
  }
}

TEST_F(HostKeyCheck, AcceptedChangedKeyReplacesTheEntry) {
  save_known_host(*store_, "srv", 2222, KnownHostEntry{"ssh-ed25519", kKeyFingerprint});
  auto accepted = check(other_ed25519_blob());
  wait_pending();
  handler_.pending->answer("session-1", "main", true);
  EXPECT_TRUE(accepted.get());
  EXPECT_NE(lookup_known_host(*store_, "srv", 2222)->fingerprint, kKeyFingerprint);
  EXPECT_FALSE(handler_.rejected->load());
}

TEST_F(HostKeyCheck, UnansweredConfirmationExpiresAsARefusal) {
  override_wait("ssh.host_key_confirmation", std::chrono::milliseconds(50));
  EXPECT_FALSE(verify_server_key(handler_, key_blob()));
  EXPECT_TRUE(handler_.rejected->load());
  EXPECT_FALSE(handler_.pending->contains("session-1"));
  EXPECT_THROW(handler_.pending->answer("session-1", "main", true), AppError);
  EXPECT_FALSE(lookup_known_host(*store_, "srv", 2222));
}

TEST_F(HostKeyCheck, FailingEmitStillWaitsForTheAnswer) {
  handler_.emit = [](std::string_view, std::string_view, const Json&) { throw std::runtime_error("janela fechada"); };
  auto accepted = check(key_blob());
  wait_pending();
  handler_.pending->answer("session-1", "main", true);
  EXPECT_TRUE(accepted.get());
}

}  // namespace
}  // namespace qv
