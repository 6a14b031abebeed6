// The S3 layer against tests/fakes/s3_fake.py: signatures it checks itself,
// paging, retries, and the failures a real server does not produce on demand
// (stalls, bodies cut off, a listing that never ends).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "errors/error_mapping.h"
#include "fake_s3.h"
#include "json/decode.h"
#include "logging/log.h"
#include "performance/performance.h"
#include "runtime/process.h"
#include "runtime/waits.h"
#include "s3/browser.h"
#include "s3/client.h"
#include "s3/signer.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeS3;

constexpr std::string_view kBucket = "qv-fake";

AppError error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const AppError& error) {
    return error;
  }
  ADD_FAILURE() << "the call succeeded";
  return generic_internal_error();
}

std::vector<std::string> names(const std::vector<S3ObjectEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.name);
  return out;
}

// Whole requests of one kind the fake saw.
std::size_t count_requests(const Json& requests, std::string_view method) {
  std::size_t n = 0;
  for (const Json& request : requests) n += request["method"] == method ? 1 : 0;
  return n;
}

// One fake for the whole suite (it takes a while to start), emptied before
// every test.
class S3OnFake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared_ = new FakeS3(FakeS3::Options{.page_size = 2, .slow_seconds = 30}); }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  void SetUp() override {
    fake_.reset();
    override_wait(kS3RetryPause.name, 1ms);
  }
  void TearDown() override { clear_wait_overrides(); }

  PerformanceRecorder performance_;

  S3ConnectionConfig config(std::string_view bucket = kBucket) const { return fake_.config(std::string(bucket)); }
  void put(std::string_view key, std::string_view content) { put_s3_object_from_memory(config(), key, content); }

  static inline FakeS3* shared_ = nullptr;
  const FakeS3& fake_ = *shared_;
  test::TempDir dir_;
};

TEST_F(S3OnFake, ListsOneLevelOverEveryPageSortedForDisplay) {
  for (const char* key : {"fotos/", "fotos/a.jpg", "fotos/Zeta/x", "fotos/alfa/y", "fotos/B.txt", "fotos/a.txt",
                          "fotos//x.jpg", "fotos/\xc3\x84.txt", "fotos/b.txt", "raiz.txt"}) {
    put(key, "conteudo");
  }
  const std::vector<std::string> expected{"alfa", "Zeta", "a.jpg", "a.txt", "B.txt", "b.txt", "\xc3\x84.txt"};
  for (const char* prefix : {"fotos", "/fotos", "fotos/"}) {
    EXPECT_EQ(names(list_s3_entries(config(), prefix)), expected) << prefix;
  }
  const Json requests = fake_.requests();
  const Json& last = requests.back();
  EXPECT_EQ(last["query"]["prefix"], "fotos/");
  EXPECT_EQ(last["query"]["delimiter"], "/");
  EXPECT_EQ(last["query"]["list-type"], "2");
  EXPECT_FALSE(last["query"].contains("max-keys"));
  EXPECT_TRUE(last["query"].contains("continuation-token")) << "the level spans several pages of two";

  const auto entries = list_s3_entries(config(), "fotos/");
  const Json folder = json::encode(entries[0]);
  EXPECT_EQ(folder, Json::parse(R"({"name":"alfa","key":"fotos/alfa/","kind":"folder","size":null,"modifiedAt":null})"));
  const Json file = json::encode(entries[2]);
  EXPECT_EQ(file["key"], "fotos/a.jpg");
  EXPECT_EQ(file["kind"], "file");
  EXPECT_EQ(file["size"], 8);
  // The fake stamps ".500Z"; the fraction is dropped.
  const std::string modified = file["modifiedAt"];
  EXPECT_EQ(modified.size(), 25u) << modified;
  EXPECT_TRUE(modified.ends_with("+00:00")) << modified;
  EXPECT_EQ(modified.find('.'), std::string::npos) << modified;

  for (const char* top : {"", "///"}) {
    EXPECT_EQ(names(list_s3_entries(config(), top)), (std::vector<std::string>{"fotos", "raiz.txt"})) << top;
  }
  EXPECT_TRUE(list_s3_entries(config("vazio"), "").empty());
}

TEST_F(S3OnFake, AListingThatRepeatsItsTokenEnds) {
  log::Capture capture;
  EXPECT_EQ(error_of([&] { list_s3_entries(config("loop"), ""); }), generic_internal_error());
  EXPECT_EQ(count_requests(fake_.requests(), "GET"), 2u);
  EXPECT_EQ(capture.with_message("erro interno").size(), 1u);
}

