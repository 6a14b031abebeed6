#include <gtest/gtest.h>

#include <cstdlib>

#include "context/updater.h"
#include "errors/app_error.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "text/base64.h"

namespace qv::context {
namespace {

// Keys and signatures made here by the minisign program, as the release
// process makes them.
class UpdateSignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) {
      if (test::running_in_ci()) FAIL() << "minisign is missing (scripts/install-deps installs it)";
      GTEST_SKIP() << "minisign is not installed";
    }
  }

  // A key pair in dir/<name>.pub and dir/<name>.key; the public key as the
  // updater setting holds it (the key file in base64).
  std::string make_key(const std::string& name) {
    run("minisign -G -W -f -p " + path(name + ".pub") + " -s " + path(name + ".key"));
    return text::base64_encode(test::read_file(dir_ / (name + ".pub")));
  }

  // The package's signature as the release feed carries it.
  std::string sign(const std::string& key, const std::string& package, const std::string& extra = "") {
    test::write_file(dir_ / "package", package);
    std::filesystem::remove(dir_ / "package.minisig");
    run("minisign -S " + extra + " -s " + path(key + ".key") + " -m " + path("package") +
        " -t 'Quorvalent 1.0.26'");
    return text::base64_encode(test::read_file(dir_ / "package.minisig"));
  }

  std::string path(const std::string& name) { return (dir_ / name).string(); }
  void run(const std::string& command) {
    ASSERT_EQ(std::system((command + " </dev/null >/dev/null 2>&1").c_str()), 0) << command;
  }

  test::TempDir dir_;
};

std::optional<std::string> refusal(std::string_view pubkey, std::string_view package, std::string_view signature) {
  try {
    verify_update_signature(pubkey, package, signature);
    return std::nullopt;
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::Validation);
    return error.message;
  }
}

std::string line_of(const std::string& file, int line) {
  std::size_t start = 0;
  for (int i = 0; i < line; ++i) start = file.find('\n', start) + 1;
  return file.substr(start, file.find('\n', start) - start);
}

// The signature file with one line replaced.
std::string with_line(const std::string& signature, int line, const std::string& text) {
  std::string file = *text::base64_decode(signature);
  std::size_t start = 0;
  for (int i = 0; i < line; ++i) start = file.find('\n', start) + 1;
  file.replace(start, file.find('\n', start) - start, text);
  return text::base64_encode(file);
}

TEST_F(UpdateSignatureTest, OnlyAPackageSignedWithTheConfiguredKeyVerifies) {
  const std::string key = make_key("release");
  const std::string other = make_key("other");
  // minisign writes the key id without leading zeros, so the file's length varies.
  ASSERT_TRUE(text::base64_decode(key)->starts_with("untrusted comment: minisign public key "));
  const std::string package = "MZ installer bytes \x01\x02\x03";
  const std::string signature = sign("release", package);

  EXPECT_EQ(refusal(key, package, signature), std::nullopt);
  const struct {
    std::string_view name;
    std::string pubkey;
    std::string package;
    std::string signature;
    std::string_view message;
  } cases[] = {
      {"changed package", key, package + "!", signature, "A assinatura do pacote de atualização não confere."},
      {"empty package", key, "", signature, "A assinatura do pacote de atualização não confere."},
      {"another key", other, package, signature, "O pacote de atualização foi assinado com outra chave."},
      {"not signed", key, package, "", "O pacote de atualização não está assinado."},
      {"signature not base64", key, package, "%%%", "A assinatura do pacote de atualização não está em base64 válido."},
      {"changed trusted comment", key, package, with_line(signature, 2, "trusted comment: Quorvalent 9.9.9"),
       "A assinatura do pacote de atualização não confere."},
      {"missing trusted comment", key, package, with_line(signature, 2, "untrusted: x"),
       "A assinatura do pacote de atualização é inválida."},
      {"bad public key", text::base64_encode("untrusted comment: x\nRWQ=\n"), package, signature,
       "A chave pública de atualização é inválida."},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.pubkey, c.package, c.signature), c.message) << c.name;

  // Made with the other key but carrying our key id: still refused.
  const std::string forged = sign("other", package);
  std::string raw = *text::base64_decode(line_of(*text::base64_decode(forged), 1));
  const std::string our_key = *text::base64_decode(line_of(*text::base64_decode(key), 1));
  raw.replace(2, 8, our_key.substr(2, 8));
  EXPECT_EQ(refusal(key, package, with_line(forged, 1, text::base64_encode(raw))),
            "A assinatura do pacote de atualização não confere.");
}

TEST_F(UpdateSignatureTest, LegacySignaturesWithoutPreHashAreRefused) {
  const std::string key = make_key("release");
  const std::string legacy = sign("release", "package", "-l");
  EXPECT_EQ(refusal(key, "package", legacy), "A assinatura do pacote de atualização usa um algoritmo não suportado.");
}

// A minisign public key in the setting's form (its secret key is not kept).
constexpr std::string_view kSampleFeed = "https://updates.example/releases/latest/download/latest.json";
constexpr std::string_view kSampleKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQkNFQjcwNzU2OUFCNkQwRApSV1FOYmF0cGRYRHJ2QlJvTUZoc3lCTDdSYWl5"
    "VXJVU3I2UnNiNHpuQURWUkFWbno3eHVXQmlhMgo=";

TEST(UpdaterSettings, TheEntryIsReadAsTheUpdaterReadsIt) {
  const Json good = updater_plugin_settings(kSampleFeed, kSampleKey);
  const UpdaterSettings settings = parse_updater_settings(good);
  ASSERT_EQ(settings.endpoints.size(), 1u);
  EXPECT_EQ(settings.endpoints.front().scheme, "https");
  EXPECT_EQ(settings.pubkey, kSampleKey);
  EXPECT_FALSE(settings.dangerous_insecure_transport_protocol || settings.dangerous_accept_invalid_certs ||
               settings.dangerous_accept_invalid_hostnames);

  auto changed = [&](const char* key, Json value) {
    Json entry = good;
    entry[key] = std::move(value);
    return entry;
  };
  Json no_windows = good;
  no_windows.erase("windows");
  EXPECT_EQ(parse_updater_settings(no_windows).install_mode, InstallMode::Passive);
  EXPECT_EQ(parse_updater_settings(changed("windows", Json{{"installMode", "quiet"}})).install_mode, InstallMode::Quiet);
  Json insecure = changed("endpoints", Json::array({"http://updates.example/latest.json"}));
  insecure["dangerousInsecureTransportProtocol"] = true;
  EXPECT_EQ(parse_updater_settings(insecure).endpoints.front().scheme, "http");

  const Json bad[] = {
      changed("endpoints", "https://updates.example/latest.json"),  // not an array
      changed("endpoints", Json::array({"http://updates.example/latest.json"})),
      changed("endpoints", Json::array({"not a url"})),
      changed("pubkey", "bm90IGEga2V5"),
      changed("windows", Json{{"installMode", "silent"}}),
      changed("dangerousAcceptInvalidCerts", "yes"),
      Json::array(),
  };
  for (const Json& entry : bad) EXPECT_THROW(parse_updater_settings(entry), AppError) << entry.dump();
}

}  // namespace
}  // namespace qv::context
