// The account, model and usage commands against the scripted fake program:
// what is sent, how each answer shape is read, and what fails.
#include "codex/account.h"

#include <gtest/gtest.h>

#include "codex/history_store.h"
#include "codex_fixture.h"
#include "logging/log.h"
#include "platform/paths.h"
#include "support/services.h"
#include "text/digest.h"

namespace qv::test {
namespace {

Json reply(Json result) { return Json{{"result", std::move(result)}}; }
Json refusal(const std::string& message) { return Json{{"error", Json{{"code", -32000}, {"message", message}}}}; }

class CodexAccountTest : public CodexFixture {
 protected:
  // A new manager and program for the next case, with nothing received yet.
  void fresh() {
    TearDown();
    std::filesystem::remove(record_path());
    SetUp();
  }
  void answer(const std::string& method, Json replies) {
    script(Json{{"methods", Json{{method, std::move(replies)}}}});
  }
  // The requests the fake received for `method`, in order.
  std::vector<Json> requests(const std::string& method) const {
    std::vector<Json> out;
    for (const Json& line : received()) {
      if (line.is_object() && line.value("method", "") == method) out.push_back(line);
    }
    return out;
  }
};

TEST_F(CodexAccountTest, StatusReadsTheAccountLeniently) {
  const std::string workspace = platform::documents_dir().string();
  struct Case {
    Json result;
    Json account;
    bool requires_auth;
  };
  const std::vector<Case> cases = {
      {Json{{"account", nullptr}, {"requiresOpenaiAuth", true}}, nullptr, true},
      {Json{{"account", Json::object()}}, nullptr, true},
      {Json{{"account", Json{{"type", 5}, {"email", "a@b"}}}, {"requiresOpenaiAuth", false}}, nullptr, false},
      {Json{{"account", Json{{"type", "chatgpt"}, {"email", 5}}}, {"requiresOpenaiAuth", "no"}},
       Json{{"kind", "chatgpt"}, {"email", nullptr}, {"planType", nullptr}}, true},
      {Json{{"account", Json{{"type", "chatgpt"}, {"email", "u@x"}, {"planType", "plus"}}},
            {"requiresOpenaiAuth", false}},
       Json{{"kind", "chatgpt"}, {"email", "u@x"}, {"planType", "plus"}}, false},
      {Json::array({1, 2}), nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result.dump());
    fresh();
    answer("account/read", reply(c.result));
    const Json status = run_codex_status(*manager_);
    Json expected = Json::object();
    expected["runtimeVersion"] = "0.159.2";
    expected["account"] = c.account;
    expected["requiresOpenaiAuth"] = c.requires_auth;
    expected["defaultWorkspace"] = workspace;
    EXPECT_EQ(json::write_compact(status), json::write_compact(expected));
    const auto sent = requests("account/read");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(json::write_compact(sent[0]["params"]), R"({"refreshToken":false})");
  }
}

TEST_F(CodexAccountTest, TheAccountCheckGivesTheKeyOrRefuses) {
  answer("account/read",
         Json::array({reply(Json{{"account", nullptr}, {"requiresOpenaiAuth", true}}),
                      reply(Json{{"account", Json{{"email", "u@x"}}}}),
                      reply(Json{{"account", Json{{"type", "chatgpt"}}}}),
                      reply(Json{{"account", Json{{"type", " ChatGPT "}, {"email", "U@X "}}}}), refusal("falhou")}));
  const auto connection = launch();
  for (int i = 0; i < 2; ++i) {
    const AppError refused = caught([&] { ensure_codex_account(*connection); });
    EXPECT_EQ(refused.kind, AppErrorKind::AuthFailed);
    EXPECT_EQ(refused.message, "Entre com sua conta do ChatGPT para usar o Codex.");
    EXPECT_FALSE(refused.suggestion);
  }
  EXPECT_EQ(ensure_codex_account(*connection), text::sha256_hex("chatgpt|sem-email"));
  EXPECT_EQ(ensure_codex_account(*connection), text::sha256_hex("chatgpt|u@x"));
  const AppError failed = caught([&] { ensure_codex_account(*connection); });
  EXPECT_EQ(failed.kind, AppErrorKind::Internal);
  EXPECT_EQ(failed.message, "falhou");
}

TEST_F(CodexAccountTest, LoginNeedsBothTextsAndLogsNeither) {
  struct Case {
    Json result;
    std::string missing;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {Json{{"authUrl", "https://auth.example/x?code=SECRETCODE"}, {"loginId", "LOGIN-ID-1"}}, ""},
      {Json::object(), "loginId"},
      {Json{{"authUrl", 5}}, "loginId"},
      {Json{{"loginId", "LOGIN-ID-2"}}, "authUrl"},
      {Json{{"loginId", "LOGIN-ID-3"}, {"authUrl", nullptr}}, "authUrl"},
  };
  const auto logs = dir_.path() / "logs";
  log::configure({.level = log::Level::Trace, .console = log::Console::None, .log_dir = logs});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result.dump());
    fresh();
    answer("account/login/start", reply(c.result));
    if (c.missing.empty()) {
      EXPECT_EQ(json::write_compact(run_codex_login(*manager_)),
                R"({"loginId":"LOGIN-ID-1","authUrl":"https://auth.example/x?code=SECRETCODE"})");
      EXPECT_EQ(json::write_compact(requests("account/login/start")[0]["params"]),
                R"({"appBrand":"codex","type":"chatgpt","useHostedLoginSuccessPage":true})");
      continue;
    }
    const AppError error = caught([&] { run_codex_login(*manager_); });
    EXPECT_EQ(error.kind, AppErrorKind::Internal);
    EXPECT_EQ(error.message, "Resposta do Codex sem o campo " + c.missing + ".");
    EXPECT_EQ(error.suggestion, std::optional<std::string>("Tente novamente ou reinicie o Quorvalent."));
  }
  // A line of our own shows that the log was being written meanwhile.
  log::info(kCodexLogTarget, "login-test-marker");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  log::configure({.level = log::Level::Error, .console = log::Console::None});
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(logs)) text += read_file(entry.path());
  EXPECT_NE(text.find("login-test-marker"), std::string::npos);
  for (const char* secret : {"SECRETCODE", "LOGIN-ID"}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(CodexAccountTest, LogoutIgnoresItsAnswer) {
  answer("account/logout",
         Json::array({reply(nullptr), reply(Json::object()), reply(Json::array({1})), refusal("não")}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run_codex_logout(*manager_), Json(nullptr));
  EXPECT_EQ(caught([&] { run_codex_logout(*manager_); }).message, "não");
  const auto sent = requests("account/logout");
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0]["params"], Json(nullptr));
}

Json model(const std::string& id) { return Json{{"id", id}, {"model", id + "-m"}, {"displayName", "Modelo " + id}}; }

TEST_F(CodexAccountTest, ModelsArePagedAndReadLeniently) {
  Json first_page = Json::array({
      Json{{"id", "full"},
           {"model", "gpt-full"},
           {"displayName", "Full"},
           {"description", "d"},
           {"supportedReasoningEfforts", Json::array({Json{{"reasoningEffort", "low"}}, 5, Json{{"description", "x"}},
                                                      Json{{"reasoningEffort", "high"}, {"description", "fundo"}}})},
           {"defaultReasoningEffort", "high"},
           {"serviceTiers", Json::array({Json{{"id", "flex"}, {"name", "Flex"}}, Json{{"id", "x"}},
                                         Json{{"id", "pri"}, {"name", "Prioridade"}, {"description", "rápido"}}})},
           {"defaultServiceTier", "flex"},
           {"isDefault", true}},
      Json{{"id", "hidden"}, {"model", "h"}, {"displayName", "H"}, {"hidden", true}, {"isDefault", true}},
      Json{{"id", "no-name"}, {"model", "n"}},
      Json{{"id", 5}, {"model", "n"}, {"displayName", "N"}},
      Json{{"id", "text-hidden"},
           {"model", "t"},
           {"displayName", "T"},
           {"hidden", "true"},
           {"supportedReasoningEfforts", "low"},
           {"defaultServiceTier", 7},
           {"isDefault", 1}},
      Json::object(),
      "model",
  });
  answer("model/list", Json::array({reply(Json{{"data", first_page}, {"nextCursor", "c1"}}),
                                    reply(Json{{"data", Json::array({model("b")})}, {"nextCursor", nullptr}})}));
  const Json models = run_codex_models(*manager_);
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(
      json::write_compact(models[0]),
      R"({"id":"full","model":"gpt-full","displayName":"Full","description":"d",)"
      R"("supportedReasoningEfforts":[{"reasoningEffort":"low","description":""},)"
      R"({"reasoningEffort":"high","description":"fundo"}],"defaultReasoningEffort":"high",)"
      R"("serviceTiers":[{"id":"flex","name":"Flex","description":""},)"
      R"({"id":"pri","name":"Prioridade","description":"rápido"}],"defaultServiceTier":"flex","isDefault":true})");
  EXPECT_EQ(json::write_compact(models[1]),
            R"({"id":"text-hidden","model":"t","displayName":"T","description":"","supportedReasoningEfforts":[],)"
            R"("defaultReasoningEffort":"medium","serviceTiers":[],"defaultServiceTier":null,"isDefault":false})");
  EXPECT_EQ(models[2]["id"], "b");
  const auto sent = requests("model/list");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(json::write_compact(sent[0]["params"]), R"({"cursor":null,"includeHidden":false,"limit":100})");
  EXPECT_EQ(json::write_compact(sent[1]["params"]), R"({"cursor":"c1","includeHidden":false,"limit":100})");
}

TEST_F(CodexAccountTest, ACursorOnEveryPageStopsAfterTwentyRequests) {
  // The last reply is used again for every later request.
  answer("model/list", Json::array({reply(Json{{"data", Json::array({model("a")})}, {"nextCursor", ""}})}));
  const Json models = run_codex_models(*manager_);
  EXPECT_EQ(models.size(), 20u);
  EXPECT_EQ(requests("model/list").size(), 20u);
}

TEST_F(CodexAccountTest, ModelFailures) {
  struct Case {
    Json replies;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Json::array({reply(Json{{"data", Json::array()}})}), "Nenhum modelo Codex está disponível para esta conta."},
      {Json::array({reply(Json{{"data", Json::array({Json{
                                            {"id", "h"}, {"model", "h"}, {"displayName", "H"}, {"hidden", true}}})},
                               {"nextCursor", "n"}}),
                    reply(Json{{"data", Json::array({Json{{"id", "x"}}})}})}),
       "Nenhum modelo Codex está disponível para esta conta."},
      {Json::array({reply(Json{{"data", Json::array({model("a")})}, {"nextCursor", "n"}}), reply(Json::object())}),
       "O Codex não retornou o catálogo de modelos."},
      {Json::array({reply(Json{{"data", Json::object()}})}), "O Codex não retornou o catálogo de modelos."},
      {Json::array({reply(Json{{"data", Json::array({model("a")})}, {"nextCursor", "n"}}), refusal("quebrou")}),
       "quebrou"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replies.dump());
    fresh();
    answer("model/list", c.replies);
    const AppError error = caught([&] { run_codex_models(*manager_); });
    EXPECT_EQ(error.kind, AppErrorKind::Internal);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.suggestion, std::optional<std::string>("Tente novamente ou reinicie o Quorvalent."));
  }
}

