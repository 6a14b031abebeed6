// Response assertions: labels, observed values and messages per kind.
#include <gtest/gtest.h>

#include "apiclient/http/assertions.h"

namespace qv::test {
namespace {

ApiAssertion check(auto kind) { return ApiAssertion{std::move(kind)}; }

TEST(ApiAssertions, ResultsPerKind) {
  using A = ApiAssertion;
  const std::vector<NameValuePair> headers = {{"content-type", "application/json"}, {"x-a", "1"}, {"X-A", "2"},
                                              {"x-empty", ""}};
  const std::string body = R"({"b":{"y":1,"x":"t"},"n":1,"s":"1","arr":[10,1.5],"a/b":true})";
  struct Case {
    ApiAssertion assertion;
    bool passed;
    std::string label;
    std::string actual;
    std::string message;
  };
  const std::vector<Case> cases = {
      {check(A::StatusEquals{"1", true, 200}), false, "Status = 200", "404", "Esperado HTTP 200, recebido HTTP 404."},
      {check(A::StatusEquals{"2", true, 404}), true, "Status = 404", "404", "Aprovada."},
      {check(A::ResponseTimeLessThan{"3", true, 50}), false, "Tempo < 50 ms", "50 ms",
       "A resposta levou 50 ms; o limite é 50 ms."},
      {check(A::ResponseTimeLessThan{"4", true, 51}), true, "Tempo < 51 ms", "50 ms", "Aprovada."},
      {check(A::HeaderExists{"5", true, "X-a"}), true, "Header X-a existe", "1", "Aprovada."},
      {check(A::HeaderExists{"6", true, "x-empty"}), true, "Header x-empty existe", "", "Aprovada."},
      {check(A::HeaderExists{"7", true, "x-none"}), false, "Header x-none existe", "(ausente)",
       "O header \"x-none\" não existe na resposta."},
      {check(A::HeaderEquals{"8", true, "x-none", "v"}), false, "Header x-none = v", "(ausente)",
       "Esperado \"v\" no header \"x-none\", recebido \"(ausente)\"."},
      {check(A::HeaderEquals{"9", true, "X-A", "1"}), true, "Header X-A = 1", "1", "Aprovada."},
      {check(A::BodyContains{"10", true, ""}), true, "Body contém ", "trecho encontrado", "Aprovada."},
      {check(A::BodyContains{"11", true, "\"N\""}), false, "Body contém \"N\"", "trecho ausente",
       "O corpo não contém \"\"N\"\"."},
      {check(A::JsonPointerEquals{"12", true, "/b", R"({"x":"t","y":1})"}), true, R"(JSON /b = {"x":"t","y":1})",
       R"({"x":"t","y":1})", "Aprovada."},
      {check(A::JsonPointerEquals{"13", true, "/n", "1"}), true, "JSON /n = 1", "1", "Aprovada."},
      {check(A::JsonPointerEquals{"14", true, "/s", "1"}), true, "JSON /s = 1", "1", "Aprovada."},
      {check(A::JsonPointerEquals{"15", true, "/arr/1", "1.5"}), true, "JSON /arr/1 = 1.5", "1.5", "Aprovada."},
      {check(A::JsonPointerEquals{"16", true, "/a~1b", "true"}), true, "JSON /a~1b = true", "true", "Aprovada."},
      {check(A::JsonPointerEquals{"17", true, "/missing", "x"}), false, "JSON /missing = x",
       "(ausente ou JSON inválido)", "Esperado \"x\" em \"/missing\", recebido \"(ausente ou JSON inválido)\"."},
      {check(A::JsonPointerEquals{"18", true, "no-slash", "x"}), false, "JSON no-slash = x",
       "(ausente ou JSON inválido)",
       "Esperado \"x\" em \"no-slash\", recebido \"(ausente ou JSON inválido)\"."},
  };
  std::vector<ApiAssertion> assertions;
  for (const Case& c : cases) assertions.push_back(c.assertion);
  assertions.push_back(check(A::StatusEquals{"off", false, 1}));
  const auto results = run_api_assertions(assertions, 404, 50, headers, body, false);
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(results[i].id, cases[i].assertion.id());
    EXPECT_EQ(results[i].passed, cases[i].passed) << results[i].label;
    EXPECT_EQ(results[i].label, cases[i].label);
    EXPECT_EQ(results[i].actual, cases[i].actual) << results[i].label;
    EXPECT_EQ(results[i].message, cases[i].message) << results[i].label;
  }
}

TEST(ApiAssertions, TruncatedAndNonJsonBodies) {
  using A = ApiAssertion;
  const std::vector<ApiAssertion> assertions = {check(A::BodyContains{"1", true, "abc"}),
                                                check(A::BodyContains{"2", true, "zzz"}),
                                                check(A::JsonPointerEquals{"3", true, "", "abc"})};
  const auto truncated = run_api_assertions(assertions, 200, 1, {}, "\"abc\"", true);
  EXPECT_TRUE(truncated[0].passed);
  EXPECT_EQ(truncated[1].message, "O trecho não foi encontrado na parte disponível; a resposta foi truncada.");
  EXPECT_EQ(truncated[2].message, "A resposta foi truncada e não pode ser validada como JSON.");
  EXPECT_EQ(truncated[2].actual, "(ausente ou JSON inválido)");

  const auto whole = run_api_assertions(assertions, 200, 1, {}, "\"abc\"", false);
  EXPECT_TRUE(whole[2].passed) << "the empty pointer names the whole document";
  EXPECT_FALSE(run_api_assertions(assertions, 200, 1, {}, "abc {", false)[2].passed);
  EXPECT_TRUE(run_api_assertions({}, 200, 1, {}, "", false).empty());
}

}  // namespace
}  // namespace qv::test
