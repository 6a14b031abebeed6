#include <gtest/gtest.h>

#include "json/parse.h"
#include "ssh/known_hosts.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

TEST(KnownHosts, KeyKeepsTheHostAsGiven) {
  EXPECT_EQ(known_host_key("srv", 2222), "srv:2222");
  EXPECT_EQ(known_host_key("::1", 22), "::1:22");
  EXPECT_EQ(known_host_key("Srv", 22), "Srv:22");
}

TEST(KnownHosts, SaveWritesTheWholeMapAndKeepsTheBackup) {
  test::TempDir dir;
  auto store = load_known_hosts_store(dir.path());
  EXPECT_FALSE(lookup_known_host(*store, "srv", 22));

  save_known_host(*store, "srv", 22, KnownHostEntry{"ssh-ed25519", "SHA256:a"});
  save_known_host(*store, "srv", 2222, KnownHostEntry{"ssh-rsa", "SHA256:b"});
  save_known_host(*store, "SRV", 22, KnownHostEntry{"ssh-rsa", "SHA256:c"});
  save_known_host(*store, "srv", 22, KnownHostEntry{"ecdsa-sha2-nistp256", "SHA256:d"});

  EXPECT_EQ(lookup_known_host(*store, "srv", 22), (KnownHostEntry{"ecdsa-sha2-nistp256", "SHA256:d"}));
  EXPECT_EQ(lookup_known_host(*store, "srv", 2222), (KnownHostEntry{"ssh-rsa", "SHA256:b"}));
  EXPECT_EQ(lookup_known_host(*store, "SRV", 22), (KnownHostEntry{"ssh-rsa", "SHA256:c"}));

  const std::string text = test::read_file(dir / "known_hosts.json");
  const Json written = Json::parse(text);
  EXPECT_EQ(written.size(), 3u);
  EXPECT_EQ(written["srv:22"], Json::parse(R"({"key_type":"ecdsa-sha2-nistp256","fingerprint":"SHA256:d"})"));
  EXPECT_FALSE(written.contains("schemaVersion"));
  EXPECT_NE(text.find("\n  \"srv:22\": {\n    \"key_type\""), std::string::npos);
  // The previous content stays as the backup copy.
  EXPECT_EQ(Json::parse(test::read_file(dir / "known_hosts.json.bak"))["srv:22"]["fingerprint"], "SHA256:a");

  auto reloaded = load_known_hosts_store(dir.path());
  EXPECT_EQ(lookup_known_host(*reloaded, "srv", 2222), (KnownHostEntry{"ssh-rsa", "SHA256:b"}));
}

TEST(KnownHosts, FailedWriteKeepsTheEntryInMemoryAndTheLockUsable) {
  test::TempDir dir;
  auto store = load_known_hosts_store(dir.path());
  // A folder where the temporary file would go makes the write fail.
  std::filesystem::create_directory(dir / "known_hosts.json.tmp");
  EXPECT_THROW(save_known_host(*store, "srv", 22, KnownHostEntry{"ssh-rsa", "SHA256:x"}), AppError);
  EXPECT_EQ(lookup_known_host(*store, "srv", 22), (KnownHostEntry{"ssh-rsa", "SHA256:x"}));
  EXPECT_FALSE(std::filesystem::exists(dir / "known_hosts.json"));
  std::filesystem::remove(dir / "known_hosts.json.tmp");
  save_known_host(*store, "srv", 2222, KnownHostEntry{"ssh-rsa", "SHA256:y"});
  EXPECT_EQ(Json::parse(test::read_file(dir / "known_hosts.json")).size(), 2u);
}

TEST(KnownHosts, MemberThatIsNotAnEntryMakesTheFileUnreadable) {
  test::TempDir dir;
  test::write_file(dir / "known_hosts.json", R"({"a:22": {"key_type": "x", "fingerprint": "y"}, "b:22": 5})");
  test::write_file(dir / "known_hosts.json.bak", R"({"c:22": {"key_type": "x", "fingerprint": "z"}})");
  auto store = load_known_hosts_store(dir.path());
  EXPECT_FALSE(lookup_known_host(*store, "a", 22));
  EXPECT_EQ(lookup_known_host(*store, "c", 22)->fingerprint, "z");
}

TEST(KnownHosts, EveryEntryNeedsExactlyItsTwoStringMembers) {
  struct Case {
    const char* name;
    const char* main_file;
    bool readable;
  };
  const Case cases[] = {
      {"membro extra ignorado", R"({"a:22": {"key_type": "x", "fingerprint": "y", "comment": 1}})", true},
      {"ordem trocada", R"({"a:22": {"fingerprint": "y", "key_type": "x"}})", true},
      {"sem fingerprint", R"({"a:22": {"key_type": "x"}})", false},
      {"fingerprint repetido", R"({"a:22": {"key_type": "x", "fingerprint": "y", "fingerprint": "w"}})", false},
      {"tipo errado", R"({"a:22": {"key_type": "x", "fingerprint": 7}})", false},
      {"não é objeto", R"(["a:22"])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::write_file(dir / "known_hosts.json", c.main_file);
    test::write_file(dir / "known_hosts.json.bak", R"({"b:22": {"key_type": "x", "fingerprint": "z"}})");
    auto store = load_known_hosts_store(dir.path());
    // An unreadable file gives way to its backup copy.
    EXPECT_EQ(lookup_known_host(*store, "a", 22).has_value(), c.readable);
    EXPECT_EQ(lookup_known_host(*store, "b", 22).has_value(), !c.readable);
    if (c.readable) {
      EXPECT_EQ(lookup_known_host(*store, "a", 22), (KnownHostEntry{"x", "y"}));
    }
  }
}

}  // namespace
}  // namespace qv
