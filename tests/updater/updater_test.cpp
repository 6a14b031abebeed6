// The updater against a release feed served over HTTPS on loopback with the
// test services' authority, and packages signed by minisign keys made here.
#include "updater/updater.h"

#include <gtest/gtest.h>

#include "support/file_modes.h"
#include "support/open_watcher.h"
#include "support/proc_files.h"
#include "support/services.h"
#include "support/unprivileged_user.h"
#include "support/update_feed.h"

namespace qv::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(UpdateFeed, ReadsThisPlatformsEntry) {
  const Json entry = {{"url", "https://h/q.tar.gz"}, {"signature", "c2ln"}};
  const Release release = read_feed(Json{{"version", "v1.2.0"},
                                         {"notes", "Novidades"},
                                         {"pub_date", "2026-01-02T03:04:05Z"},
                                         {"platforms", {{"windows-x86_64", {{"url", "https://h/w.msi"}}},
                                                        {"linux-x86_64", entry}}}}
                                        .dump());
  EXPECT_EQ(release.version, "1.2.0");
  EXPECT_EQ(release.url, "https://h/q.tar.gz");
  EXPECT_EQ(release.signature, "c2ln");
  EXPECT_EQ(release.notes, "Novidades");
  EXPECT_EQ(release.date, "2026-01-02T03:04:05Z");

  const struct {
    std::string document;
    std::string error;
  } refused[] = {
      {"not json", "O feed de atualizações não é um JSON válido."},
      {"[]", "O feed de atualizações não é um objeto JSON."},
      {Json{{"version", "1.2"}, {"platforms", {{"linux-x86_64", entry}}}}.dump(),
       "O feed de atualizações tem uma versão inválida: \"1.2\"."},
      {Json{{"version", "1.2.0"}, {"platforms", {{"windows-x86_64", entry}}}}.dump(),
       "A versão 1.2.0 não tem pacote para esta plataforma (linux-x86_64)."},
      {Json{{"version", "1.2.0"}}.dump(), "A versão 1.2.0 não tem pacote para esta plataforma (linux-x86_64)."},
      {Json{{"version", "1.2.0"}, {"platforms", {{"linux-x86_64", {{"url", "https://h/q"}}}}}}.dump(),
       "O pacote de atualização não está assinado."},
      {Json{{"version", "1.2.0"}, {"platforms", {{"linux-x86_64", {{"signature", "c2ln"}}}}}}.dump(),
       "O pacote de linux-x86_64 no feed não tem endereço."},
  };
  for (const auto& c : refused) {
    try {
      read_feed(c.document);
      ADD_FAILURE() << "accepted: " << c.document;
    } catch (const UpdateError& failure) {
      EXPECT_EQ(std::string(failure.what()), c.error);
    }
  }
}

TEST(UpdatePackage, KeptUnderAPlainNameOnly) {
  const struct {
    std::string_view url;
    std::string name;
  } cases[] = {
      {"https://h/releases/download/v1.2.0/quorvalent_1.2.0_amd64.deb", "quorvalent_1.2.0_amd64.deb"},
      {"https://h/pkg.tar.gz?token=1#x", "pkg.tar.gz"},
      {"https://h/a/..", "quorvalent-update"},
      {"https://h/a/%2e%2e%2fetc", "quorvalent-update"},
      {"https://h/.bashrc", "quorvalent-update"},
      {"https://h/", "quorvalent-update"},
      {"https://h/nome com espaço", "quorvalent-update"},
  };
  for (const auto& c : cases) EXPECT_EQ(package_file_name(c.url), c.name) << c.url;
}

TEST(UpdateSettings, ABuildWithoutFeedOrKeyFetchesNothing) {
  test::TempDir dir;
  const Settings no_feed{.feed_url = "", .public_key = "a2V5", .current_version = "1.0.25", .cache_dir = dir.path()};
  const Settings no_key{.feed_url = "https://127.0.0.1:9/latest.json", .public_key = "", .current_version = "1.0.25",
                        .cache_dir = dir.path()};
  const Settings plain{.feed_url = "http://127.0.0.1:9/latest.json", .public_key = "a2V5",
                       .current_version = "1.0.25", .cache_dir = dir.path()};
  const std::string not_configured =
      "Este build não tem servidor de atualizações configurado (endereço do feed e chave pública vazios).";
  for (const auto& [settings, error] :
       {std::pair{no_feed, not_configured}, std::pair{no_key, not_configured},
        std::pair{plain, std::string("O endereço do feed de atualizações deve usar HTTPS: http://127.0.0.1:9/latest.json")}}) {
    try {
      check(settings, CancellationToken());
      ADD_FAILURE() << "checked " << settings.feed_url;
    } catch (const UpdateError& failure) {
      EXPECT_EQ(std::string(failure.what()), error);
    }
  }
}