TEST_F(S3OnFake, TransientFailuresAreRetriedThreeAttemptsInAll) {
  put("alvo", "x");
  struct Case {
    int failures;
    int status;
    std::string code;
    bool succeeds;
    std::size_t attempts;
  };
  const std::vector<Case> cases{
      {2, 503, "SlowDown", true, 3},   {2, 500, "InternalError", true, 3}, {1, 429, "TooManyRequests", true, 2},
      {1, 400, "RequestTimeout", true, 2}, {3, 503, "SlowDown", false, 3}, {1, 400, "InvalidArgument", false, 1},
  };
  for (const Case& c : cases) {
    const std::size_t before = count_requests(fake_.requests(), "DELETE");
    fake_.fail_next(c.failures, c.status, c.code);
    if (c.succeeds) {
      EXPECT_NO_THROW(delete_s3_object(config(), "alvo")) << c.code;
    } else {
      EXPECT_EQ(error_of([&] { delete_s3_object(config(), "alvo"); }), generic_internal_error()) << c.code;
    }
    EXPECT_EQ(count_requests(fake_.requests(), "DELETE") - before, c.attempts) << c.code;
  }
}

TEST_F(S3OnFake, CredentialAndAccessRefusalsHaveTheirMessages) {
  const AppError credentials = validation_error("Credenciais da AWS inválidas (Access Key ou Secret Key incorretos).");
  S3ConnectionConfig wrong_secret = config();
  wrong_secret.secret_access_key = SecretString("outra chave");
  S3ConnectionConfig wrong_key = config();
  wrong_key.access_key_id = "AKIANINGUEM";
  EXPECT_EQ(error_of([&] { list_s3_entries(wrong_secret, ""); }), credentials);
  EXPECT_EQ(error_of([&] { list_s3_entries(wrong_key, ""); }), credentials);
  EXPECT_EQ(error_of([&] { delete_s3_object(wrong_secret, "k"); }), credentials);

  const AppError denied = permission_denied_error("bucket S3");
  const S3ConnectionConfig refused = config("negado");
  EXPECT_EQ(error_of([&] { list_s3_entries(refused, ""); }), denied);
  EXPECT_EQ(error_of([&] { probe_s3_bucket(refused, performance_); }), denied)
      << "a HEAD answer has no body: the status names it";
  EXPECT_EQ(error_of([&] { put_s3_object_from_memory(refused, "k", "v"); }), denied);
  EXPECT_EQ(error_of([&] { read_s3_object_text(refused, "k", 100); }), denied);
  EXPECT_EQ(error_of([&] { delete_s3_object(refused, "k"); }), denied);
}

TEST_F(S3OnFake, RequestsThatCannotBeBuiltAreNeverSent) {
  S3ConnectionConfig no_bucket = config("");
  S3ConnectionConfig spaced_region = config();
  spaced_region.region = "sa east 1";
  S3ConnectionConfig dotted_region = config();
  dotted_region.region = "sa-east-1.evil.example";
  S3ConnectionConfig empty_region = config();
  empty_region.region = "";
  const std::vector<std::pair<std::string, std::function<void()>>> calls{
      {"listing without bucket", [&] { list_s3_entries(no_bucket, ""); }},
      {"probe without bucket", [&] { probe_s3_bucket(no_bucket, performance_); }},
      {"region with spaces", [&] { list_s3_entries(spaced_region, ""); }},
      {"region with dots", [&] { delete_s3_object(dotted_region, "k"); }},
      {"empty region", [&] { delete_s3_object(empty_region, "k"); }},
  };
  for (const auto& [what, call] : calls) EXPECT_EQ(error_of(call), generic_internal_error()) << what;
  EXPECT_TRUE(fake_.requests().empty()) << fake_.requests().dump();
}

TEST_F(S3OnFake, ProbeTimesTheRequestAndGivesUpAtItsLimit) {
  const auto before = unix_time_ms();
  const LatencySample sample = probe_s3_bucket(config(), performance_);
  EXPECT_LT(sample.rtt_ms, 5000u);
  EXPECT_GE(sample.sampled_at_ms, before);
  const auto spans = performance_.snapshot();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].span, "s3.health_probe");
  EXPECT_EQ(spans[0].count, 1u);
  EXPECT_EQ(spans[0].calls, 1u);

  // "lento" answers after 30 s; the probe's limit ends the request itself.
  override_wait(kS3HealthProbeWait.name, 400ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] { probe_s3_bucket(config("lento"), performance_); }), timeout_error());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(performance_.snapshot()[0].count, 1u) << "no span for a failed probe";

  // A server that is not there fails within the limit, after its retries,
  // through the mapping rather than as a timeout.
  override_wait(kS3HealthProbeWait.name, 5s);
  S3ConnectionConfig nowhere = config();
  nowhere.test_endpoint->base_url = "http://127.0.0.1:1";
  EXPECT_EQ(error_of([&] { probe_s3_bucket(nowhere, performance_); }), generic_internal_error());
}

