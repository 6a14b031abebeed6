// The five S3 commands through the dispatcher, against the s3rver of
// scripts/test-services (QV_TEST_S3_*) and, for what s3rver cannot show, the
// S3 fake.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include <fmt/format.h>

#include "commands/profiles/profile_commands.h"
#include "commands/s3/s3_commands.h"
#include "credentials/credential_store.h"
#include "credentials/secrets.h"
#include "fake_s3.h"
#include "profiles/startup_settle.h"
#include "runtime/process.h"
#include "s3/browser.h"
#include "s3/config.h"
#include "shell/shell_fixture.h"
#include "state/app_state.h"
#include "support/file_modes.h"
#include "support/open_watcher.h"
#include "support/services.h"
#include "support/unprivileged_user.h"
#include "text/uuid.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class S3Commands : public test::ShellFixture {
 protected:
  S3Commands() : ShellFixture(commands()) {
    test::make_startup_closures_due();
    setup({.credentials = [store = credentials_] { return store; }});
  }
  ~S3Commands() override {
    test::settle_main_loop();
  }

  static CommandTable commands() {
    CommandTable table;
    register_profiles_commands(table);
    register_s3_commands(table);
    return table;
  }

  // An S3 profile; returns its id.
  std::string profile(const std::string& bucket, const std::string& access_key = "S3RVER",
                      const std::string& secret = "S3RVER") {
    const Json input{{"name", "Bucket " + bucket}, {"kind", "s3"},         {"bucket", bucket},
                     {"region", "us-east-1"},      {"accessKeyId", access_key}, {"secretAccessKey", secret}};
    return ok("create_profile", Json{{"input", input}})["id"];
  }

  void use_endpoint(std::string base_url, fs::path ca = {}) {
    app_.state->set<const S3TestEndpoint>(
        std::make_shared<S3TestEndpoint>(S3TestEndpoint{std::move(base_url), true, ca}));
  }

  Json ok(const std::string& command, Json args) {
    const test::Answer answer = call(command, std::move(args));
    EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump();
    return answer.value;
  }
  Json rejected(const std::string& command, Json args) {
    const test::Answer answer = call(command, std::move(args));
    EXPECT_FALSE(answer.ok) << command << " succeeded: " << answer.value.dump();
    return answer.value;
  }

  std::shared_ptr<InMemoryCredentialStore> credentials_ = std::make_shared<InMemoryCredentialStore>();
};

class S3CommandsOnS3rver : public S3Commands {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVICE("QV_TEST_S3_ENDPOINT");
    QV_REQUIRE_SERVICE("QV_TEST_S3_BUCKET");
    use_endpoint(*test::service_env("QV_TEST_S3_ENDPOINT"));
    bucket_ = *test::service_env("QV_TEST_S3_BUCKET");
    // Each test works below a level of its own: other runs share the bucket.
    level_ = "teste-" + text::new_uuid_v4();
  }

  std::vector<std::string> listed(const std::string& id, const std::string& prefix) {
    std::vector<std::string> keys;
    for (const Json& entry : ok("s3_list_objects", Json{{"profileId", id}, {"prefix", prefix}})) {
      keys.push_back(entry["key"]);
    }
    return keys;
  }

  std::string bucket_;
  std::string level_;
};

