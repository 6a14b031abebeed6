#include <gtest/gtest.h>

#include <libssh/libssh.h>

#include "ssh/ppk.h"
#include "ssh/private_key.h"
#include "ssh_test_env.h"
#include "support/services.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

class PrivateKeyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVICE("QV_TEST_SSH_KEYS_DIR");
    server_ = test::ssh_test_server();
  }
  std::string key(const std::string& name) { return test::read_file(server_.keys / name); }

  test::SshTestServer server_;
};

TEST_F(PrivateKeyFiles, EveryFormatDecodesWithItsPassphraseOnly) {
  struct Case {
    const char* file;
    bool encrypted;
  };
  const Case cases[] = {{"openssh_ed25519", false},   {"openssh_ed25519_enc", true}, {"rsa_pkcs8.pem", false},
                        {"rsa_pkcs8_enc.pem", true},  {"rsa_pkcs1.pem", false},      {"rsa_pkcs1_enc.pem", true},
                        {"ec_sec1.pem", false},       {"ppk2_rsa.ppk", false},       {"ppk2_rsa_enc.ppk", true},
                        {"ppk3_ed25519.ppk", false},  {"ppk3_ed25519_enc.ppk", true}, {"ppk3_ecdsa384_enc.ppk", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string text = key(c.file);
    EXPECT_TRUE(decode_private_key(text, server_.passphrase));
    // A plain key ignores a passphrase it does not need.
    if (!c.encrypted) {
      EXPECT_TRUE(decode_private_key(text, std::nullopt));
    }
    if (c.encrypted) {
      EXPECT_THROW(decode_private_key(text, std::nullopt), PrivateKeyError);
      EXPECT_THROW(decode_private_key(text, std::string_view("errada")), PrivateKeyError);
      EXPECT_THROW(decode_private_key(text, std::string_view("")), PrivateKeyError);
    }
  }
}

TEST_F(PrivateKeyFiles, PuttyKeyMatchesItsPublicKey) {
  for (const char* file : {"ppk2_rsa.ppk", "ppk3_ed25519_enc.ppk", "ppk3_ecdsa384_enc.ppk"}) {
    SCOPED_TRACE(file);
    const std::string text = key(file);
    SshKeyPtr decoded = decode_private_key(text, server_.passphrase);
    char* exported = nullptr;
    ASSERT_EQ(ssh_pki_export_pubkey_base64(decoded.get(), &exported), SSH_OK);
    // The file's own public lines, joined.
    std::string public_lines;
    std::istringstream lines(text);
    std::string line;
    int remaining = -1;
    while (std::getline(lines, line)) {
      if (remaining > 0) {
        public_lines += line;
        --remaining;
      } else if (line.starts_with("Public-Lines: ")) {
        remaining = std::stoi(line.substr(14));
      }
    }
    EXPECT_EQ(std::string(exported), public_lines);
    ssh_string_free_char(exported);
  }
}

TEST_F(PrivateKeyFiles, DamagedPuttyFilesAreRefused) {
  const std::string plain = key("ppk3_ed25519.ppk");
  std::string tampered_mac = plain;
  const auto mac = tampered_mac.find("Private-MAC: ") + 13;
  tampered_mac[mac] = tampered_mac[mac] == '0' ? '1' : '0';
  std::string truncated = plain.substr(0, plain.find("Private-MAC"));
  std::string v1 = plain;
  v1.replace(0, std::string("PuTTY-User-Key-File-3").size(), "PuTTY-User-Key-File-1");
  std::string greedy = key("ppk3_ed25519_enc.ppk");
  const auto memory = greedy.find("Argon2-Memory: ") + 15;
  greedy.replace(memory, greedy.find('\n', memory) - memory, "4294967295");
  for (const std::string* damaged : {&tampered_mac, &truncated, &v1, &greedy}) {
    EXPECT_THROW(putty_key_to_openssh(*damaged, server_.passphrase), PuttyKeyError);
    EXPECT_THROW(decode_private_key(*damaged, server_.passphrase), PrivateKeyError);
  }
  EXPECT_THROW(decode_private_key("\xff\xfe not a key", std::nullopt), PrivateKeyError);
  EXPECT_THROW(decode_private_key("-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n", std::nullopt),
               PrivateKeyError);
}

}  // namespace
}  // namespace qv
