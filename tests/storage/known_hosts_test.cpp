#include "ssh/known_hosts.h"

#include <gtest/gtest.h>

#include "json/decode.h"
#include "logging/log.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

TEST(KnownHostsStore, LoadsEntriesAndDropsUnknownMembersOnSave) {
  test::TempDir dir;
  test::write_file(dir / "known_hosts.json",
                   R"({"example.com:22": {"key_type": "ssh-ed25519", "fingerprint": "SHA256:abc", "note": "x"},
                       "::1:2222": {"fingerprint": "SHA256:def", "key_type": "ecdsa-sha2-nistp256"}})");
  const auto store = load_known_hosts_store(dir.path());
  EXPECT_EQ(store->path, dir / "known_hosts.json");
  {
    auto hosts = store->value.lock();
    ASSERT_EQ(hosts->size(), 2u);
    EXPECT_EQ(hosts->at("::1:2222"), (KnownHostEntry{"ecdsa-sha2-nistp256", "SHA256:def"}));
    save_json_store(store->path, *hosts);
  }
  EXPECT_EQ(test::read_file(dir / "known_hosts.json").find("note"), std::string::npos);
}

TEST(KnownHostsStore, EntryWithoutFingerprintMakesTheWholeFileInvalid) {
  test::TempDir dir;
  log::Capture capture;
  test::write_file(dir / "known_hosts.json", R"({"a:22": {"key_type": "ssh-rsa"}, "b:22": {"key_type": "x", "fingerprint": "y"}})");
  EXPECT_THROW(load_known_hosts_store(dir.path()), AppError);
  test::write_file(dir / "known_hosts.json.bak", R"({"b:22": {"key_type": "x", "fingerprint": "y"}})");
  const auto store = load_known_hosts_store(dir.path());
  EXPECT_EQ(store->value.lock()->size(), 1u);
}

TEST(KnownHostsStore, CreatesMissingDataFolder) {
  test::TempDir dir;
  const auto store = load_known_hosts_store(dir / "a" / "b");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a" / "b"));
  EXPECT_TRUE(store->value.lock()->empty());
}

}  // namespace
}  // namespace qv