TEST_F(S3CommandsOnS3rver, UploadListDownloadProbeAndDelete) {
  const std::string id = profile(bucket_);
  std::string content(256 * 1024, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  test::write_file(dir_ / "relatório final.bin", content);
  test::write_file(dir_ / "b.txt", "bê");

  EXPECT_TRUE(ok("s3_upload_object", Json{{"profileId", id},
                                          {"localPath", (dir_ / "relatório final.bin").string()},
                                          {"prefix", level_}})
                  .is_null());
  ok("s3_upload_object", Json{{"profileId", id}, {"localPath", (dir_ / "b.txt").string()}, {"prefix", level_ + "/sub/"}});

  const Json listing = ok("s3_list_objects", Json{{"profileId", id}, {"prefix", "/" + level_}});
  ASSERT_EQ(listing.size(), 2u) << listing.dump();
  EXPECT_EQ(listing[0], Json::parse(R"({"name":"sub","key":")" + level_ +
                                    R"(/sub/","kind":"folder","size":null,"modifiedAt":null})"));
  EXPECT_EQ(listing[1]["name"], "relatório final.bin");
  EXPECT_EQ(listing[1]["key"], level_ + "/relatório final.bin");
  EXPECT_EQ(listing[1]["size"], content.size());
  EXPECT_TRUE(listing[1]["modifiedAt"].get<std::string>().ends_with("+00:00"));

  const fs::path downloaded = dir_ / "baixado.bin";
  EXPECT_TRUE(ok("s3_download_object",
                 Json{{"profileId", id}, {"key", level_ + "/relatório final.bin"}, {"localPath", downloaded.string()}})
                  .is_null());
  EXPECT_EQ(test::read_file(downloaded), content);

  const Json sample = ok("s3_health_probe", Json{{"profileId", id}});
  ASSERT_TRUE(sample.is_object());
  ASSERT_EQ(sample.size(), 2u);
  EXPECT_EQ(sample.begin().key(), "rttMs");
  EXPECT_TRUE(sample["rttMs"].is_number_unsigned());
  EXPECT_TRUE(sample["sampledAtMs"].is_number_unsigned());

  // A folder "marker" goes alone: what lies below it stays.
  EXPECT_TRUE(ok("s3_delete_object", Json{{"profileId", id}, {"key", level_ + "/sub/"}}).is_null());
  EXPECT_EQ(listed(id, level_ + "/sub"), std::vector<std::string>{level_ + "/sub/b.txt"});
  ok("s3_delete_object", Json{{"profileId", id}, {"key", level_ + "/sub/b.txt"}});
  ok("s3_delete_object", Json{{"profileId", id}, {"key", level_ + "/relatório final.bin"}});
  EXPECT_TRUE(listed(id, level_).empty());
  // Deleting what is not there succeeds.
  ok("s3_delete_object", Json{{"profileId", id}, {"key", level_ + "/nunca existiu"}});
}

// An object has no permission bits: a download is a new file's (0666 less
// the umask), whatever it replaces, and its working file is the owner's alone.
TEST_F(S3CommandsOnS3rver, DownloadsGetANewFilesModeAndShowNoOneTheirWorkingFile) {
  const std::string id = profile(bucket_);
  test::write_file(dir_ / "segredo.env", "TOKEN=1\n");
  ok("s3_upload_object", Json{{"profileId", id}, {"localPath", (dir_ / "segredo.env").string()}, {"prefix", level_}});
  const std::string key = level_ + "/segredo.env";
  const fs::path watched = dir_ / "watched";
  fs::create_directories(watched);
  const fs::path target = watched / "segredo.env";
  for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
    for (const bool replacing : {false, true}) {
      SCOPED_TRACE(testing::Message() << std::oct << mask << (replacing ? " over a 0640 file" : ""));
      std::error_code ec;
      fs::remove(target, ec);
      if (replacing) {
        test::write_file(target, "velho");
        ::chmod(target.c_str(), 0640);
      }
      {
        const test::ScopedUmask umask(mask);
        ok("s3_download_object", Json{{"profileId", id}, {"key", key}, {"localPath", target.string()}});
      }
      EXPECT_EQ(test::mode_of(target), 0666 & ~mask);
      EXPECT_EQ(test::read_file(target), "TOKEN=1\n");
    }
  }

  QV_REQUIRE_WATCHING_USER();
  {
    // Under this umask the file ends private: any working file opened is a leak.
    const test::ScopedUmask umask(077);
    constexpr int kDownloads = 500;
    test::expect_watcher_opens_nothing(watched, dir_ / "scratch", kDownloads, kDownloads, [&](int) {
      ok("s3_download_object", Json{{"profileId", id}, {"key", key}, {"localPath", target.string()}});
    });
  }
  ok("s3_delete_object", Json{{"profileId", id}, {"key", key}});
}

