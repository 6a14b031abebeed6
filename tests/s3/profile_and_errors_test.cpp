// Loading an S3 profile into a connection configuration, and turning S3
// failures into AppError records.
#include <gtest/gtest.h>

#include "credentials/credential_store.h"
#include "credentials/secrets.h"
#include "errors/error_mapping.h"
#include "logging/log.h"
#include "profiles/profile_store.h"
#include "s3/config.h"
#include "s3/errors.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

class CountingCredentials : public InMemoryCredentialStore {
 public:
  std::optional<SecretString> read(const CredentialEntry& entry) override {
    ++reads;
    if (fail) throw CredentialStoreFailure("cofre indisponível");
    return InMemoryCredentialStore::read(entry);
  }
  int reads = 0;
  bool fail = false;
};

class S3Profiles : public ::testing::Test {
 protected:
  S3Profiles() : store_(load_profiles(dir_.path(), credentials_)) {}

  std::string add(ProfileKind kind, std::optional<std::string> bucket, std::optional<std::string> region,
                  std::optional<std::string> access_key, std::optional<std::string> secret) {
    ProfileInput input;
    input.name = "Perfil";
    input.kind = kind;
    input.bucket = std::move(bucket);
    input.region = std::move(region);
    input.access_key_id = std::move(access_key);
    const std::string id = store_->new_profile_record(input, false).id;
    if (secret) set_profile_secret(*credentials_, id, ProfileSecretKind::AwsSecretKey, SecretString(*secret));
    return id;
  }

  test::TempDir dir_;
  std::shared_ptr<CountingCredentials> credentials_ = std::make_shared<CountingCredentials>();
  std::shared_ptr<ProfileStore> store_;
};

TEST_F(S3Profiles, LoadsTheFourTextsAsStored) {
  const std::string id = add(ProfileKind::S3, "dados", "sa-east-1", "AKIA", "chave secreta");
  const S3ConnectionConfig config = load_s3_profile(*store_, id);
  EXPECT_EQ(config.bucket, "dados");
  EXPECT_EQ(config.region, "sa-east-1");
  EXPECT_EQ(config.access_key_id, "AKIA");
  EXPECT_EQ(config.secret_access_key, "chave secreta");
  EXPECT_FALSE(config.test_endpoint);
}

TEST_F(S3Profiles, RefusesInTheOrderOfTheChecks) {
  struct Case {
    std::string what;
    std::string id;
    AppError expected;
    int credential_reads;
  };
  const std::vector<Case> cases{
      {"unknown id", "nenhum", not_found_error("perfil"), 0},
      {"ssh profile", add(ProfileKind::Ssh, "dados", "r", "a", "s"),
       validation_error("Este perfil não é uma conexão de bucket S3."), 0},
      {"no bucket nor region", add(ProfileKind::S3, std::nullopt, std::nullopt, "a", "s"),
       validation_error("Perfil sem bucket configurado."), 0},
      {"no region", add(ProfileKind::S3, "dados", std::nullopt, "a", "s"),
       validation_error("Perfil sem região configurada."), 0},
      {"no access key", add(ProfileKind::S3, "dados", "r", std::nullopt, "s"),
       validation_error("Perfil sem Access Key ID configurado."), 0},
      {"no secret", add(ProfileKind::S3, "dados", "r", "a", std::nullopt),
       validation_error("Secret Access Key não configurado para este perfil."), 1},
  };
  for (const Case& c : cases) {
    credentials_->reads = 0;
    try {
      load_s3_profile(*store_, c.id);
      ADD_FAILURE() << c.what << ": loaded";
    } catch (const AppError& error) {
      EXPECT_EQ(error, c.expected) << c.what << ": " << debug_string(error);
    }
    EXPECT_EQ(credentials_->reads, c.credential_reads) << c.what;
  }
}

TEST_F(S3Profiles, PassesTheCredentialStoreFailureOn) {
  const std::string id = add(ProfileKind::S3, "dados", "r", "a", "s");
  credentials_->fail = true;
  try {
    load_s3_profile(*store_, id);
    ADD_FAILURE() << "loaded";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::CredentialStore);
  }
}