// The feed server and releases signed by keys made here.
class UpdateServer : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_UPDATE_FEED();
    server_ = std::make_unique<test::UpdateFeed>(QV_FAKE_UPDATE_FEED, dir_.path());
    server_->make_key("other");
    settings_ = Settings{.feed_url = server_->url("latest.json"),
                         .public_key = server_->make_key("release"),
                         .current_version = "1.0.25",
                         .cache_dir = dir_ / "cache",
                         .extra_ca_file = test::UpdateFeed::ca_file()};
  }

  std::string publish(const std::string& name, const std::string& package, const std::string& key) {
    return server_->publish(name, package, key);
  }
  void feed(const std::string& version, const std::string& url_path, const std::string& signature) {
    server_->offer(version, url_path, signature);
  }

  std::vector<fs::path> kept() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(settings_.cache_dir / "updates", ec)) files.push_back(entry.path());
    return files;
  }

  test::TempDir dir_;
  std::unique_ptr<test::UpdateFeed> server_;
  Settings settings_;
};

TEST_F(UpdateServer, NewerReleaseIsFoundAndItsVerifiedPackageKept) {
  const std::string package(300 * 1024, 'q');
  const std::string signature = publish("quorvalent_1.1.0_amd64.tar.gz", package, "release");

  // The running version and older ones are not updates.
  for (const char* version : {"1.0.25", "1.0.25-rc.1", "0.9.0"}) {
    feed(version, "quorvalent_1.1.0_amd64.tar.gz", signature);
    EXPECT_EQ(check(settings_, CancellationToken()), std::nullopt) << version;
  }
  // A redirect to another HTTPS address is followed.
  feed("v1.1.0", "quorvalent_1.1.0_amd64.tar.gz", signature);
  settings_.feed_url = server_->url("to-https/latest.json");
  const auto release = check(settings_, CancellationToken());
  ASSERT_TRUE(release);
  EXPECT_EQ(release->version, "1.1.0");
  EXPECT_EQ(release->notes, "Correções");

  std::optional<std::uint64_t> started;
  std::uint64_t received = 0;
  int finished = 0;
  const fs::path kept_path = download(settings_, *release,
                                      {.started = [&](std::optional<std::uint64_t> length) { started = length; },
                                       .progress = [&](std::uint64_t chunk) { received += chunk; },
                                       .finished = [&] { ++finished; }},
                                      CancellationToken());
  EXPECT_EQ(kept_path, settings_.cache_dir / "updates" / "quorvalent_1.1.0_amd64.tar.gz");
  EXPECT_EQ(test::read_file(kept_path), package);
  EXPECT_EQ(started, package.size());
  EXPECT_EQ(received, package.size());
  EXPECT_EQ(finished, 1);
}

// The package is the user's alone, from its first byte to its last, whatever
// the umask: another local user watching its folder opens none of its working
// files.
TEST_F(UpdateServer, AnotherLocalUserOpensNoPackageWhileItArrives) {
  const std::string signature = publish("quorvalent_1.1.0_amd64.tar.gz", std::string(4096, 'p'), "release");
  feed("v1.1.0", "quorvalent_1.1.0_amd64.tar.gz", signature);
  const auto release = check(settings_, CancellationToken());
  ASSERT_TRUE(release);
  for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
    const test::ScopedUmask umask(mask);
    const fs::path kept_path = download(settings_, *release, {}, CancellationToken());
    EXPECT_EQ(test::mode_of(kept_path), 0600u) << std::oct << mask;
  }

  QV_REQUIRE_WATCHING_USER();
  const test::ScopedUmask umask(022);
  // Each download is a fetch over a new TLS connection: fewer than the local
  // routes' saves keep the run short.
  constexpr int kDownloads = 100;
  test::expect_watcher_opens_nothing(settings_.cache_dir / "updates", dir_ / "scratch", kDownloads, kDownloads,
                                     [&](int) { (void)download(settings_, *release, {}, CancellationToken()); });
}