TEST_F(S3CommandsOnS3rver, ALevelLongerThanAPageComesWhole) {
  const std::string id = profile(bucket_);
  const S3ConnectionConfig config{bucket_, "us-east-1", "S3RVER", SecretString("S3RVER"),
                                  S3TestEndpoint{*test::service_env("QV_TEST_S3_ENDPOINT"), true, {}}};
  constexpr int kObjects = 1001;  // s3rver's pages hold 1,000
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      for (int i = w; i < kObjects; i += 8) put_s3_object_from_memory(config, fmt::format("{}/o{:04}", level_, i), "x");
    });
  }
  for (std::thread& writer : writers) writer.join();
  const Json listing = ok("s3_list_objects", Json{{"profileId", id}, {"prefix", level_}});
  ASSERT_EQ(listing.size(), static_cast<std::size_t>(kObjects));
  EXPECT_EQ(listing.front()["name"], "o0000");
  EXPECT_EQ(listing.back()["name"], "o1000");
}

// s3rver resolves a key's ".." segments against its folder of buckets, as a
// normalising server or proxy would: a key must never reach it with them.
TEST_F(S3CommandsOnS3rver, KeysWithDotSegmentsNeverReachAnotherBucket) {
  const std::string endpoint = *test::service_env("QV_TEST_S3_ENDPOINT");
  const std::string victim_bucket = "vitima-" + text::new_uuid_v4().substr(0, 8);
  const ProcessSpec create{.program = "curl",
                           .args = {"-sS", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT",
                                    endpoint + "/" + victim_bucket}};
  const auto created = run_and_capture(create, std::chrono::seconds(60));
  ASSERT_TRUE(created.ok());
  ASSERT_EQ(created->stdout_bytes, "200");
  const S3ConnectionConfig victim{victim_bucket, "us-east-1", "S3RVER", SecretString("S3RVER"),
                                  S3TestEndpoint{endpoint, true, {}}};
  put_s3_object_from_memory(victim, "victim.txt", "intacto");

  const std::string id = profile(bucket_);
  const Json refused{{"kind", "validation"},
                     {"message", "Chave do objeto S3 inválida: segmentos \".\" e \"..\" não são aceitos."},
                     {"suggestion", nullptr}};
  const std::string escape = "../" + victim_bucket + "/victim.txt";
  test::write_file(dir_ / "victim.txt", "substituto");
  const fs::path local = dir_ / "baixado.txt";
  const std::vector<std::pair<std::string, Json>> calls{
      {"s3_delete_object", Json{{"profileId", id}, {"key", escape}}},
      {"s3_delete_object", Json{{"profileId", id}, {"key", level_ + "/../../" + victim_bucket + "/victim.txt"}}},
      {"s3_download_object", Json{{"profileId", id}, {"key", escape}, {"localPath", local.string()}}},
      {"s3_upload_object",
       Json{{"profileId", id}, {"localPath", (dir_ / "victim.txt").string()}, {"prefix", "../" + victim_bucket}}},
  };
  for (const auto& [command, args] : calls) {
    EXPECT_EQ(rejected(command, args), refused) << command << " " << args.dump();
    EXPECT_EQ(read_s3_object_text(victim, "victim.txt", 100), "intacto") << command << " " << args.dump();
  }
  EXPECT_FALSE(fs::exists(local));
}

