// Transfers against the S3 fake's plain HTTP endpoints, and over TLS against
// the https s3rver of scripts/test-services.
#include "curl_transport/transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "../s3/fake_s3.h"
#include "json/parse.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "text/digest.h"
#include "text/unicode.h"

namespace qv::http {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bytes that differ at every offset modulo a prime, so a misplaced piece shows.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return out;
}

// One fake for the suite: only its plain HTTP endpoints are used.
class Transport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new test::FakeS3(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  Outcome run(Request request, Limits limits = {}) { return client_.perform(request, limits); }
  std::string url(std::string_view path) const { return fake_->base_url() + std::string(path); }

  static inline test::FakeS3* fake_ = nullptr;
  Client client_;
};

TEST_F(Transport, StreamsTheBodyBothWaysWithTheHeadFirst) {
  const std::string sent = pattern(3 * 1024 * 1024 + 17);
  std::size_t offset = 0;
  Request request;
  request.method = "PUT";
  request.url = url("/__fake/echo");
  request.headers = {{"X-Teste", "sim"}};
  // A source that hands out odd-sized pieces.
  request.body = BodySource{sent.size(), [&](char* buffer, std::size_t size) {
                              const std::size_t n = std::min({size, sent.size() - offset, std::size_t{7777}});
                              std::memcpy(buffer, sent.data() + offset, n);
                              offset += n;
                              return n;
                            }};
  std::vector<std::string> order;
  std::string received;
  request.on_head = [&](const ResponseHead& head) {
    order.push_back("head");
    EXPECT_EQ(head.status, 200);
    ASSERT_NE(head.find("x-fake"), nullptr);
    EXPECT_EQ(*head.find("x-fake"), "eco");
    EXPECT_EQ(head.find("X-Fake"), nullptr) << "names are looked up lower-cased";
  };
  request.on_body = [&](std::string_view bytes) {
    if (order.back() != "body") order.push_back("body");
    received.append(bytes);
  };
  const Outcome outcome = run(std::move(request));
  ASSERT_FALSE(outcome.failure) << outcome.failure->detail;
  EXPECT_EQ(order, (std::vector<std::string>{"head", "body"}));
  EXPECT_TRUE(outcome.body.empty()) << "a body given to on_body is not kept";
  const Json echo = json::parse(received);
  EXPECT_EQ(echo["method"], "PUT");
  EXPECT_EQ(echo["bodyLength"], sent.size());
  EXPECT_EQ(echo["bodySha256"], text::sha256_hex(sent));
  EXPECT_EQ(echo["headers"]["x-teste"], "sim");
}

TEST_F(Transport, SendsThePathAsGivenAndKeepsTheBodyWithoutReceiver) {
  for (const std::string method : {"GET", "DELETE", "POST"}) {
    Request request;
    request.method = method;
    request.url = url("/__fake/echo/a/../b/./c%2Fd");
    if (method == "POST") request.body = memory_body("corpo");
    const Outcome outcome = run(std::move(request));
    ASSERT_FALSE(outcome.failure) << outcome.failure->detail;
    const Json echo = json::parse(outcome.body);
    EXPECT_EQ(echo["method"], method);
    EXPECT_EQ(echo["path"], "/__fake/echo/a/../b/./c%2Fd");
    EXPECT_EQ(echo["bodyLength"], method == "POST" ? 5 : 0);
  }
}

TEST_F(Transport, FailuresFallIntoTheirCategories) {
  struct Case {
    std::string url;
    FailureCategory category;
  };
  const std::vector<Case> cases{
      {"ftp://127.0.0.1/arquivo", FailureCategory::Build},
      {"file:///etc/passwd", FailureCategory::Build},
      {"http://[::1/", FailureCategory::Build},
      // A port nobody listens on: the fake's own port after it is gone is
      // not certain to stay free, so port 1 stands in (root-only, unused).
      {"http://127.0.0.1:1/", FailureCategory::Dispatch},
      {url("/__fake/cut"), FailureCategory::Response},
  };
  for (const Case& c : cases) {
    Request request;
    request.url = c.url;
    const Outcome outcome = run(std::move(request));
    ASSERT_TRUE(outcome.failure) << c.url;
    EXPECT_EQ(outcome.failure->category, c.category) << c.url << ": " << outcome.failure->detail;
    EXPECT_FALSE(outcome.failure->detail.empty()) << c.url;
  }
}

