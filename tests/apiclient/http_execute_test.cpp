// Sending requests: against nginx (HTTP/1.1, and HTTPS with HTTP/2 on the
// test CA's certificate) and against scripted servers for what nginx will
// not do on request.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "apiclient/history.h"
#include "apiclient/http/execute.h"
#include "apiclient/records.h"
#include "http_support.h"
#include "support/scripted_http_server.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "json/parse.h"
#include "json/write.h"
#include "text/base64.h"
#include "text/digest.h"

namespace qv::test {
namespace {

// The body as the answer carries it, read back from the answer's text.
std::string body_of(ApiSendResult result) {
  const Json answer = json::parse(json::write_compact(api_send_answer(std::move(result))));
  return text::base64_decode(answer["bodyBase64"].get<std::string>()).value_or("?");
}

class ApiExecute : public ::testing::Test {
 protected:
  ApiSendResult send(const ApiRequest& request, const std::string& id = "run", const std::string& window = "main") {
    return execute_api_request(*secrets_.store, state_, id, window, context_, request);
  }
  AppError failure(const ApiRequest& request) {
    return error_of([&] { send(request); });
  }
  static std::string http(std::string_view path) { return *service_env("QV_TEST_HTTP_URL") + std::string(path); }
  static std::string https(std::string_view path) { return *service_env("QV_TEST_HTTPS_URL") + std::string(path); }

