// The bucket tools on s3rver and, for pages, failures and sizes s3rver
// cannot show, on the S3 fake: prefixes, folder names, placeholder objects,
// the listing cap across pages, the read limits, the profile checks, and no
// secret in any answer or error.
#include "s3/agent_tools.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "fake_s3.h"
#include "json/json.h"
#include "profiles/profile_store.h"
#include "runtime/cancellation.h"
#include "runtime/waits.h"
#include "s3/browser.h"
#include "s3/client.h"
#include "s3/config.h"
#include "support/services.h"
#include "text/uuid.h"
#include "tools_fixture.h"

namespace qv::test {
namespace {

class BucketTools : public ToolsFixture {
 protected:
  std::string s3_profile(const std::string& bucket, const std::string& access_key, const std::string& secret,
                         const std::string& region = "us-east-1") {
    Json input{{"name", "Bucket"}, {"kind", "s3"}, {"bucket", bucket}, {"region", region}, {"accessKeyId", access_key}};
    if (!secret.empty()) input["secretAccessKey"] = secret;
    return ok("create_profile", Json{{"input", input}})["id"];
  }
  void use_endpoint(const std::string& base_url) {
    handles().get<CodexS3Endpoint>()->set(std::make_shared<S3TestEndpoint>(S3TestEndpoint{base_url, true, {}}));
  }
  std::vector<std::string> names(const Json& listing) {
    std::vector<std::string> out;
    for (const Json& entry : listing["entries"]) out.push_back(entry["name"]);
    return out;
  }
};

class BucketToolsOnS3rver : public BucketTools {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVICE("QV_TEST_S3_ENDPOINT");
    QV_REQUIRE_SERVICE("QV_TEST_S3_BUCKET");
    BucketTools::SetUp();
    use_endpoint(*service_env("QV_TEST_S3_ENDPOINT"));
    profile_ = s3_profile(*service_env("QV_TEST_S3_BUCKET"), "S3RVER", "S3RVER");
    // Each test works below a level of its own: other runs share the bucket.
    level_ = "agente-" + text::new_uuid_v4();
  }
  void put(const std::string& key, const std::string& content) {
    EXPECT_EQ(run("bucket_write_text", {{"profileId", profile_}, {"key", key}, {"content", content}}),
              Json({{"size", content.size()}, {"written", key}}));
  }