TEST_F(Transport, SilenceDeadlineAndCancellationEndTheTransferAtOnce) {
  // The fake would keep each of these open for a minute.
  {
    Request request;
    request.url = url("/__fake/stall");
    Limits limits;
    limits.stall_timeout = 300ms;
    const Outcome outcome = run(std::move(request), limits);
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->category, FailureCategory::Timeout);
    EXPECT_FALSE(outcome.failure->deadline_passed);
    EXPECT_TRUE(outcome.head_received);
    EXPECT_EQ(outcome.body, std::string(16, 'x'));
  }
  {
    Request request;
    request.url = url("/__fake/silent");
    Limits limits;
    limits.deadline = Clock::now() + 300ms;
    const auto start = Clock::now();
    const Outcome outcome = run(std::move(request), limits);
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->category, FailureCategory::Timeout);
    EXPECT_TRUE(outcome.failure->deadline_passed);
    EXPECT_LT(Clock::now() - start, 20s);
  }
  {
    // Cancelled from another thread once the first bytes are in.
    CancellationToken token;
    std::thread canceller;
    Request request;
    request.url = url("/__fake/stall");
    request.on_body = [&](std::string_view) {
      if (!canceller.joinable()) canceller = std::thread([token] { token.cancel(); });
    };
    Limits limits;
    limits.cancel = token;
    const auto start = Clock::now();
    const Outcome outcome = run(std::move(request), limits);
    if (canceller.joinable()) canceller.join();
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->category, FailureCategory::Canceled);
    EXPECT_LT(Clock::now() - start, 20s) << "the stall limit (30 s) was not what ended it";
  }
}

TEST_F(Transport, CallbackFailuresEndTheTransfer) {
  // A body source that gives up fails the transfer without an exception.
  {
    Request request;
    request.method = "PUT";
    request.url = url("/__fake/echo");
    request.body = BodySource{1 << 20, [](char*, std::size_t) -> std::size_t { throw BodySourceError("disco"); }};
    const Outcome outcome = run(std::move(request));
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->category, FailureCategory::Dispatch);
    EXPECT_TRUE(outcome.failure->body_source_failed);
    EXPECT_EQ(outcome.failure->detail, "disco");
  }
  // A source that ends before its declared length.
  {
    Request request;
    request.method = "PUT";
    request.url = url("/__fake/echo");
    const std::string half = pattern(1000);
    request.body = memory_body(half);
    request.body->length = 2000;
    const Outcome outcome = run(std::move(request));
    ASSERT_TRUE(outcome.failure);
    EXPECT_TRUE(outcome.failure->body_source_failed);
  }
  // Any other exception of a callback comes out of perform unchanged.
  {
    Request request;
    request.url = url("/__fake/stall");
    request.on_head = [](const ResponseHead&) { throw std::out_of_range("recusado"); };
    EXPECT_THROW(run(std::move(request)), std::out_of_range);
  }
}