  SecretsInMemory secrets_;
  ApiRequestContext context_ = api_context();
  ApiHttpState state_{service_env("QV_TEST_CA_FILE").value_or("")};
};

TEST_F(ApiExecute, SendsOnlyTheRequestsOwnHeadersAndReusesTheConnection) {
  QV_REQUIRE_SERVICE("QV_TEST_HTTP_URL");
  ApiRequest request = api_request("POST", http("/echo"));
  request.headers = {row("X-Echo", "um"), row("x-echo", "dois"), row("X-Bell", "a\x07"), row("X-Acento", "é")};
  request.body = RequestBody{RequestBody::Text{"corpo"}};
  const ApiSendResult result = send(request);
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.status_text, "OK");
  const std::string echoed = body_of(result);
  for (const std::string line : {"method=POST", "x-echo=dois", "accept=*/*", "content-type=text/plain", "expect=\n",
                                 "accept-encoding=\n", "user-agent=\n"}) {
    EXPECT_NE(echoed.find(line), std::string::npos) << line << " in\n" << echoed;
  }
  EXPECT_EQ(result.resolved_method, "POST");
  EXPECT_FALSE(result.redirected);
  EXPECT_EQ(result.final_url, http("/echo"));
  EXPECT_EQ(result.headers.front().first, "server");
  EXPECT_EQ(result.size_bytes, echoed.size());
}

TEST_F(ApiExecute, ManySendsAtOnceShareTheClients) {
  QV_REQUIRE_SERVICE("QV_TEST_HTTPS_URL");
  std::vector<std::future<std::uint16_t>> sends;
  for (int i = 0; i < 8; ++i) {
    sends.push_back(std::async(std::launch::async, [&, i] {
      std::uint16_t last = 0;
      for (int n = 0; n < 20; ++n) {
        last = send(api_request("GET", (i % 2 == 0 ? http("/echo") : https("/echo"))), "run-" + std::to_string(i)).status;
      }
      return last;
    }));
  }
  for (auto& sent : sends) EXPECT_EQ(sent.get(), 200);
}

// The clients made ready on a thread of their own while sends start at once,
// while the cookies are cleared (which replaces the clients) and while the
// state goes away right after: every send answers, and no state outlives its
// thread or waits on it forever.
TEST_F(ApiExecute, ClientsReadiedInTheBackgroundMeetSendsClearedCookiesAndTheirEnd) {
  QV_REQUIRE_SERVICE("QV_TEST_HTTPS_URL");
  const std::string ca_file = service_env("QV_TEST_CA_FILE").value_or("");
  for (int round = 0; round < 4; ++round) {
    ApiHttpState state(ca_file);
    state.prepare_in_background();
    if (round == 1) state.reset_clients();
    if (round == 3) continue;
    ApiRequest accepting = api_request("GET", https("/echo"));
    accepting.settings.allow_invalid_tls_certificates = true;
    std::future<std::uint16_t> other = std::async(std::launch::async, [&] {
      return execute_api_request(*secrets_.store, state, "other", "main", context_, accepting).status;
    });
    state.prepare_in_background();
    EXPECT_EQ(execute_api_request(*secrets_.store, state, "run", "main", context_, api_request("GET", http("/echo")))
                  .status,
              200)
        << round;
    EXPECT_EQ(other.get(), 200) << round;
  }
}

TEST_F(ApiExecute, HttpsWithHttp2AndAssertionsOnTheUnmaskedResponse) {
  QV_REQUIRE_SERVICE("QV_TEST_HTTPS_URL");
  ApiRequest request = api_request("GET", https("/files/data.json"));
  request.settings.assertions = {ApiAssertion{ApiAssertion::JsonPointerEquals{"a", true, "/nome", "quorvalent"}},
                                 ApiAssertion{ApiAssertion::HeaderEquals{"b", true, "Content-Type", "application/json"}}};
  const ApiSendResult result = send(request);
  EXPECT_EQ(result.status, 200);
  ASSERT_EQ(result.assertion_results.size(), 2u);
  EXPECT_TRUE(result.assertion_results[0].passed) << result.assertion_results[0].actual;
  EXPECT_TRUE(result.assertion_results[1].passed) << result.assertion_results[1].actual;
  EXPECT_EQ(result.history_snippet, body_of(result));
}

TEST_F(ApiExecute, RedirectsAreFollowedHere) {
  QV_REQUIRE_SERVICE("QV_TEST_HTTP_URL");
  struct Case {
    std::string method;
    std::string path;
    std::string sent_method;
    bool keeps_content_type;
  };
  const std::vector<Case> cases = {{"POST", "/redirect/relative", "GET", false},
                                   {"PUT", "/redirect/permanent", "PUT", false},
                                   {"POST", "/redirect/see-other", "GET", false},
                                   {"POST", "/redirect/temporary", "POST", true}};
  for (const Case& c : cases) {
    ApiRequest request = api_request(c.method, http(c.path));
    request.body = RequestBody{RequestBody::Json{"{}"}};
    const ApiSendResult result = send(request);
    const std::string echoed = body_of(result);
    EXPECT_TRUE(result.redirected) << c.path;
    EXPECT_EQ(result.final_url, http("/echo"));
    EXPECT_EQ(result.resolved_method, c.method);
    EXPECT_NE(echoed.find("method=" + c.sent_method + "\n"), std::string::npos) << c.path << "\n" << echoed;
    EXPECT_EQ(echoed.find("content-type=application/json") != std::string::npos, c.keeps_content_type) << c.path;
  }

  EXPECT_EQ(send(api_request("GET", http("/chain/10"))).status, 200);
  const AppError limit = failure(api_request("GET", http("/chain/11")));
  EXPECT_EQ(limit.message, "Excedeu o limite de 10 redirecionamentos.");
}

// The two clients of a pair keep their cookies in one jar: a cookie a
// response set through either is sent through the other, here between the
// validating client over HTTP and the accepting one over HTTPS with a
// certificate that does not validate. Clearing the cookies empties both.
TEST_F(ApiExecute, BothClientsShareOneJarUntilTheCookiesAreCleared) {
  QV_REQUIRE_SERVICE("QV_TEST_HTTPS_URL");
  // Without the test authority the server's certificate does not validate.
  ApiHttpState untrusting;
  const auto through = [&](bool accepting, const std::string& url) {
    ApiRequest request = api_request("GET", url);
    request.settings.allow_invalid_tls_certificates = accepting;
    return execute_api_request(*secrets_.store, untrusting, "run", "main", context_, request);
  };
  EXPECT_EQ(error_of([&] { through(false, https("/echo")); }).kind, AppErrorKind::HttpTlsError);

  const struct {
    const char* direction;
    bool set_accepting;
    std::string set_url;
    std::string read_url;
  } cases[] = {
      {"set by the validating client, sent by the accepting one", false, http("/cookie/set"), https("/echo")},
      {"set by the accepting client, sent by the validating one", true, https("/cookie/set"), http("/echo")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.direction);
    untrusting.reset_clients();
    EXPECT_EQ(through(c.set_accepting, c.set_url).cookies,
              (std::vector<NameValuePair>{{"sid", "abc"}, {"theme", "dark"}}));
    EXPECT_NE(body_of(through(!c.set_accepting, c.read_url)).find("sid=abc"), std::string::npos);

    untrusting.reset_clients();
    for (const bool accepting : {false, true}) {
      for (const std::string& url : {http("/echo"), https("/echo")}) {
        if (!accepting && url.starts_with("https")) continue;
        EXPECT_NE(body_of(through(accepting, url)).find("cookie=\n"), std::string::npos) << accepting << " " << url;
      }
    }
  }
}

// A send under way when the cookies are cleared finishes on the pair it
// took: what its response sets goes into the old jar, never into the new.
TEST_F(ApiExecute, ASendUnderWayWhenTheCookiesAreClearedKeepsItsCookiesToTheOldJar) {
  std::promise<void> arrived;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ScriptedHttpServer server([&](const ScriptedHttpServer::Request& request, ScriptedHttpServer::Connection& out) {
    if (request.target == "/slow") {
      arrived.set_value();
      released.wait();
      out.respond(200, "devagar", {{"Set-Cookie", "late=1; Path=/"}});
    } else {
      out.respond(200, "cookie=" + request.header("cookie").value_or(""));
    }
  });
  std::future<ApiSendResult> slow =
      std::async(std::launch::async, [&] { return send(api_request("GET", server.url("/slow")), "slow"); });
  arrived.get_future().wait();
  state_.reset_clients();
  release.set_value();
  const ApiSendResult finished = slow.get();
  EXPECT_EQ(finished.status, 200);
  EXPECT_EQ(finished.cookies, (std::vector<NameValuePair>{{"late", "1"}}));
  for (const bool accepting : {false, true}) {
    ApiRequest request = api_request("GET", server.url("/echo"));
    request.settings.allow_invalid_tls_certificates = accepting;
    EXPECT_EQ(body_of(send(request)), "cookie=") << accepting;
  }
}

TEST_F(ApiExecute, SecretsAreMaskedInWhatIsHandedBack) {
  QV_REQUIRE_SERVICE("QV_TEST_HTTP_URL");
  secrets_.put("apiclient-var:s", "s3gr3d0");
  context_.collection.variables = {variable("s", "segredo", "", true)};
  ApiRequest request = api_request("GET", http("/secret-header?k={{segredo}}"));
  request.headers = {row("X-Echo", "{{segredo}}")};
  request.settings.assertions = {ApiAssertion{ApiAssertion::HeaderEquals{"h", true, "x-echo", "s3gr3d0"}}};
  const ApiSendResult result = send(request);
  EXPECT_EQ(body_of(result), "corpo [SECRETO] fim");
  EXPECT_EQ(result.history_body_view(), "corpo [SECRETO] fim");
  EXPECT_EQ(result.history_snippet, "corpo [SECRETO] fim");
  EXPECT_EQ(result.final_url, http("/secret-header?k=[SECRETO]"));
  EXPECT_EQ(result.resolved_url_masked, http("/secret-header?k=[SECRETO]"));
  const auto echoed = std::find_if(result.headers.begin(), result.headers.end(),
                                   [](const NameValuePair& h) { return h.first == "x-echo"; });
  ASSERT_NE(echoed, result.headers.end());
  EXPECT_EQ(echoed->second, "[SECRETO]");
  EXPECT_EQ(result.history_headers, result.headers);
  ASSERT_EQ(result.assertion_results.size(), 1u);
  EXPECT_TRUE(result.assertion_results[0].passed);
  EXPECT_EQ(result.assertion_results[0].label, "Header x-echo = [SECRETO]");
}

TEST_F(ApiExecute, BodyLimits) {
  QV_REQUIRE_SERVICE("QV_TEST_HTTP_URL");
  ApiSendResult limit = send(api_request("GET", http("/files/limit.bin")));
  EXPECT_EQ(limit.size_bytes, kApiResponseBodyLimit);
  EXPECT_FALSE(limit.body_truncated);
  EXPECT_FALSE(limit.history_snippet);
  EXPECT_EQ(limit.history_body.size(), kApiResponseBodyLimit);
  // The declared length sized the body's buffer once, for the body alone,
  // and the answer holds that very buffer: its text is laid out only as it
  // is written, a part at a time, never whole beside the bytes.
  EXPECT_EQ(limit.history_body.capacity(), kApiResponseBodyLimit);
  const std::uint8_t* body_place = limit.history_body.data();
  const Json answer = api_send_answer(std::move(limit));
  ASSERT_TRUE(json::is_base64_bytes(answer["bodyBase64"]));
  EXPECT_EQ(answer["bodyBase64"].get_binary().data(), body_place);
  std::string joined;
  std::size_t largest = 0;
  json::CompactPieces::in_batches(answer, 1 << 20, [&](json::CompactPieces&& part, bool) {
    std::size_t size = 0;
    for (const std::string_view piece : part.pieces()) {
      size += piece.size();
      joined += piece;
    }
    largest = std::max(largest, size);
  });
  const std::size_t from = joined.find("\"bodyBase64\":\"") + 14;
  const std::string_view digits = std::string_view(joined).substr(from, joined.find('"', from) - from);
  EXPECT_EQ(digits.size(), text::base64_encoded_size(kApiResponseBodyLimit));
  EXPECT_EQ(digits.find_first_not_of('A'), digits.size() - 1);  // "AAA="
  // A part ends once its room is filled, at most a group of digits past it.
  EXPECT_LE(largest, (std::size_t{1} << 20) + 4);
  EXPECT_EQ(failure(api_request("GET", http("/files/above-limit.bin"))).message,
            "A resposta declara 52428801 bytes, acima do limite de 52428800 bytes suportado pelo visualizador.");
}

TEST_F(ApiExecute, SendFailuresByCause) {
  QV_REQUIRE_SERVICE("QV_TEST_HTTPS_URL");
  EXPECT_EQ(failure(api_request("GET", "http://127.0.0.1:1/")).kind, AppErrorKind::HttpConnectionRefused);

  const AppError unknown = failure(api_request("GET", "http://Nao-Existe.invalid/x"));
  EXPECT_EQ(unknown.kind, AppErrorKind::HostNotFound);
  EXPECT_EQ(unknown.message, "Não foi possível encontrar o host \"nao-existe.invalid\".");

  // Without the test CA the server's certificate is refused, unless the
  // request accepts invalid certificates.
  ApiHttpState untrusting;
  ApiRequest request = api_request("GET", https("/echo"));
  const AppError tls = error_of([&] { execute_api_request(*secrets_.store, untrusting, "x", "main", context_, request); });
  EXPECT_EQ(tls.kind, AppErrorKind::HttpTlsError);
  EXPECT_TRUE(tls.message.starts_with("O certificado TLS do servidor não pôde ser validado: ")) << tls.message;
  request.settings.allow_invalid_tls_certificates = true;
  EXPECT_EQ(execute_api_request(*secrets_.store, untrusting, "x", "main", context_, request).status, 200);
}

// A large body of declared length goes to its history file while it
// arrives, from the buffer the result then holds; one the history keeps in
// another form, one of no declared length and a small one do not, and a
// transfer cut short leaves no file.
TEST_F(ApiExecute, ALargeBodyIsWrittenToItsHistoryFileWhileItArrives) {
  const std::string binary(300 * 1024, 'b');
  const std::string text = "{\"k\":\"" + std::string(300 * 1024, 't') + " QvBig-1\"}";
  ScriptedHttpServer server([&](const ScriptedHttpServer::Request& request, ScriptedHttpServer::Connection& out) {
    if (request.target == "/binary") {
      out.respond(200, binary, {{"Content-Type", "application/octet-stream"}});
    } else if (request.target == "/text") {
      out.respond(200, text, {{"Content-Type", "application/json"}});
    } else if (request.target == "/small") {
      out.respond(200, "pequeno", {{"Content-Type", "application/octet-stream"}});
    } else if (request.target == "/chunked") {
      out.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      out.write("4b000\r\n" + std::string(0x4b000, 'c') + "\r\n0\r\n\r\n");
    } else {
      out.write("HTTP/1.1 200 OK\r\nContent-Length: 307200\r\n\r\n" + std::string(100'000, 'r'));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      out.reset();
    }
  });
  TempDir dir;
  auto store = load_api_client_store(dir.path(), secrets_.store);
  create_api_collection(*store, "C", std::nullopt);
  secrets_.put("apiclient-var:v-big", "QvBig-1");
  const struct {
    const char* path;
    bool written_ahead;
    std::string stored;
  } cases[] = {{"/binary", true, binary},
               {"/text", false, "{\"k\":\"" + std::string(300 * 1024, 't') + " [SECRETO]\"}"},
               {"/small", false, "pequeno"},
               {"/chunked", false, std::string(0x4b000, 'c')}};
  for (const auto& c : cases) {
    const std::string id = std::string("e") + (c.path + 1);
    ApiRequest request = api_request("GET", server.url(c.path));
    request.local_variables = {variable("v-big", "s", "", true)};
    HistoryBodyWriter writer(*store, id);
    ApiSendResult result =
        execute_api_request(*secrets_.store, state_, "run", "main", context_, request, nullptr, &writer);
    EXPECT_EQ(writer.writes(result.history_body_view()), c.written_ahead) << c.path;
    EXPECT_EQ(result.history_body_view(), c.stored) << c.path;
    HistoryEntry entry;
    entry.id = id;
    entry.status = 200;
    entry.executed_at = api_timestamp();
    record_api_history_entry(*store, entry, request, std::nullopt, result, c.written_ahead ? &writer : nullptr);
    const HistoryPayload payload = store->with([&](const ApiClientData& data) { return data.history_payloads.at(id); });
    EXPECT_EQ(payload.body_sha256, text::sha256_hex(c.stored)) << c.path;
    EXPECT_EQ(payload.body_size, c.stored.size()) << c.path;
    EXPECT_EQ(text::base64_decode(open_api_history_entry(*store, id, "l").response->body_base64), c.stored) << c.path;
  }
  {
    HistoryBodyWriter writer(*store, "cut");
    const ApiRequest request = api_request("GET", server.url("/reset"));
    EXPECT_THROW(execute_api_request(*secrets_.store, state_, "run", "main", context_, request, nullptr, &writer),
                 AppError);
  }
  for (const auto& file : std::filesystem::directory_iterator(store->history_bodies_dir())) {
    EXPECT_EQ(file.path().extension(), ".bin") << file.path();
  }
}

TEST_F(ApiExecute, ScriptedBodiesResetsAndSilence) {
  const std::string chunk(1 << 20, 'x');
  ScriptedHttpServer server([&](const ScriptedHttpServer::Request& request, ScriptedHttpServer::Connection& out) {
    if (request.target == "/chunked") {
      out.write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
      std::size_t left = kApiResponseBodyLimit + 1;
      while (left > 0) {
        const std::size_t n = std::min(left, chunk.size());
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        if (!out.write(size) || !out.write(std::string_view(chunk).substr(0, n)) || !out.write("\r\n")) return;
        left -= n;
      }
      out.write("0\r\n\r\n");
    } else if (request.target == "/reset") {
      out.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      out.reset();
    } else if (request.target == "/no-location") {
      out.respond(302, "sem destino");
    } else if (request.target == "/non-ascii-location") {
      out.respond(302, "sem destino", {{"Location", "/caf\xc3\xa9"}});
    } else if (request.target == "/empty") {
      out.respond(200, "", {{"Content-Type", "text/plain"}, {"X-Bytes", "é"}});
    } else {
      out.stall();
    }
  });
  const ApiSendResult chunked = send(api_request("GET", server.url("/chunked")));
  EXPECT_EQ(chunked.size_bytes, kApiResponseBodyLimit + 1);
  EXPECT_TRUE(chunked.body_truncated);
  EXPECT_EQ(chunked.history_body.size(), kApiResponseBodyLimit);

  EXPECT_EQ(failure(api_request("GET", server.url("/reset"))).kind, AppErrorKind::HttpRequest);

  const ApiSendResult empty = send(api_request("GET", server.url("/empty")));
  EXPECT_EQ(empty.size_bytes, 0u);
  EXPECT_EQ(empty.body_base64, "");
  EXPECT_FALSE(empty.history_snippet);
  EXPECT_NE(std::find(empty.headers.begin(), empty.headers.end(), NameValuePair("x-bytes", "")), empty.headers.end());

  for (const std::string path : {"/no-location", "/non-ascii-location"}) {
    const ApiSendResult unfollowed = send(api_request("GET", server.url(path)));
    EXPECT_EQ(unfollowed.status, 302) << path;
    EXPECT_FALSE(unfollowed.redirected) << path;
    EXPECT_EQ(body_of(unfollowed), "sem destino") << path;
  }

  ApiRequest silent = api_request("GET", server.url("/silence"));
  silent.settings.timeout_ms = 0;
  EXPECT_EQ(failure(silent).kind, AppErrorKind::Timeout);
}

TEST_F(ApiExecute, MultipartGoesOnceAndBasicCredentialsStayWithTheOrigin) {
  ScriptedHttpServer other([](const ScriptedHttpServer::Request&, ScriptedHttpServer::Connection& out) {
    out.respond(200, "outro");
  });
  ScriptedHttpServer server([&](const ScriptedHttpServer::Request& request, ScriptedHttpServer::Connection& out) {
    if (request.target == "/upload") {
      out.respond(307, "", {{"Location", "/again"}});
    } else if (request.target == "/away") {
      out.respond(302, "", {{"Location", other.url("/x")}});
    } else {
      out.respond(200, "ok");
    }
  });
  ApiRequest request = api_request("POST", server.url("/upload"));
  request.body = RequestBody{RequestBody::MultipartForm{{MultipartField{"1", "campo \"a\"", "valor", std::nullopt, true, false}}}};
  request.auth = AuthConfig{AuthConfig::Basic{"ana", "pw"}};
  EXPECT_EQ(send(request).status, 200);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  const std::string type = seen[0].header("content-type").value_or("");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  const std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(seen[0].body, "--" + boundary + "\r\nContent-Disposition: form-data; name=\"campo %22a%22\"\r\n\r\nvalor\r\n--" +
                              boundary + "--\r\n");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[1].header("authorization"), "Basic " + text::base64_encode("ana:pw"));

  request.body = RequestBody{};
  request.url = server.url("/away");
  request.headers = {row("Accept", "x/y"), row("X-Custom", "1")};
  EXPECT_EQ(body_of(send(request)), "outro");
  const auto moved = other.requests();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_FALSE(moved[0].header("authorization"));
  EXPECT_FALSE(moved[0].header("x-custom"));
  EXPECT_EQ(moved[0].header("accept"), "x/y");
}

TEST_F(ApiExecute, AnAuthorizationHeaderOfTheRequestWinsOverBasic) {
  ScriptedHttpServer server([](const ScriptedHttpServer::Request&, ScriptedHttpServer::Connection& out) {
    out.respond(200, "ok");
  });
  struct Case {
    std::vector<KeyValueItem> headers;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {{}, "Basic " + text::base64_encode("ana:pw")},
      {{row("authorization", "Token copiado")}, "Token copiado"},
      {{row("Authorization", "Token desligado", false)}, "Basic " + text::base64_encode("ana:pw")},
  };
  ApiRequest request = api_request("GET", server.url("/"));
  request.auth = AuthConfig{AuthConfig::Basic{"ana", "pw"}};
  for (const Case& c : cases) {
    request.headers = c.headers;
    send(request);
    const ScriptedHttpServer::Request seen = server.requests().back();
    const auto count = std::count_if(seen.headers.begin(), seen.headers.end(),
                                     [](const auto& header) { return header.first == "authorization"; });
    EXPECT_EQ(count, 1) << c.sent;
    EXPECT_EQ(seen.header("authorization"), c.sent);
  }
}

TEST(ApiStatusText, RegisteredCodesHaveTheirPhrasesAndOthersNone) {
  const std::vector<std::pair<std::uint16_t, std::string>> cases = {
      {100, "Continue"},
      {103, "Early Hints"},
      {200, "OK"},
      {203, "Non Authoritative Information"},
      {207, "Multi-Status"},
      {226, "IM Used"},
      {308, "Permanent Redirect"},
      {404, "Not Found"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {416, "Range Not Satisfiable"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {425, "Too Early"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {505, "HTTP Version Not Supported"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
      // Unregistered, or outside 100 to 511.
      {0, ""},
      {99, ""},
      {104, ""},
      {209, ""},
      {306, ""},
      {419, ""},
      {427, ""},
      {509, ""},
      {512, ""},
      {599, ""},
  };
  for (const auto& [status, phrase] : cases) EXPECT_EQ(api_status_text(status), phrase) << status;
}

TEST_F(ApiExecute, TheStatusTextIsTheRegisteredPhraseNotTheServers) {
  ScriptedHttpServer server([](const ScriptedHttpServer::Request& request, ScriptedHttpServer::Connection& out) {
    out.respond(std::stoi(request.target.substr(1)), "");
  });
  // The scripted server words these as "Status".
  const std::vector<std::pair<int, std::string>> cases = {
      {203, "Non Authoritative Information"}, {413, "Payload Too Large"}, {418, "I'm a teapot"}, {599, ""}};
  for (const auto& [status, phrase] : cases) {
    const ApiSendResult result = send(api_request("GET", server.url("/" + std::to_string(status))));
    EXPECT_EQ(result.status, status);
    EXPECT_EQ(result.status_text, phrase) << status;
  }
}

TEST_F(ApiExecute, OnlyTheOwningWindowCancelsAndClosingItCancelsToo) {
  ScriptedHttpServer server(
      [](const ScriptedHttpServer::Request&, ScriptedHttpServer::Connection& out) { out.stall(); });
  ApiRequest request = api_request("GET", server.url("/silence"));
  request.settings.timeout_ms = 600'000;
  for (const bool by_window_close : {false, true}) {
    auto running = std::async(std::launch::async, [&] { return error_of([&] { send(request, "exec-1", "w1"); }); });
    while (server.requests().size() < (by_window_close ? 2u : 1u)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(state_.cancel_execution("exec-1", "w2"));
    EXPECT_FALSE(state_.cancel_execution("other", "w1"));
    if (by_window_close) {
      state_.cancel_window("w1");
    } else {
      // (A second cancel may find the execution already ended: not asked.)
      EXPECT_TRUE(state_.cancel_execution("exec-1", "w1"));
    }
    const AppError canceled = running.get();
    EXPECT_EQ(canceled.kind, AppErrorKind::Canceled);
    EXPECT_EQ(canceled.message, "Transferência cancelada.");
    EXPECT_FALSE(state_.cancel_execution("exec-1", "w1"));
  }
}

TEST_F(ApiExecute, OAuthTokenIsFetchedForEverySendAndMasked) {
  std::string token_answer = R"({"access_token":"tk-123","token_type":"BEARER"})";
  int token_status = 200;
  ScriptedHttpServer server([&](const ScriptedHttpServer::Request& request, ScriptedHttpServer::Connection& out) {
    if (request.target == "/token") {
      out.respond(token_status, token_answer, {{"Location", "/elsewhere"}});
    } else {
      out.respond(200, request.header("authorization").value_or("none"), {{"Content-Type", "text/plain"}});
    }
  });
  context_.collection.variables = {variable("u", "tokenUrl", server.url("/token"))};
  ApiRequest request = api_request("GET", server.url("/api"));
  request.auth = AuthConfig{AuthConfig::OAuth2ClientCredentials{"{{tokenUrl}}", "cliente", "segredo", "  ", " a b "}};
  const ApiSendResult result = send(request);
  EXPECT_EQ(body_of(result), "Bearer [SECRETO]");
  EXPECT_EQ(send(request).status, 200);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("authorization"), "Basic " + text::base64_encode("cliente:segredo"));
  EXPECT_EQ(requests[0].body, "grant_type=client_credentials&audience=+a+b+");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer tk-123");

  struct Case {
    int status;
    std::string answer;
    std::string message;
  };
  const std::vector<Case> refusals = {
      {302, "{}", "O endpoint OAuth2 tentou redirecionar; redirecionamentos de token são recusados."},
      {401, "{}", "O endpoint OAuth2 recusou a credencial (HTTP 401)."},
      {200, std::string(65'537, ' '), "A resposta OAuth2 excede o limite de 64 KiB."},
      {200, "{", "O endpoint OAuth2 retornou JSON inválido."},
      {200, R"({"access_token":"t","token_type":"mac"})", "O tipo de token OAuth2 \"mac\" não é suportado."},
      {200, R"({"access_token":""})", "A resposta OAuth2 não contém access_token."},
      {200, R"([1])", "A resposta OAuth2 não contém access_token."},
  };
  for (const Case& c : refusals) {
    token_status = c.status;
    token_answer = c.answer;
    EXPECT_EQ(failure(request).message, c.message) << c.status;
  }
  token_status = 200;
  token_answer = std::string(65'536 - 18, ' ') + R"({"access_token":1})";
  EXPECT_EQ(failure(request).message, "A resposta OAuth2 não contém access_token.");

  const std::vector<std::pair<std::string, bool>> urls = {
      {"http://localhost:1/t", true}, {"http://127.9.9.9:1/t", true}, {"http://[::1]:1/t", true},
      {"http://example.com/t", false}, {"ftp://127.0.0.1/t", false}};
  for (const auto& [url, loopback] : urls) {
    context_.collection.variables = {variable("u", "tokenUrl", url)};
    const AppError error = failure(request);
    EXPECT_EQ(error.message == "OAuth2 exige HTTPS; HTTP é aceito somente para um endpoint loopback local.", !loopback)
        << url << ": " << error.message;
  }
  context_.collection.variables.clear();
  EXPECT_EQ(failure(request).message, "A URL do token OAuth2 não é válida.");
}

}  // namespace
}  // namespace qv::test