  std::string profile_;
  std::string level_;
};

TEST_F(BucketToolsOnS3rver, WriteListReadAndDelete) {
  const std::string docs = level_ + "/docs/";
  put(docs + "c.txt", "cê");
  put(docs + "B.txt", "");
  put(docs + "b/x.txt", "x");
  put(docs + "A/y.txt", "y");

  for (const std::string& prefix : {level_ + "/docs", docs, "/" + level_ + "/docs", "//" + level_ + "/docs/"}) {
    const Json listing = run("bucket_list", {{"profileId", profile_}, {"prefix", prefix}});
    EXPECT_EQ(names(listing), (std::vector<std::string>{"A", "b", "B.txt", "c.txt"})) << prefix;
    EXPECT_EQ(listing["total"], 4);
  }
  const Json listing = run("bucket_list", {{"profileId", profile_}, {"prefix", docs}});
  EXPECT_EQ(
      listing["entries"][0],
      Json({{"name", "A"}, {"key", docs + "A/"}, {"kind", "folder"}, {"size", nullptr}, {"modifiedAt", nullptr}}));
  const Json& file = listing["entries"][3];
  EXPECT_EQ(file["key"], docs + "c.txt");
  EXPECT_EQ(file["size"], 3);
  // Whole seconds with the UTC offset.
  EXPECT_EQ(file["modifiedAt"].get<std::string>().size(), std::string("2024-05-01T12:30:00+00:00").size());

  const Json read = run("bucket_read_text", {{"profileId", profile_}, {"key", docs + "c.txt"}});
  EXPECT_EQ(read["content"], "cê");
  EXPECT_EQ(read["key"], docs + "c.txt");
  EXPECT_EQ(read["size"], 3);
  EXPECT_EQ(read.size(), 3u);
  EXPECT_EQ(run("bucket_delete_object", {{"profileId", profile_}, {"key", docs + "c.txt"}}),
            Json({{"deleted", docs + "c.txt"}}));
  EXPECT_EQ(names(run("bucket_list", {{"profileId", profile_}, {"prefix", docs}})),
            (std::vector<std::string>{"A", "b", "B.txt"}));
  // A key that never existed: whatever the service accepts is a deletion.
  EXPECT_EQ(run("bucket_delete_object", {{"profileId", profile_}, {"key", docs + "nunca"}})["deleted"], docs + "nunca");
}

TEST_F(BucketTools, ProfilesAreCheckedBeforeAnyRequest) {
  const std::string ssh = ok("create_profile", Json{{"input",
                                                     {{"name", "ssh"},
                                                      {"kind", "ssh"},
                                                      {"host", "h"},
                                                      {"port", 22},
                                                      {"username", "u"},
                                                      {"password", "p"}}}})["id"];
  ProfileInput bare;
  bare.name = "sem segredo";
  bare.kind = ProfileKind::S3;
  bare.bucket = "b";
  bare.region = "us-east-1";
  bare.access_key_id = "AK";
  const std::string no_secret = app_->state->get<ProfileStore>()->new_profile_record(bare, false).id;
  struct Case {
    std::string profile;
    AppErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases{
      {ssh, AppErrorKind::Validation, "Este perfil não é uma conexão S3."},
      {no_secret, AppErrorKind::Validation, "Secret Access Key não configurado para este perfil."},
      {"nenhum", AppErrorKind::NotFound, "\"perfil\" não foi encontrado."},
  };
  for (const char* tool : {"bucket_list", "bucket_read_text", "bucket_write_text", "bucket_delete_object"}) {
    for (const Case& c : cases) {
      const AppError error = failure(tool, {{"profileId", c.profile}, {"key", "k"}, {"content", "x"}});
      EXPECT_EQ(error.kind, c.kind) << tool;
      EXPECT_EQ(error.message, c.message) << tool;
    }
  }
  // The size of the content is refused before the profile is looked at.
  const AppError large =
      failure("bucket_write_text", {{"profileId", "nenhum"}, {"key", "k"}, {"content", std::string(2097153, 'x')}});
  EXPECT_EQ(large.kind, AppErrorKind::FileTooLarge);
  EXPECT_EQ(failure("bucket_read_text", {{"profileId", ssh}}).message, "A ferramenta exige o campo key.");
}

TEST_F(BucketTools, PagesSizesBytesAndSecretsOnTheFake) {
  FakeS3 fake(FakeS3::Options{.page_size = 100});
  ASSERT_NE(fake.port(), 0);
  use_endpoint(fake.base_url());
  const std::string profile =
      s3_profile("caixa", std::string(FakeS3::kAccessKey), std::string(FakeS3::kSecret), std::string(FakeS3::kRegion));
  const S3ConnectionConfig direct = fake.config("caixa");
  for (int i = 0; i < 301; ++i) put_s3_object_from_memory(direct, fmt::format("muitos/k{:03}", i), "");
  put_s3_object_from_memory(direct, "t/limite.txt", std::string(2097152, 'a'));
  put_s3_object_from_memory(direct, "t/grande.txt", std::string(2097153, 'a'));
  put_s3_object_from_memory(direct, "t/binario", std::string("\xFF\xFE\x00\x01", 4));
  put_s3_object_from_memory(direct, "docs/", "");             // the folder's own marker
  put_s3_object_from_memory(direct, "docs//vazio.txt", "z");  // under the common prefix docs//
  put_s3_object_from_memory(direct, "docs/a/b.txt", "b");
  put_s3_object_from_memory(direct, "docs/c.txt", "c");

  // The top level for an absent, null, numeric, empty or slash-only prefix.
  for (const Json& prefix : {Json(nullptr), Json(5), Json(""), Json("/"), Json("///")}) {
    Json arguments{{"profileId", profile}};
    if (!prefix.is_null()) arguments["prefix"] = prefix;
    EXPECT_EQ(names(run("bucket_list", arguments)), (std::vector<std::string>{"docs", "muitos", "t"})) << prefix.dump();
  }
  // The marker and the empty-named folder docs// give no entry.
  EXPECT_EQ(names(run("bucket_list", {{"profileId", profile}, {"prefix", "docs"}})),
            (std::vector<std::string>{"a", "c.txt"}));

  const Json many = run("bucket_list", {{"profileId", profile}, {"prefix", "muitos"}});
  EXPECT_EQ(many["entries"].size(), 300u);
  EXPECT_EQ(many["total"], 301);
  EXPECT_EQ(many["truncated"], true);
  EXPECT_EQ(many["entries"][299]["name"], "k299");

  const Json limit = run("bucket_read_text", {{"profileId", profile}, {"key", "t/limite.txt"}});
  EXPECT_EQ(limit["size"], 2097152);
  EXPECT_EQ(limit["content"].get<std::string>().size(), 49152u);
  EXPECT_EQ(limit["truncated"], true);
  EXPECT_EQ(failure("bucket_read_text", {{"profileId", profile}, {"key", "t/grande.txt"}}).kind,
            AppErrorKind::FileTooLarge);
  const AppError binary = failure("bucket_read_text", {{"profileId", profile}, {"key", "t/binario"}});
  EXPECT_EQ(binary.kind, AppErrorKind::BinaryFile);
  EXPECT_EQ(binary.message, "Este arquivo não é um arquivo de texto.");
  EXPECT_EQ(run("bucket_write_text", {{"profileId", profile}, {"key", "t/vazio"}, {"content", ""}})["size"], 0);

  // A refused signature and a failing service: the secret is in no answer.
  const std::string wrong =
      s3_profile("caixa", std::string(FakeS3::kAccessKey), "segredo-errado-123", std::string(FakeS3::kRegion));
  const AppError denied = failure("bucket_list", {{"profileId", wrong}});
  fake.fail_next(1, 403, "AccessDenied");
  const AppError failed = failure("bucket_read_text", {{"profileId", profile}, {"key", "t/limite.txt"}});
  for (const AppError& error : {denied, failed}) {
    const std::string text = error.message + " " + error.suggestion.value_or("");
    EXPECT_EQ(text.find("segredo"), std::string::npos) << text;
    EXPECT_EQ(text.find(FakeS3::kSecret), std::string::npos) << text;
  }
}

// A dropped call ends at once on a server that does not answer, on a pause
// between attempts, and sends nothing when it was dropped before it began.
TEST_F(BucketTools, ADroppedCallStopsItsRequest) {
  FakeS3 fake(FakeS3::Options{.slow_seconds = 60});
  ASSERT_NE(fake.port(), 0);
  use_endpoint(fake.base_url());
  // Far longer than the test may wait, so only the drop can end a call.
  override_wait("s3.stall", std::chrono::seconds(45));
  override_wait("s3.retry_pause", std::chrono::seconds(45));
  const auto profile_for = [&](const std::string& bucket) {
    return s3_profile(bucket, std::string(FakeS3::kAccessKey), std::string(FakeS3::kSecret),
                      std::string(FakeS3::kRegion));
  };
  const std::string stalled = profile_for("lento");
  const std::string failing = profile_for("caixa");
  const auto outcome = [&](const char* tool, const std::string& profile, const CancellationToken& dropped) {
    try {
      (void)run(tool, {{"profileId", profile}, {"key", "k.txt"}, {"content", "x"}}, "main", dropped);
    } catch (const AppError& error) {
      return error;
    }
    return AppError(AppErrorKind::Internal, "the call succeeded");
  };
  struct Case {
    const char* tool;
    const std::string& profile;
    bool service_fails_first;  // the drop comes during the pause before a retry
  };
  const std::vector<Case> cases{
      {"bucket_list", stalled, false},       {"bucket_read_text", stalled, false},
      {"bucket_write_text", stalled, false}, {"bucket_delete_object", stalled, false},
      {"bucket_write_text", failing, true},  {"bucket_list", failing, true},
  };
  for (const Case& c : cases) {
    const std::size_t before = fake.requests().size();
    if (c.service_fails_first) fake.fail_next(1, 503, "SlowDown");
    CancellationToken dropped;
    auto pending = std::async(std::launch::async, [&] { return outcome(c.tool, c.profile, dropped); });
    ASSERT_TRUE(eventually([&] { return fake.requests().size() > before; })) << c.tool;
    // Time for the refusal to arrive, so the drop finds the call paused.
    if (c.service_fails_first) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    dropped.cancel();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.tool;
    const AppError error = pending.get();
    EXPECT_EQ(error.kind, AppErrorKind::Canceled) << c.tool << " " << error.message;
    EXPECT_EQ(error.message, "Transferência cancelada.") << c.tool;
    // No further attempt follows the drop.
    EXPECT_EQ(fake.requests().size(), before + 1) << c.tool;
  }

  CancellationToken gone_already;
  gone_already.cancel();
  const std::size_t before = fake.requests().size();
  for (const char* tool : {"bucket_list", "bucket_read_text", "bucket_write_text", "bucket_delete_object"}) {
    EXPECT_EQ(outcome(tool, failing, gone_already).kind, AppErrorKind::Canceled) << tool;
  }
  EXPECT_EQ(fake.requests().size(), before);
  // Without a drop the same calls still go through.
  EXPECT_EQ(run("bucket_write_text", {{"profileId", failing}, {"key", "k.txt"}, {"content", "x"}})["size"], 1);
}

}  // namespace
}  // namespace qv::test