TEST_F(CodexAccountTest, UsageAsksBothAtOnceAndFailsOnlyWhenBothFail) {
  const Json usage = Json::parse(R"({"summary":{"lifetimeTokens":123456789012345678,"peakDailyTokens":"9"},
      "dailyUsageBuckets":[{"startDate":"2026-01-02","tokens":100},{"startDate":"2026-01-10","tokens":300},
                           {"startDate":"2026-01-09","tokens":200}]})");
  const Json limits = Json::parse(R"({"rateLimits":{"limitId":"codex","primary":{"usedPercent":12,
      "windowDurationMins":2880,"resetsAt":1700000000}}})");
  struct Case {
    std::string name;
    Json usage_reply;
    Json limits_reply;
    std::string expected;  // empty: fails with "primeira"
  };
  const std::vector<Case> cases = {
      {"both", reply(usage), reply(limits),
       R"({"lifetimeTokens":"123456789012345678","peakDailyTokens":"9","todayTokens":"300","rateLimits":[)"
       R"({"id":"codex","name":null,"planType":null,"primary":{"usedPercent":12.0,"windowDurationMins":2880,)"
       R"("resetsAt":1700000000,"observedTokens":"500"},"secondary":null,"creditBalance":null,"unlimitedCredits":false}]})"},
      {"usage failed", refusal("primeira"), reply(limits),
       R"({"lifetimeTokens":null,"peakDailyTokens":null,"todayTokens":null,"rateLimits":[)"
       R"({"id":"codex","name":null,"planType":null,"primary":{"usedPercent":12.0,"windowDurationMins":2880,)"
       R"("resetsAt":1700000000,"observedTokens":null},"secondary":null,"creditBalance":null,"unlimitedCredits":false}]})"},
      {"limits failed", reply(usage), refusal("segunda"),
       R"({"lifetimeTokens":"123456789012345678","peakDailyTokens":"9","todayTokens":"300","rateLimits":[]})"},
      {"both failed", refusal("primeira"), refusal("segunda"), ""},
      // Daily sums past 64 bits, snapshots by name, credits as text and as a number.
      {"variants", reply(Json::parse(R"({"dailyUsageBuckets":[{"startDate":"2026-03-01","tokens":18446744073709551615},
           {"startDate":"2026-03-02","tokens":"18446744073709551615"}]})")),
       reply(Json::parse(R"({"rateLimitsByLimitId":{"z":{"limitId":"z","credits":{"balance":"7.50"},
           "secondary":{"usedPercent":0.5,"windowDurationMins":2880}},"a":{"limitId":"a","credits":{"balance":12,"unlimited":true}}}})")),
       R"({"lifetimeTokens":null,"peakDailyTokens":null,"todayTokens":"18446744073709551615","rateLimits":[)"
       R"({"id":"a","name":null,"planType":null,"primary":null,"secondary":null,"creditBalance":"12","unlimitedCredits":true},)"
       R"({"id":"z","name":null,"planType":null,"primary":null,"secondary":{"usedPercent":0.5,"windowDurationMins":2880,)"
       R"("resetsAt":null,"observedTokens":"36893488147419103230"},"creditBalance":"7.50","unlimitedCredits":false}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // Each answer waits until the other request has arrived: a sequential
    // sender would time out here.
    override_wait(kCodexRequestWait.name, std::chrono::seconds(10));
    Json usage_reply = c.usage_reply;
    usage_reply["before"] = Json::array({Json{{"wait_request", "account/rateLimits/read"}}});
    Json limits_reply = c.limits_reply;
    limits_reply["before"] = Json::array({Json{{"wait_request", "account/usage/read"}}});
    script(Json{{"methods", Json{{"account/usage/read", usage_reply}, {"account/rateLimits/read", limits_reply}}}});
    if (c.expected.empty()) {
      const AppError error = caught([&] { run_codex_usage(*manager_); });
      EXPECT_EQ(error.message, "primeira");
      continue;
    }
    EXPECT_EQ(json::write_compact(run_codex_usage(*manager_)), c.expected);
    EXPECT_EQ(requests("account/usage/read")[0]["params"], Json(nullptr));
    EXPECT_EQ(requests("account/rateLimits/read")[0]["params"], Json(nullptr));
  }
}

