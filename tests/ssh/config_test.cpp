#include "ssh/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "errors/app_error.h"
#include "json/decode.h"
#include "json/json.h"
#include "json/write.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

const std::filesystem::path kHome = "/home/ana";

std::vector<SshConfigHost> parse(std::string_view text) { return parse_ssh_config_text(text, kHome); }

std::string refusal(std::string_view text) {
  try {
    parse(text);
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::Validation);
    EXPECT_FALSE(error.suggestion);
    return error.message;
  }
  return "(aceito)";
}

SshConfigHost host(std::string alias, std::string name, std::uint16_t port = 22, std::string user = "") {
  SshConfigHost h;
  h.alias = std::move(alias);
  h.host = std::move(name);
  h.port = port;
  h.username = std::move(user);
  return h;
}

TEST(SshConfig, PatternsAndDefaults) {
  EXPECT_EQ(parse("Host web db\n  HostName 10.0.0.5\n"),
            (std::vector<SshConfigHost>{host("web", "10.0.0.5"), host("db", "10.0.0.5")}));
  EXPECT_EQ(parse("Host !bastion prod web-* ?x \"q\"\n"),
            (std::vector<SshConfigHost>{host("prod", "prod"), host("\"q\"", "\"q\"")}));
  // A wildcard block applies to nobody, however it is written.
  EXPECT_EQ(parse("Host *\n  User root\n  Port 2200\nHost a\n"), (std::vector<SshConfigHost>{host("a", "a")}));
  const std::string none = "Nenhum bloco Host explícito foi encontrado. Wildcards não são importados.";
  EXPECT_EQ(refusal("Host *\n  User root\n"), none);
  EXPECT_EQ(refusal(""), none);
  EXPECT_EQ(refusal("User root\nInclude x\n"), none);
}

TEST(SshConfig, DirectiveValues) {
  struct Case {
    std::string text;
    SshConfigHost expected;
  };
  SshConfigHost keyed = host("a", "a");
  keyed.identity_file = (kHome / ".ssh/id_ed25519").string();
  SshConfigHost jumped = host("a", "a");
  jumped.proxy_jump = "bastion";
  SshConfigHost jumped6 = host("a", "a");
  jumped6.proxy_jump = "2001:db8::1";
  SshConfigHost home_only = host("a", "a");
  home_only.identity_file = kHome.string();
  SshConfigHost literal_key = host("a", "a");
  literal_key.identity_file = "keys/~/id";
  const std::vector<Case> cases = {
      {"Host a\nUser ana\nUser bob\n", host("a", "a", 22, "ana")},
      {"Host a\nUser \"\"\nUser bob\n", host("a", "a", 22, "bob")},
      {"Host a\nuser=ana\n", host("a", "a", 22, "ana")},
      {"Host a\nUSER = ana\n", host("a", "a", 22, "ana")},
      {"Host a\n\tUser\tana  \r\n", host("a", "a", 22, "ana")},
      {"Host a\nUser \"ana\"\n", host("a", "a", 22, "ana")},
      {"Host a\nHOSTNAME srv.example # produção\n", host("a", "srv.example")},
      {"Host a\nhostname x\nHostName y\n", host("a", "x")},
      {"Host a\nPort 0\nPort 70000\nPort \"22\"\nPort 2222\nPort 3333\n", host("a", "a", 2222)},
      {"Host a\nPort 0\n", host("a", "a")},
      {"Host a\nPort 000002222\n", host("a", "a", 2222)},
      {"Host a\nPort 65536\nPort 65535\n", host("a", "a", 65535)},
      {"Host a\nPort 22x\nPort -1\nPort 2 2\n", host("a", "a")},
      {"Host a\nIdentityFile ~/.ssh/id_ed25519\n", keyed},
      {"Host a\nIdentityFile ~\n", home_only},
      {"Host a\nIdentityFile keys/~/id\n", literal_key},
      {"Host a\nProxyJump ana@bastion:2222, other\n", jumped},
      {"Host a\nProxyJump [2001:db8::1]:22\n", jumped6},
      {"Host a\nProxyJump none\nProxyJump bastion\n", jumped},
      {"Host a\nProxyJump NONE\n", host("a", "a")},
      {"Host a\nProxyJump \"ana@bastion\"\n", jumped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto hosts = parse(c.text);
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0], c.expected);
  }
}

TEST(SshConfig, UnsupportedDirectivesAreListedOncePerBlock) {
  const auto hosts = parse(
      "Include base.conf\nMatch all\n"
      "Host a\n  LocalForward 1 x:2\n  Match host x\n  User ana\n  include more\n  LOCALFORWARD 3 y:4\n"
      "  ProxyCommand nc %h %p\n  RemoteForward 1 x:1\n  DynamicForward 9\n  Ciphers x\n"
      "Host b\n");
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0].unsupported_directives,
            (std::vector<std::string>{"localforward", "match", "include", "proxycommand", "remoteforward",
                                      "dynamicforward"}));
  // The block goes on after Match.
  EXPECT_EQ(hosts[0].username, "ana");
  EXPECT_TRUE(hosts[1].unsupported_directives.empty());
  EXPECT_EQ(json::write_compact(json::encode(hosts[1])),
            R"({"alias":"b","host":"b","port":22,"username":"","identityFile":null,"proxyJump":null,)"
            R"("unsupportedDirectives":[]})");
}

TEST(SshConfig, HostLimit) {
  std::string text;
  for (int i = 0; i < 250; ++i) text += "Host a" + std::to_string(i) + " b" + std::to_string(i) + "\n";
  EXPECT_EQ(parse(text).size(), 500u);
  EXPECT_EQ(refusal(text + "Host c\n"), "O SSH config excede o limite de 500 hosts explícitos.");
}

TEST(SshConfig, FileChecks) {
  test::TempDir dir;
  const auto message = [&](const std::filesystem::path& path) -> std::string {
    try {
      parse_ssh_config(path, kHome);
    } catch (const AppError& error) {
      return error.message;
    }
    return "(aceito)";
  };
  const std::string too_big = "O arquivo SSH config precisa ser um arquivo de até 1 MiB.";

  std::string exact = "Host a\n";
  exact.resize(1'048'576, '#');
  test::write_file(dir / "exact", exact);
  EXPECT_EQ(parse_ssh_config(dir / "exact", kHome).size(), 1u);
  test::write_file(dir / "over", exact + "#");
  EXPECT_EQ(message(dir / "over"), too_big);

  std::filesystem::create_directory(dir / "folder");
  EXPECT_EQ(message(dir / "folder"), too_big);
  std::filesystem::create_symlink(dir / "exact", dir / "link");
  EXPECT_EQ(message(dir / "link"), too_big);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(message(dir / "fifo"), too_big);

  test::write_file(dir / "latin1", "Host caf\xe9\n");
  EXPECT_EQ(message(dir / "latin1"), "O SSH config precisa ser texto UTF-8 válido.");

  try {
    parse_ssh_config(dir / "missing", kHome);
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::NotFound);
  }
}

}  // namespace
}  // namespace qv