TEST_F(S3OnFake, UploadStreamsTheFileAndReadsItAgainForARetry) {
  const std::string content(3 * 1024 * 1024 + 5, 'q');
  test::write_file(dir_ / "grande.bin", content);
  fake_.fail_next(1, 503, "SlowDown");
  upload_s3_object_from_file(config(), "up/grande.bin", (dir_ / "grande.bin").string());
  EXPECT_EQ(read_s3_object_text(config(), "up/grande.bin", content.size()), content);

  Json puts = Json::array();
  for (const Json& request : fake_.requests()) {
    if (request["method"] == "PUT") puts.push_back(request);
  }
  ASSERT_EQ(puts.size(), 2u);
  for (const Json& request : puts) {
    EXPECT_EQ(request["bodyLength"], content.size()) << "each attempt sends the whole file";
    EXPECT_EQ(request["payloadHash"], "UNSIGNED-PAYLOAD");
    EXPECT_EQ(request["contentType"], "application/octet-stream");
  }

  test::write_file(dir_ / "vazio.txt", "");
  upload_s3_object_from_file(config(), "vazio.txt", (dir_ / "vazio.txt").string());
  EXPECT_EQ(read_s3_object_text(config(), "vazio.txt", 10), "");
}

TEST_F(S3OnFake, UploadOfWhatIsNotAFileStoresNothing) {
  log::Capture capture;
  fs::create_directory(dir_ / "pasta");
  EXPECT_EQ(error_of([&] { upload_s3_object_from_file(config(), "pasta", (dir_ / "pasta").string()); }),
            generic_internal_error());
  EXPECT_EQ(error_of([&] { upload_s3_object_from_file(config(), "x", (dir_ / "ausente").string()); }),
            generic_internal_error());
  const auto internal = capture.with_message("erro interno");
  ASSERT_EQ(internal.size(), 2u);
  EXPECT_NE(internal[1].text().find("No such file or directory"), std::string::npos) << internal[1].text();
  EXPECT_EQ(count_requests(fake_.requests(), "PUT"), 0u);
}

TEST_F(S3OnFake, DownloadReplacesTheDestinationOnlyWhenComplete) {
  const std::string content(1024 * 1024 + 3, 'd');
  put("dados/arquivo.bin", content);
  put("vazio", "");
  const fs::path destination = dir_ / "arquivo.bin";
  test::write_file(destination, "antigo");
  download_s3_object_to_file(config(), "dados/arquivo.bin", destination.string());
  EXPECT_EQ(test::read_file(destination), content);
  download_s3_object_to_file(config(), "vazio", (dir_ / "vazio").string());
  EXPECT_EQ(fs::file_size(dir_ / "vazio"), 0u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 2)
      << "no temporary file is left";
}

TEST_F(S3OnFake, ADownloadThatFailsLeavesNoTraceAndTheOldFile) {
  const std::string content(200'000, 'c');
  put("stall/objeto", content);
  put("cut/objeto", content);
  put("existe", content);
  const fs::path destination = dir_ / "relatorio.pdf";
  auto only_destination_left = [&] {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir_.path())) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"relatorio.pdf"});
    EXPECT_EQ(test::read_file(destination), "antigo");
  };
  test::write_file(destination, "antigo");

  // A stalled body: the temporary file sits beside the destination while the
  // body is awaited, the old file keeps its content, and both end as before.
  override_wait(kS3StallWait.name, 1500ms);
  auto download = std::async(std::launch::async, [&] {
    return error_of([&] { download_s3_object_to_file(config(), "stall/objeto", destination.string()); });
  });
  bool temporary_seen = false;
  for (int i = 0; i < 2000 && !temporary_seen; ++i) {
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("relatorio.quorvalent-download-") && name.size() == 30 + 36) temporary_seen = true;
    }
    if (!temporary_seen) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(temporary_seen);
  EXPECT_EQ(test::read_file(destination), "antigo");
  EXPECT_EQ(download.get(), timeout_error());
  only_destination_left();

  EXPECT_EQ(error_of([&] { download_s3_object_to_file(config(), "cut/objeto", destination.string()); }),
            generic_internal_error());
  only_destination_left();

  EXPECT_EQ(error_of([&] { download_s3_object_to_file(config(), "nao-existe", destination.string()); }),
            generic_internal_error());
  only_destination_left();

  // The destination's folder is missing: nothing is created.
  const AppError missing_folder =
      error_of([&] { download_s3_object_to_file(config(), "existe", (dir_ / "sem/pasta.bin").string()); });
  EXPECT_EQ(missing_folder.kind, AppErrorKind::NotFound);
  only_destination_left();

  // A folder in the destination's place: the rename fails and the folder stays.
  fs::create_directory(dir_ / "pasta.d");
  test::write_file(dir_ / "pasta.d" / "dentro", "x");
  EXPECT_EQ(error_of([&] { download_s3_object_to_file(config(), "existe", (dir_ / "pasta.d").string()); }).kind,
            AppErrorKind::Internal);
  EXPECT_EQ(test::read_file(dir_ / "pasta.d" / "dentro"), "x");
  fs::remove_all(dir_ / "pasta.d");
  only_destination_left();

  const std::size_t gets = count_requests(fake_.requests(), "GET");
  for (const char* path : {"", "/", ".", "/tmp/.."}) {
    EXPECT_EQ(error_of([&] { download_s3_object_to_file(config(), "existe", path); }),
              validation_error("Caminho local inválido."))
        << path;
  }
  EXPECT_EQ(count_requests(fake_.requests(), "GET"), gets) << "nothing is sent for a path without a name";
}