// ---- the usage record, from answers as they come ----

TEST(CodexUsageRecord, TokenTextsBucketsAndWindows) {
  struct Case {
    std::string name;
    std::string usage;   // empty: no answer
    std::string limits;  // empty: no answer
    std::string expected;
  };
  const std::string none = R"("lifetimeTokens":null,"peakDailyTokens":null,"todayTokens":null)";
  const std::string null_limit =
      R"({"id":null,"name":null,"planType":null,"primary":null,"secondary":null,"creditBalance":null,"unlimitedCredits":false})";
  const std::string eight_days = [] {
    std::string out;
    for (int day = 1; day <= 8; ++day) {
      if (!out.empty()) out += ",";
      out += R"({"startDate":"2026-02-0)" + std::to_string(day) + R"(","tokens":100})";
    }
    return out;
  }();
  const std::vector<Case> cases = {
      {"nothing", "", "", "{" + none + R"(,"rateLimits":[]})"},
      {"token texts",
       R"({"summary":{"lifetimeTokens":18446744073709551616,"peakDailyTokens":-5},"dailyUsageBuckets":[{"startDate":"a","tokens":42.5}]})",
       "", R"({"lifetimeTokens":null,"peakDailyTokens":"-5","todayTokens":null,"rateLimits":[]})"},
      {"texts pass unchanged",
       R"({"summary":{"lifetimeTokens":"abc","peakDailyTokens":-5},"dailyUsageBuckets":[{"tokens":0}]})", "",
       R"({"lifetimeTokens":"abc","peakDailyTokens":"-5","todayTokens":"0","rateLimits":[]})"},
      {"later of equal dates",
       R"({"dailyUsageBuckets":[{"startDate":"d","tokens":1},{"startDate":"d","tokens":2},{"startDate":5,"tokens":3}]})",
       "", R"({"lifetimeTokens":null,"peakDailyTokens":null,"todayTokens":"2","rateLimits":[]})"},
      {"limits ordered by name", "",
       R"({"rateLimitsByLimitId":{"b":{"limitId":"B"},"a":{"limitId":"A","limitName":"n","planType":"pro","credits":{"balance":12.5,"unlimited":true}},"c":7},"rateLimits":{"limitId":"ignored"}})",
       "{" + none +
           R"(,"rateLimits":[{"id":"A","name":"n","planType":"pro","primary":null,"secondary":null,"creditBalance":null,"unlimitedCredits":true},)"
           R"({"id":"B","name":null,"planType":null,"primary":null,"secondary":null,"creditBalance":null,"unlimitedCredits":false},)" +
           null_limit + "]}"},
      {"empty map falls back", "", R"({"rateLimitsByLimitId":{},"rateLimits":null})",
       "{" + none + R"(,"rateLimits":[)" + null_limit + "]}"},
      {"no single limit", "", R"({"rateLimitsByLimitId":{}})", "{" + none + R"(,"rateLimits":[]})"},
      {"credit texts and integers", "",
       R"({"rateLimits":{"credits":{"balance":"12.5"}},"rateLimitsByLimitId":{"x":{"credits":{"balance":40,"unlimited":"yes"}},"y":{"credits":{"balance":"12.5"}}}})",
       "{" + none +
           R"(,"rateLimits":[{"id":null,"name":null,"planType":null,"primary":null,"secondary":null,"creditBalance":"40","unlimitedCredits":false},)"
           R"({"id":null,"name":null,"planType":null,"primary":null,"secondary":null,"creditBalance":"12.5","unlimitedCredits":false}]})"},
      {"windows", R"({"dailyUsageBuckets":[)" + eight_days + "]}",
       R"({"rateLimits":{"primary":{"usedPercent":50,"windowDurationMins":300},"secondary":{"usedPercent":1.5,"windowDurationMins":10080,"resetsAt":-1}}})",
       R"({"lifetimeTokens":null,"peakDailyTokens":null,"todayTokens":"100","rateLimits":[{"id":null,"name":null,"planType":null,)"
       R"("primary":{"usedPercent":50.0,"windowDurationMins":300,"resetsAt":null,"observedTokens":null},)"
       R"("secondary":{"usedPercent":1.5,"windowDurationMins":10080,"resetsAt":null,"observedTokens":"700"},)"
       R"("creditBalance":null,"unlimitedCredits":false}]})"},
      {"unusable windows", "",
       R"({"rateLimits":{"primary":{"usedPercent":"50"},"secondary":{"windowDurationMins":1440}}})",
       "{" + none + R"(,"rateLimits":[)" + null_limit + "]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Json> usage = c.usage.empty() ? std::nullopt : std::optional(json::parse(c.usage));
    const std::optional<Json> limits = c.limits.empty() ? std::nullopt : std::optional(json::parse(c.limits));
    const CodexUsage record = build_codex_usage(usage ? &*usage : nullptr, limits ? &*limits : nullptr);
    EXPECT_EQ(json::write_compact(codex_usage_json(record)), c.expected);
  }
}

TEST(CodexUsageRecord, ObservedTokensOverDaysAnd128Bits) {
  const std::string max64 = "18446744073709551615";
  struct Case {
    std::string buckets;
    std::optional<std::uint64_t> minutes;
    std::optional<std::string> expected;
  };
  const std::string three =
      R"([{"startDate":"2026-01-03","tokens":3},{"startDate":"2026-01-01","tokens":1},{"startDate":"2026-01-02","tokens":"+2"}])";
  const std::vector<Case> cases = {
      {three, 1439, std::nullopt},
      {three, std::nullopt, std::nullopt},
      {three, 1440, "3"},
      {three, 1441, "5"},
      {three, 7 * 1440, "6"},
      {three, UINT64_MAX, "6"},
      {R"([{"startDate":"a","tokens":0},{"startDate":"b","tokens":"0"}])", 2880, std::nullopt},
      {R"([{"startDate":"a","tokens":-4},{"startDate":"b","tokens":1.5},{"startDate":"c","tokens":"1e3"},{"startDate":"d","tokens":"-"},{"tokens":9},{"startDate":"e","tokens":"7"}])",
       14400, "7"},
      // Two counts of 2^64 - 1 sum past 64 bits.
      {R"([{"startDate":"a","tokens":)" + max64 + R"(},{"startDate":"b","tokens":)" + max64 + "}]", 2880,
       "36893488147419103230"},
      // Past 128 bits: nothing.
      {R"([{"startDate":"a","tokens":"340282366920938463463374607431768211455"},{"startDate":"b","tokens":1}])", 2880,
       std::nullopt},
      {R"([{"startDate":"a","tokens":"340282366920938463463374607431768211456"},{"startDate":"b","tokens":1}])", 2880,
       "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buckets + " / " + (c.minutes ? std::to_string(*c.minutes) : "none"));
    EXPECT_EQ(observed_window_tokens(json::parse(c.buckets), c.minutes), c.expected);
  }
}

}  // namespace
}  // namespace qv::test

namespace qv::test {
namespace {

// The real program, pinned in tests/services/codex, without network or
// sign-in: nobody is signed in, the bundled catalogue answers, usage fails.
TEST_F(CodexAccountTest, TheRealProgramOffline) {
  QV_USE_PINNED_CODEX_PROGRAM(*manager_);

  const Json status = run_codex_status(*manager_);
  EXPECT_EQ(status["runtimeVersion"], "0.169.0");
  EXPECT_EQ(status["account"], Json(nullptr));
  EXPECT_EQ(status["requiresOpenaiAuth"], true);

  const AppError refused = caught([&] { ensure_codex_account(*select_codex_runtime(*manager_)); });
  EXPECT_EQ(refused.kind, AppErrorKind::AuthFailed);

  const Json models = run_codex_models(*manager_);
  ASSERT_TRUE(models.is_array());
  EXPECT_FALSE(models.empty());
  for (const Json& model : models) EXPECT_TRUE(model["id"].is_string() && !model["id"].get<std::string>().empty());

  const AppError usage = caught([&] { run_codex_usage(*manager_); });
  EXPECT_EQ(usage.kind, AppErrorKind::Internal);
}

}  // namespace
}  // namespace qv::test