// One client's transfers run one after another over its kept connection:
// none takes a method, body or header of the one before it, and a transfer
// that ended early leaves the client fit for the next.
TEST_F(Transport, ATransferTakesNothingOfTheOneBeforeIt) {
  struct Step {
    std::string method;
    std::optional<std::string> body;
    std::vector<Header> headers;
    bool abort_at_head = false;
  };
  const std::vector<Step> steps = {
      {"PUT", "enviado", {{"X-Um", "1"}}},
      {"HEAD", std::nullopt, {}},
      {"GET", std::nullopt, {}},
      {"DELETE", "outro corpo", {{"X-Dois", "2"}}},
      {"GET", std::nullopt, {}, true},
      {"DELETE", std::nullopt, {}},
      {"GET", std::nullopt, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.method + (step.abort_at_head ? " ended at its head" : ""));
    Request request;
    request.method = step.method;
    request.url = url("/__fake/echo");
    request.headers = step.headers;
    if (step.body) request.body = memory_body(*step.body);
    if (step.abort_at_head) {
      request.on_head = [](const ResponseHead&) { throw std::out_of_range("parado"); };
      EXPECT_THROW(run(std::move(request)), std::out_of_range);
      continue;
    }
    const Outcome outcome = run(std::move(request));
    ASSERT_FALSE(outcome.failure) << outcome.failure->detail;
    EXPECT_EQ(outcome.head.status, 200);
    if (step.method == "HEAD") {
      EXPECT_TRUE(outcome.body.empty());
      continue;
    }
    const Json echo = json::parse(outcome.body);
    EXPECT_EQ(echo["method"], step.method);
    EXPECT_EQ(echo["bodyLength"], step.body ? step.body->size() : 0);
    for (const std::string name : {"x-um", "x-dois"}) {
      const bool own = std::any_of(step.headers.begin(), step.headers.end(),
                                   [&](const Header& header) { return text::ascii_lower(header.name) == name; });
      EXPECT_EQ(echo["headers"].contains(name), own) << name;
    }
  }
}

TEST(FileBody, RefusesWhatIsNotTheDeclaredRegularFile) {
  test::TempDir dir;
  const std::string path = (dir / "dados.bin").string();
  const std::string content = pattern(100'000);
  test::write_file(path, content);

  auto read_all = [](BodySource source) {
    std::string out;
    std::vector<char> buffer(4096);
    while (out.size() < source.length) out.append(buffer.data(), source.read(buffer.data(), buffer.size()));
    return out;
  };
  EXPECT_EQ(read_all(file_body(path, content.size())), content);

  EXPECT_THROW(file_body(path, content.size() + 1), BodySourceError) << "a size that changed before the send";
  EXPECT_THROW(file_body(dir.path().string(), 4096), BodySourceError) << "a folder";
  EXPECT_THROW(file_body((dir / "ausente").string(), 0), BodySourceError);

  // Grows while it is read: the last piece is refused.
  {
    BodySource source = file_body(path, content.size());
    std::vector<char> buffer(content.size() - 10);
    source.read(buffer.data(), buffer.size());
    std::ofstream(path, std::ios::app) << "mais";
    std::vector<char> rest(10);
    std::size_t got = 0;
    EXPECT_THROW(
        {
          while (got < 10) got += source.read(rest.data() + got, 10 - got);
        },
        BodySourceError);
  }
  // Shrinks while it is read.
  {
    test::write_file(path, content);
    BodySource source = file_body(path, content.size());
    std::vector<char> buffer(1000);
    source.read(buffer.data(), buffer.size());
    std::filesystem::resize_file(path, 500);
    EXPECT_THROW(source.read(buffer.data(), buffer.size()), BodySourceError);
  }
}

TEST(TransportTls, TrustsTheExtraAuthorityOnlyWhenGiven) {
  QV_REQUIRE_SERVICE("QV_TEST_S3_HTTPS_ENDPOINT");
  QV_REQUIRE_SERVICE("QV_TEST_CA_FILE");
  const std::string endpoint = *test::service_env("QV_TEST_S3_HTTPS_ENDPOINT");
  {
    Client plain;
    Request request;
    request.url = endpoint + "/";
    const Outcome outcome = plain.perform(request, Limits{});
    ASSERT_TRUE(outcome.failure) << "a certificate of an unknown authority was accepted";
    EXPECT_EQ(outcome.failure->category, FailureCategory::Dispatch);
  }
  Client trusting(ClientOptions{*test::service_env("QV_TEST_CA_FILE"), "teste"});
  for (int i = 0; i < 2; ++i) {  // the second request reuses the connection
    Request request;
    request.url = endpoint + "/";
    const Outcome outcome = trusting.perform(request, Limits{});
    ASSERT_FALSE(outcome.failure) << outcome.failure->detail;
    EXPECT_TRUE(outcome.head_received);
  }
}

}  // namespace
}  // namespace qv::http