TEST_F(S3CommandsOnS3rver, KeysKeepEveryCharacter) {
  const std::string id = profile(bucket_);
  test::write_file(dir_ / "a+b c~ç.txt", "conteúdo");
  for (const std::string& prefix : {level_ + "/sp ace+plus", level_ + "/ação=%20&?#"}) {
    ok("s3_upload_object", Json{{"profileId", id}, {"localPath", (dir_ / "a+b c~ç.txt").string()}, {"prefix", prefix}});
    EXPECT_EQ(listed(id, prefix), std::vector<std::string>{prefix + "/a+b c~ç.txt"}) << prefix;
    const fs::path local = dir_ / "volta.txt";
    ok("s3_download_object", Json{{"profileId", id}, {"key", prefix + "/a+b c~ç.txt"}, {"localPath", local.string()}});
    EXPECT_EQ(test::read_file(local), "conteúdo") << prefix;
    ok("s3_delete_object", Json{{"profileId", id}, {"key", prefix + "/a+b c~ç.txt"}});
  }
}

TEST_F(S3CommandsOnS3rver, ServiceRefusalsReachTheUiWithTheirMessages) {
  const Json no_bucket{{"kind", "validation"},
                       {"message", "O bucket informado não existe ou não está acessível nesta região."},
                       {"suggestion", nullptr}};
  const std::string missing = profile("nao-existe-" + text::new_uuid_v4().substr(0, 8));
  EXPECT_EQ(rejected("s3_list_objects", Json{{"profileId", missing}, {"prefix", ""}}), no_bucket);
  EXPECT_EQ(rejected("s3_health_probe", Json{{"profileId", missing}}), no_bucket);

  const Json credentials{{"kind", "validation"},
                         {"message", "Credenciais da AWS inválidas (Access Key ou Secret Key incorretos)."},
                         {"suggestion", nullptr}};
  const std::string unknown_key = profile(bucket_, "NINGUEM");
  EXPECT_EQ(rejected("s3_list_objects", Json{{"profileId", unknown_key}, {"prefix", ""}}), credentials);

  const std::string id = profile(bucket_);
  const Json missing_key =
      rejected("s3_download_object", Json{{"profileId", id}, {"key", level_ + "/nada"}, {"localPath", (dir_ / "x").string()}});
  EXPECT_EQ(missing_key["kind"], "internal");
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

TEST_F(S3CommandsOnS3rver, HttpsWithTheTestAuthority) {
  QV_REQUIRE_SERVICE("QV_TEST_S3_HTTPS_ENDPOINT");
  QV_REQUIRE_SERVICE("QV_TEST_CA_FILE");
  const std::string id = profile(bucket_);
  use_endpoint(*test::service_env("QV_TEST_S3_HTTPS_ENDPOINT"));
  EXPECT_EQ(rejected("s3_health_probe", Json{{"profileId", id}})["kind"], "internal")
      << "an authority nobody named is not trusted";
  use_endpoint(*test::service_env("QV_TEST_S3_HTTPS_ENDPOINT"), *test::service_env("QV_TEST_CA_FILE"));
  ok("s3_health_probe", Json{{"profileId", id}});
  ok("s3_list_objects", Json{{"profileId", id}, {"prefix", level_}});
}

TEST_F(S3Commands, ProfileAndPathAreCheckedBeforeAnythingIsSent) {
  test::FakeS3 fake;
  use_endpoint(fake.base_url());
  const std::string ssh = ok("create_profile", Json{{"input",
                                                     {{"name", "Servidor"},
                                                      {"kind", "ssh"},
                                                      {"host", "srv.example"},
                                                      {"port", 22},
                                                      {"username", "u"},
                                                      {"authMethod", "password"},
                                                      {"password", "p"}}}})["id"];
  const Json not_s3{{"kind", "validation"}, {"message", "Este perfil não é uma conexão de bucket S3."}, {"suggestion", nullptr}};
  EXPECT_EQ(rejected("s3_list_objects", Json{{"profileId", ssh}, {"prefix", ""}}), not_s3);
  EXPECT_EQ(rejected("s3_health_probe", Json{{"profileId", ssh}}), not_s3);
  EXPECT_EQ(rejected("s3_delete_object", Json{{"profileId", ssh}, {"key", "k"}}), not_s3);
  EXPECT_EQ(rejected("s3_download_object", Json{{"profileId", ssh}, {"key", "k"}, {"localPath", "/tmp/x"}}), not_s3);
  EXPECT_EQ(rejected("s3_list_objects", Json{{"profileId", "nenhum"}, {"prefix", ""}}),
            (Json{{"kind", "not_found"}, {"message", "\"perfil\" não foi encontrado."}, {"suggestion", nullptr}}));

  // The local path is checked first, whatever the profile.
  const Json invalid_path{{"kind", "validation"}, {"message", "Caminho local inválido."}, {"suggestion", nullptr}};
  for (const char* path : {"", "/", ".", "/tmp/..", "dir/.."}) {
    EXPECT_EQ(rejected("s3_upload_object", Json{{"profileId", "nenhum"}, {"localPath", path}, {"prefix", "p"}}),
              invalid_path)
        << path;
  }
  const std::string id = ok("create_profile", Json{{"input",
                                                    {{"name", "Fake"},
                                                     {"kind", "s3"},
                                                     {"bucket", "qv"},
                                                     {"region", test::FakeS3::kRegion},
                                                     {"accessKeyId", test::FakeS3::kAccessKey},
                                                     {"secretAccessKey", test::FakeS3::kSecret}}}})["id"];
  EXPECT_EQ(rejected("s3_upload_object", Json{{"profileId", id}, {"localPath", (dir_ / "ausente").string()}, {"prefix", ""}})["kind"],
            "internal");
  // A key that names no object never becomes a request on the bucket itself.
  const Json no_key{{"kind", "validation"}, {"message", "Informe a chave do objeto S3."}, {"suggestion", nullptr}};
  for (const char* key : {"", "/"}) {
    EXPECT_EQ(rejected("s3_delete_object", Json{{"profileId", id}, {"key", key}}), no_key) << key;
    EXPECT_EQ(rejected("s3_download_object", Json{{"profileId", id}, {"key", key}, {"localPath", (dir_ / "x").string()}}),
              no_key)
        << key;
  }
  // An upload's key is its prefix and the file's name: a prefix that climbs
  // out of its level is refused like any such key.
  test::write_file(dir_ / "nota.txt", "n");
  EXPECT_EQ(rejected("s3_upload_object",
                     Json{{"profileId", id}, {"localPath", (dir_ / "nota.txt").string()}, {"prefix", "fotos/../.."}}),
            (Json{{"kind", "validation"},
                  {"message", "Chave do objeto S3 inválida: segmentos \".\" e \"..\" não são aceitos."},
                  {"suggestion", nullptr}}));
  EXPECT_TRUE(fake.requests().empty()) << fake.requests().dump();

  // Arguments are decoded by the shell before the body runs.
  EXPECT_EQ(rejected("s3_list_objects", Json{{"profileId", id}}),
            "invalid args `prefix` for command `s3_list_objects`: command s3_list_objects missing required key prefix");
  EXPECT_EQ(rejected("s3_delete_object", Json{{"profileId", id}, {"key", 3}}),
            "invalid args `key` for command `s3_delete_object`: invalid type: integer `3`, expected a string");
  EXPECT_EQ(rejected("s3_delete_object", Json{{"profileId", id}}),
            "invalid args `key` for command `s3_delete_object`: command s3_delete_object missing required key key");
  EXPECT_EQ(rejected("s3_download_object", Json{{"profileId", id}, {"localPath", (dir_ / "x").string()}}),
            "invalid args `key` for command `s3_download_object`: command s3_download_object missing required key key");

  // A profile whose secret is gone from the credential store, and then the
  // working one.
  const std::string no_secret = profile("qv");
  credentials_->remove(profile_secret_entry(no_secret, ProfileSecretKind::AwsSecretKey));
  EXPECT_EQ(rejected("s3_health_probe", Json{{"profileId", no_secret}}),
            (Json{{"kind", "validation"}, {"message", "Secret Access Key não configurado para este perfil."}, {"suggestion", nullptr}}));
  EXPECT_TRUE(ok("s3_list_objects", Json{{"profileId", id}, {"prefix", ""}}).empty());
}

}  // namespace
}  // namespace qv