TEST_F(UpdateServer, RefusedFeedsAndPackagesKeepNothing) {
  const std::string package(64 * 1024, 'p');
  const std::string good = publish("pkg.tar.gz", package, "release");
  const std::string by_other = publish("other.tar.gz", package, "other");
  const std::string tampered_signature = good;
  server_->put("tampered.tar.gz", package + "x");
  struct Case {
    const char* name;
    std::string feed_path;  // the feed's own address, relative
    std::string package_path;
    std::string signature;
    std::string error;
  };
  const Case cases[] = {
      {"feed redirected to plain HTTP", "to-http/latest.json", "pkg.tar.gz", good,
       "O servidor do feed de atualizações redirecionou para um endereço sem HTTPS: http://localhost:"},
      {"package redirected to plain HTTP", "latest.json", "to-http/pkg.tar.gz", good,
       "O servidor do pacote de atualização redirecionou para um endereço sem HTTPS: http://localhost:"},
      {"package changed after signing", "latest.json", "tampered.tar.gz", tampered_signature,
       "A assinatura do pacote de atualização não confere."},
      {"signed by another key", "latest.json", "other.tar.gz", by_other,
       "O pacote de atualização foi assinado com outra chave."},
      {"truncated package", "latest.json", "truncated/pkg.tar.gz", good, "Não foi possível baixar o pacote de atualização"},
      {"missing package", "latest.json", "nothing.tar.gz", good,
       "O servidor do pacote de atualização respondeu com o status 404."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    feed("1.1.0", c.package_path, c.signature);
    settings_.feed_url = server_->url(c.feed_path);
    try {
      const auto release = check(settings_, CancellationToken());
      ASSERT_TRUE(release);
      download(settings_, *release, {}, CancellationToken());
      ADD_FAILURE() << "accepted";
    } catch (const UpdateError& failure) {
      EXPECT_TRUE(std::string(failure.what()).starts_with(c.error)) << failure.what();
    }
    EXPECT_TRUE(kept().empty());
  }
}

// A host (or a redirect's target) that sends without end and without a
// length is cut off at the ceiling; the package streams to disk, so memory
// stays flat, and the working file goes with the refusal.
TEST_F(UpdateServer, AnEndlessPackageIsCutOffAtTheCeilingInLittleMemory) {
  const std::string signature = publish("pkg.tar.gz", "x", "release");
  const std::uint64_t sent = kMaxPackageBytes + 8 * 1024 * 1024;
  feed("1.1.0", "chunked/" + std::to_string(sent), signature);
  const auto release = check(settings_, CancellationToken());
  ASSERT_TRUE(release);
  std::optional<std::uint64_t> declared{0};
  std::uint64_t received = 0;
  std::string refusal;
  const std::uint64_t growth_kib = test::peak_rss_growth_kib([&] {
    try {
      download(settings_, *release,
               {.started = [&](std::optional<std::uint64_t> length) { declared = length; },
                .progress = [&](std::uint64_t chunk) { received += chunk; }},
               CancellationToken());
      ADD_FAILURE() << "accepted";
    } catch (const UpdateError& failure) {
      refusal = failure.what();
    }
  });
  EXPECT_EQ(refusal, "O pacote de atualização é grande demais.");
  EXPECT_EQ(declared, std::nullopt);
  EXPECT_LE(received, kMaxPackageBytes);
  EXPECT_GT(received, kMaxPackageBytes - 2 * 1024 * 1024) << "cut off before the ceiling";
#if defined(__SANITIZE_ADDRESS__)
  // Freed memory waits in the sanitizer's quarantine: the level says nothing.
  (void)growth_kib;
#else
  EXPECT_LT(growth_kib, 32u * 1024) << "peak resident memory grew by " << growth_kib / 1024 << " MiB";
#endif
  EXPECT_TRUE(kept().empty());
}

TEST_F(UpdateServer, AServerOutsideTheTrustedAuthoritiesIsRefused) {
  feed("1.1.0", "pkg.tar.gz", publish("pkg.tar.gz", "x", "release"));
  settings_.extra_ca_file = *test::service_env("QV_TEST_OTHER_CA_FILE");
  try {
    check(settings_, CancellationToken());
    ADD_FAILURE() << "a feed with an untrusted certificate was read";
  } catch (const UpdateError& failure) {
    EXPECT_TRUE(std::string(failure.what()).starts_with("O certificado do servidor do feed de atualizações não foi aceito"))
        << failure.what();
  }
}

}  // namespace
}  // namespace qv::updater