TEST_F(S3OnFake, ObjectTextIsBoundedAndMustBeUtf8) {
  const std::uint64_t limit = 1000;
  put("exato.txt", std::string(limit, 'a'));
  put("declarado.txt", std::string(limit + 1, 'a'));
  put("chunked/grande.txt", std::string(300'000, 'a'));
  put("chunked/pequeno.txt", "sem tamanho declarado");
  put("bom.txt", "\xef\xbb\xbfol\xc3\xa1");
  put("nul.txt", std::string("a\0b", 3));
  put("utf16.txt", "\xff\xfeo\0l\0");
  put("cut/texto.txt", std::string(900, 'a'));

  EXPECT_EQ(read_s3_object_text(config(), "exato.txt", limit), std::string(limit, 'a'));
  EXPECT_EQ(read_s3_object_text(config(), "chunked/pequeno.txt", limit), "sem tamanho declarado");
  EXPECT_EQ(read_s3_object_text(config(), "bom.txt", limit), "\xef\xbb\xbfol\xc3\xa1");
  EXPECT_EQ(read_s3_object_text(config(), "nul.txt", limit), std::string("a\0b", 3));
  EXPECT_EQ(error_of([&] { read_s3_object_text(config(), "declarado.txt", limit); }),
            file_too_large_error(limit + 1, limit));
  // Without a declared length the read stops one byte past the limit.
  EXPECT_EQ(error_of([&] { read_s3_object_text(config(), "chunked/grande.txt", limit); }),
            file_too_large_error(limit + 1, limit));
  EXPECT_EQ(error_of([&] { read_s3_object_text(config(), "utf16.txt", limit); }), binary_file_error());
  EXPECT_EQ(error_of([&] { read_s3_object_text(config(), "nao-existe", limit); }), generic_internal_error());
  EXPECT_EQ(error_of([&] { read_s3_object_text(config(), "cut/texto.txt", limit); }), generic_internal_error());

  const AppError two_megabytes = file_too_large_error(2'097'153, 2'097'152);
  EXPECT_EQ(two_megabytes.message, "O arquivo tem 2.0 MB e ultrapassa o limite de 2.0 MB para edição.");
}

// curl's own SigV4 (--aws-sigv4) and ours both satisfy the fake's check for
// keys that need encoding; a wrong secret does not.
TEST_F(S3OnFake, CurlAndThisSignerAgreeOnKeysThatNeedEncoding) {
  const std::vector<std::string> keys{"com espaço.txt", "a+b=c&d.txt", "ação/ñ~*.txt", "x?y#z.txt"};
  auto curl_put = [&](const std::string& key, std::string_view secret) {
    test::write_file(dir_ / "corpo", "enviado por curl: " + key);
    const ProcessSpec spec{
        .program = "curl",
        .args = {"-sS", "-o", "/dev/null", "-w", "%{http_code}", "--path-as-is", "--aws-sigv4",
                 "aws:amz:" + std::string(FakeS3::kRegion) + ":s3", "--user",
                 std::string(FakeS3::kAccessKey) + ":" + std::string(secret), "-H",
                 "x-amz-content-sha256: UNSIGNED-PAYLOAD", "-T", (dir_ / "corpo").string(),
                 fake_.base_url() + "/" + std::string(kBucket) + "/" + s3::aws_uri_encode(key, true)}};
    const auto output = run_and_capture(spec, std::chrono::seconds(60));
    EXPECT_TRUE(output.ok());
    return output.ok() ? output->stdout_bytes : std::string();
  };
  for (const std::string& key : keys) {
    EXPECT_EQ(curl_put(key, FakeS3::kSecret), "200") << key;
    EXPECT_EQ(read_s3_object_text(config(), key, 1000), "enviado por curl: " + key) << key;
    put(key, "enviado por nós");
    EXPECT_EQ(read_s3_object_text(config(), key, 1000), "enviado por nós") << key;
  }
  EXPECT_EQ(curl_put("k", "segredo errado"), "403");
  const auto listed = list_s3_entries(config(), "");
  std::set<std::string> listed_keys;
  for (const auto& entry : listed) listed_keys.insert(entry.key);
  EXPECT_TRUE(listed_keys.contains("com espaço.txt"));
  EXPECT_TRUE(listed_keys.contains("ação/"));
}

// The path of every object request is the key with each byte but the
// unreserved ones and "/" percent-encoded, exactly as signed (the fake checks
// the signature over the path it received).
TEST_F(S3OnFake, ObjectRequestsCarryTheKeyEncodedAndNothingElse) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/inicio.txt", "/qv-fake//inicio.txt"},
      {"a//b.txt", "/qv-fake/a//b.txt"},
      {"..backup/.env/...", "/qv-fake/..backup/.env/..."},
      {"%2E%2E/x", "/qv-fake/%252E%252E/x"},
      {"a\\..\\b", "/qv-fake/a%5C..%5Cb"},
      {"ação ~*.txt", "/qv-fake/a%C3%A7%C3%A3o%20~%2A.txt"},
      {"fotos/", "/qv-fake/fotos/"},
  };
  for (const auto& [key, path] : cases) {
    put(key, "conteudo de " + key);
    EXPECT_EQ(read_s3_object_text(config(), key, 1000), "conteudo de " + key) << key;
    delete_s3_object(config(), key);
    const Json requests = fake_.requests();
    ASSERT_GE(requests.size(), 3u);
    for (std::size_t i = requests.size() - 3; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i]["path"], path) << key << " " << requests[i]["method"];
    }
    EXPECT_EQ(error_of([&] { read_s3_object_text(config(), key, 1000); }), generic_internal_error())
        << key << ": the delete removed this very object";
  }
}