TEST_F(S3Profiles, ReadsTheProfileAfreshEachTime) {
  const std::string id = add(ProfileKind::S3, "dados", "sa-east-1", "AKIA", "primeira");
  EXPECT_EQ(load_s3_profile(*store_, id).secret_access_key, "primeira");
  ProfileInput edited;
  edited.name = "Perfil";
  edited.kind = ProfileKind::S3;
  edited.bucket = "outro";
  edited.region = "us-east-1";
  edited.access_key_id = "AKIB";
  store_->update_profile_record(id, edited, false);
  set_profile_secret(*credentials_, id, ProfileSecretKind::AwsSecretKey, SecretString("segunda"));
  const S3ConnectionConfig config = load_s3_profile(*store_, id);
  EXPECT_EQ(config.bucket, "outro");
  EXPECT_EQ(config.region, "us-east-1");
  EXPECT_EQ(config.secret_access_key, "segunda");
}

S3Failure service(std::string code) {
  S3Failure failure(S3FailureCategory::Service, "");
  failure.code = std::move(code);
  failure.message = "mensagem do serviço";
  failure.status = 403;
  return failure;
}

TEST(S3ErrorMapping, FourCodesHaveTheirOwnMessagesEverythingElseIsInternal) {
  const AppError credentials = validation_error("Credenciais da AWS inválidas (Access Key ou Secret Key incorretos).");
  const AppError no_bucket =
      validation_error("O bucket informado não existe ou não está acessível nesta região.");
  struct Case {
    std::string what;
    S3Failure failure;
    AppError expected;
  };
  S3Failure no_code(S3FailureCategory::Service, "");
  no_code.status = 500;
  const std::vector<Case> cases{
      {"bad key id", service("InvalidAccessKeyId"), credentials},
      {"bad signature", service("SignatureDoesNotMatch"), credentials},
      {"code containing it", service("Aws.SignatureDoesNotMatch"), credentials},
      {"missing bucket", service("NoSuchBucket"), no_bucket},
      {"refused", service("AccessDenied"), permission_denied_error("bucket S3")},
      {"missing key", service("NoSuchKey"), generic_internal_error()},
      {"service error without a code", no_code, generic_internal_error()},
      {"timeout", S3Failure(S3FailureCategory::Timeout, "sem resposta"), generic_internal_error()},
      {"connection", S3Failure(S3FailureCategory::Dispatch, "Connection refused"), generic_internal_error()},
      {"body", S3Failure(S3FailureCategory::Response, "partial"), generic_internal_error()},
      {"construction", S3Failure(S3FailureCategory::Construction, "empty key"), generic_internal_error()},
  };
  for (const Case& c : cases) {
    log::Capture capture;
    EXPECT_EQ(map_s3_error(c.failure), c.expected) << c.what;
    // Every operation maps the same answer the same way.
    EXPECT_EQ(map_s3_get_error(c.failure), c.expected) << c.what;
    EXPECT_EQ(map_s3_put_error(c.failure), c.expected) << c.what;
    EXPECT_EQ(map_s3_head_error(c.failure), c.expected) << c.what;
    EXPECT_EQ(map_s3_delete_error(c.failure), c.expected) << c.what;
    EXPECT_EQ(map_s3_list_error(c.failure), c.expected) << c.what;
    const auto calls = capture.with_message("erro na chamada à AWS S3");
    ASSERT_EQ(calls.size(), 6u) << c.what;
    EXPECT_EQ(calls[0].level, log::Level::Error);
    EXPECT_EQ(calls[0].target, "tervanel_osmeki_lib::s3");
    ASSERT_NE(calls[0].field("error"), nullptr);
    EXPECT_EQ(*calls[0].field("error"), c.failure.diagnostic());
    const bool internal = c.expected.kind == AppErrorKind::Internal;
    const auto internal_logs = capture.with_message("erro interno");
    EXPECT_EQ(internal_logs.size(), internal ? 6u : 0u) << c.what;
    if (internal) {
      EXPECT_NE(internal_logs[0].text().find(std::string(c.failure.short_description())), std::string::npos)
          << internal_logs[0].text();
    }
  }
}

TEST(S3ErrorMapping, DiagnosticNamesCategoryCodeMessageAndStatus) {
  EXPECT_EQ(service("NoSuchBucket").diagnostic(),
            "service error code=\"NoSuchBucket\" message=\"mensagem do serviço\" status=403");
  EXPECT_EQ(S3Failure(S3FailureCategory::Dispatch, "Could not connect").diagnostic(),
            "dispatch failure: Could not connect");
}

}  // namespace
}  // namespace qv
