// Variable layers, placeholder rendering and the masking of secret values.
#include <gtest/gtest.h>

#include "apiclient/http/variables.h"
#include "http_support.h"

namespace qv::test {
namespace {

TEST(ApiVariables, LaterLayersWinAndSecretsComeFromTheCredentialStore) {
  SecretsInMemory secrets;
  secrets.put("apiclient-var:c-token", "s3cr3t");
  ApiCollection collection;
  collection.variables = {variable("c-host", "host", "a"), variable("c-token", "token", "ignored", true)};
  ApiEnvironment environment;
  environment.variables = {variable("e-host", "host", "b"), variable("e-token", "token", "plain")};
  ApiRequest request = api_request("GET", "x");
  request.local_variables = {variable("r-host", "host", "c"), variable("r-empty", "empty", "", true)};

  const ApiVariableSet sending = build_api_variables(*secrets.store, collection, &environment, request);
  EXPECT_EQ(sending.values.at("host"), "c");
  // The environment's plain value wins, yet the collection's secret stays masked.
  EXPECT_EQ(sending.values.at("token"), "plain");
  EXPECT_EQ(sending.secret_values, std::vector<std::string>{"s3cr3t"});
  EXPECT_EQ(sending.values.at("empty"), "");

  request.local_variables.clear();
  EXPECT_EQ(build_api_variables(*secrets.store, collection, &environment, request).values.at("host"), "b");

  const ApiVariableSet display = build_api_display_variables(collection, &environment, request);
  EXPECT_TRUE(display.secret_values.empty());
  EXPECT_EQ(display.values.at("token"), "plain");
  collection.variables.push_back(variable("c-missing", "missing", "", true));
  EXPECT_EQ(build_api_display_variables(collection, nullptr, request).values.at("missing"), "[SECRETO]");
}

TEST(ApiVariables, RenderingTable) {
  ApiVariableSet set;
  set.values = {{"host", "api.test"}, {" padded ", "never"}, {"nested", "{{host}}"}};
  struct Case {
    std::string text;
    std::string rendered;
    std::vector<std::string> unresolved;
  };
  const std::vector<Case> cases = {
      {"https://{{host}}/x", "https://api.test/x", {}},
      {"{{ host }}", "api.test", {}},
      {"{{ padded }}", "{{padded}}", {"padded"}},
      {"{{   }}", "{{}}", {}},
      {"{{zeta}} {{alpha}} {{zeta}}", "{{zeta}} {{alpha}} {{zeta}}", {"zeta", "alpha"}},
      {"open {{host and more", "open {{host and more", {}},
      {"{{{host}}}", "{{{host}}}", {"{host"}},
      {"{{nested}}", "{{host}}", {}},
      {"a {{host}}{{host}} b", "a api.testapi.test b", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> unresolved;
    EXPECT_EQ(render_api_template(set, c.text, unresolved), c.rendered) << c.text;
    EXPECT_EQ(unresolved, c.unresolved) << c.text;
  }
  set.values[""] = "empty key";
  std::vector<std::string> unresolved;
  EXPECT_EQ(render_api_template(set, "{{}}|{{  }}", unresolved), "empty key|empty key");
}

TEST(ApiVariables, MaskingTable) {
  struct Case {
    std::vector<std::string> secrets;
    std::string text;
    std::string masked;
  };
  const std::vector<Case> cases = {
      {{"two words"}, "a two words b two+words c two%20words", "a [SECRETO] b [SECRETO] c [SECRETO]"},
      {{"abc123"}, "xabc123xabc123", "x[SECRETO]x[SECRETO]"},
      {{"a"}, "banana", "b[SECRETO]n[SECRETO]n[SECRETO]"},
      // A later one-letter secret never reaches into an inserted mask.
      {{"tok", "S"}, "tok S", "[SECRETO] [SECRETO]"},
      // A longer secret that extends a shorter one is masked whole,
      // whatever their order.
      {{"abc", "abcdef"}, "abcdef abc", "[SECRETO] [SECRETO]"},
      {{"abcdef", "abc"}, "abcdefabc", "[SECRETO][SECRETO]"},
      {{"é&x"}, "q=%C3%A9%26x p=%C3%A9%26x", "q=[SECRETO] p=[SECRETO]"},
      {{"a~b"}, "a%7Eb a~b a%7Eb", "[SECRETO] [SECRETO] [SECRETO]"},
      // As a URL's path, query and fragment write it, as a query pair or
      // form body writes it, and fully percent-encoded.
      {{"QvUrl x+/z"},
       "/QvUrl%20x+/z ?q=QvUrl%20x+/z #QvUrl%20x+/z =QvUrl+x+/z =QvUrl+x%2B%2Fz =QvUrl%20x%2B%2Fz",
       "/[SECRETO] ?q=[SECRETO] #[SECRETO] =[SECRETO] =[SECRETO] =[SECRETO]"},
      {{"a'b`c{d"}, "a'b%60c%7Bd a%27b%60c%7Bd a'b%60c{d a%27b`c{d", "[SECRETO] [SECRETO] [SECRETO] [SECRETO]"},
      {{""}, "nothing", "nothing"},
      {{}, "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_api_secrets(c.secrets, c.text), c.masked) << c.text;

  const std::vector<NameValuePair> headers = {{"X-Token", "abc123"}, {"abc123", "v"}};
  EXPECT_EQ(mask_header_values(headers, {"abc123"}),
            (std::vector<NameValuePair>{{"X-Token", "[SECRETO]"}, {"abc123", "v"}}));
}

TEST(ApiVariables, PercentEncodingKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(percent_encode_unreserved("a b*-._~é&"), "a%20b%2A-._~%C3%A9%26");
}

}  // namespace
}  // namespace qv::test