// Keys that name no object, or whose "." and ".." segments a server or proxy
// could resolve against the bucket's path, are refused by every operation
// before a request exists.
TEST_F(S3OnFake, KeysThatCouldAddressAnotherResourceAreNeverSent) {
  const AppError no_key = validation_error("Informe a chave do objeto S3.");
  const AppError dot_segment =
      validation_error("Chave do objeto S3 inválida: segmentos \".\" e \"..\" não são aceitos.");
  const std::vector<std::pair<std::string, AppError>> keys{
      {"", no_key},
      {"/", no_key},
      {"//", no_key},
      {"../other/victim.txt", dot_segment},
      {"a/../../other/x", dot_segment},
      {"a/./b", dot_segment},
      {"fotos/..", dot_segment},
      {".", dot_segment},
  };
  test::write_file(dir_ / "local.txt", "local");
  const std::string local = (dir_ / "local.txt").string();
  const std::string destination = (dir_ / "baixado.txt").string();
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> operations{
      {"delete", [&](const std::string& key) { delete_s3_object(config(), key); }},
      {"upload", [&](const std::string& key) { upload_s3_object_from_file(config(), key, local); }},
      {"write", [&](const std::string& key) { put_s3_object_from_memory(config(), key, "x"); }},
      {"download", [&](const std::string& key) { download_s3_object_to_file(config(), key, destination); }},
      {"read", [&](const std::string& key) { read_s3_object_text(config(), key, 10); }},
  };
  for (const auto& [key, error] : keys) {
    for (const auto& [what, operation] : operations) {
      EXPECT_EQ(error_of([&] { operation(key); }), error) << what << " " << key;
    }
    // The client itself will not build such a request either.
    S3Client client = build_s3_client(config());
    try {
      client.delete_object(key);
      ADD_FAILURE() << "the client sent a delete of " << key;
    } catch (const S3Failure& failure) {
      EXPECT_EQ(failure.category, S3FailureCategory::Construction) << key;
    }
  }
  EXPECT_TRUE(fake_.requests().empty()) << fake_.requests().dump();
  EXPECT_FALSE(fs::exists(destination));
}

}  // namespace
}  // namespace qv
