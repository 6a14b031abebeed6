// Every record read from its three sources: JSON text, a parsed tree (sorted
// keys) and command arguments. Each case gives the record written back as
// compact text, or the reader's refusal; all three sources must agree.
// Repeated keys can only be written in text, so those cases run on text alone.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/codec.h"
#include "json/command_args.h"
#include "json/forms.h"
#include "json/parse.h"
#include "json/write.h"

namespace qv {
namespace {

struct Case {
  std::string_view input;
  std::string_view outcome;  // compact text written back, or "refused: <reason>"
  bool text_only = false;
};

constexpr std::string_view kRefused = "refused: ";

template <class T>
std::string from_text(std::string_view input) {
  try {
    return json::encode_compact(json::decode_text<T>(input));
  } catch (const json::Error& error) {
    return std::string(kRefused) + error.reason();
  }
}

template <class T>
std::string from_tree(std::string_view input) {
  try {
    return json::encode_compact(json::decode_tree<T>(json::Tree::parse(input)));
  } catch (const json::Error& error) {
    return std::string(kRefused) + error.reason();
  }
}

template <class T>
std::string from_args(std::string_view input) {
  Json payload = Json::object();
  payload["value"] = json::parse(input);
  try {
    return json::encode_compact(json::CommandArgs("api_check", payload).get<T>("value"));
  } catch (const json::ShellRejection& rejection) {
    const std::string prefix = "invalid args `value` for command `api_check`: ";
    EXPECT_TRUE(rejection.text().starts_with(prefix)) << rejection.text();
    return std::string(kRefused) + rejection.text().substr(prefix.size());
  }
}

template <class T>
void expect_every_source(std::span<const Case> cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(from_text<T>(c.input), c.outcome) << "text: " << c.input;
    if (c.text_only) continue;
    EXPECT_EQ(from_tree<T>(c.input), c.outcome) << "tree: " << c.input;
    EXPECT_EQ(from_args<T>(c.input), c.outcome) << "args: " << c.input;
  }
}

TEST(ApiRecords, KeyValueItem) {
  const Case cases[] = {
      {R"({"id":"r","key":"k"})", R"({"id":"r","key":"k","value":"","enabled":true,"description":null})"},
      {R"({"id":"r","key":"k","description":null})",
       R"({"id":"r","key":"k","value":"","enabled":true,"description":null})"},
      {R"({"description":"d","enabled":false,"value":"v","key":"k","id":"r"})",
       R"({"id":"r","key":"k","value":"v","enabled":false,"description":"d"})"},
      {R"({"id":"","key":""})", R"({"id":"","key":"","value":"","enabled":true,"description":null})"},
      {R"({"id":"r","key":"k","extra":[1,{"a":null}]})",
       R"({"id":"r","key":"k","value":"","enabled":true,"description":null})"},
      {R"({"id":"r","key":"k","value":null})", "refused: invalid type: null, expected a string"},
      {R"({"id":"r","key":"k","enabled":null})", "refused: invalid type: null, expected a boolean"},
      {R"({"id":"r","key":"k","enabled":"true"})", "refused: invalid type: string \"true\", expected a boolean"},
      {R"({"id":5,"key":"k"})", "refused: invalid type: integer `5`, expected a string"},
      {R"({"id":"r","Key":"k"})", "refused: missing field `key`"},
      {R"(["r","k"])", R"({"id":"r","key":"k","value":"","enabled":true,"description":null})"},
      {R"(["r"])", "refused: invalid length 1, expected struct KeyValueItem with 5 elements"},
      {R"(["r","k","v",true,null,1])", "refused: invalid length 6, expected fewer elements in array"},
      {R"("row")", "refused: invalid type: string \"row\", expected struct KeyValueItem"},
      {R"({"id":"r","key":"k","key":"j"})", "refused: duplicate field `key`", true},
      {R"({"id":"r","key":"k","other":1,"other":2})",
       R"({"id":"r","key":"k","value":"","enabled":true,"description":null})", true},
  };
  expect_every_source<KeyValueItem>(cases);
}

TEST(ApiRecords, VariablesAndEnvironments) {
  const Case variables[] = {
      {R"({"id":"v","key":"k"})", R"({"id":"v","key":"k","value":"","secret":false,"description":null})"},
      {R"({"id":"v","key":"k","value":"x","secret":true,"description":"d","enabled":false})",
       R"({"id":"v","key":"k","value":"x","secret":true,"description":"d"})"},
      {R"({"id":"v","key":"k","value":null})", "refused: invalid type: null, expected a string"},
      {R"({"id":"v","key":"k","secret":null})", "refused: invalid type: null, expected a boolean"},
      {R"({"id":"v","key":"k","secret":"true"})", "refused: invalid type: string \"true\", expected a boolean"},
      {R"({"id":"v","KEY":"k"})", "refused: missing field `key`"},
      {R"(["v","k"])", R"({"id":"v","key":"k","value":"","secret":false,"description":null})"},
  };
  expect_every_source<ApiVariable>(variables);

  const Case environments[] = {
      {R"({"id":"e","name":"Dev","createdAt":"t1","updatedAt":"t2"})",
       R"({"id":"e","name":"Dev","variables":[],"createdAt":"t1","updatedAt":"t2"})"},
      {R"({"id":"e","name":"Dev","variables":[{"id":"v","key":"a"},{"id":"w","key":"a"}],"createdAt":"","updatedAt":""})",
       R"({"id":"e","name":"Dev","variables":[{"id":"v","key":"a","value":"","secret":false,"description":null},)"
       R"({"id":"w","key":"a","value":"","secret":false,"description":null}],"createdAt":"","updatedAt":""})"},
      {R"({"id":"e","name":"Dev","variables":null,"createdAt":"t","updatedAt":"t"})",
       "refused: invalid type: null, expected a sequence"},
      {R"({"id":"e","name":"Dev","variables":[{"id":"v"}],"createdAt":"t","updatedAt":"t"})",
       "refused: missing field `key`"},
      {R"({"id":"e","name":"Dev","updatedAt":"t"})", "refused: missing field `createdAt`"},
      {R"({"name":"Dev","createdAt":"t"})", "refused: missing field `id`"},
  };
  expect_every_source<ApiEnvironment>(environments);
}

TEST(ApiRecords, AuthConfig) {
  const Case cases[] = {
      {R"({"type":"inherit"})", R"({"type":"inherit"})"},
      {R"({"type":"none","token":"left over","x":{"y":[null]}})", R"({"type":"none"})"},
      {R"({"token":"{{tok}}","type":"bearer"})", R"({"type":"bearer","token":"{{tok}}"})"},
      {R"({"type":"bearer","token":"","other":[1,2]})", R"({"type":"bearer","token":""})"},
      {R"({"type":"basic","password":"p","username":"u"})", R"({"type":"basic","username":"u","password":"p"})"},
      {R"({"type":"api_key","token":"t","username":"u","key":"k","value":"v","location":"query"})",
       R"({"type":"api_key","key":"k","value":"v","location":"query"})"},
      {R"({"type":"api_key","key":"k","value":"v","location":{"header":null}})",
       R"({"type":"api_key","key":"k","value":"v","location":"header"})"},
      {R"({"type":"o_auth2_client_credentials","token_url":"u","client_id":"c","client_secret":"s"})",
       R"({"type":"o_auth2_client_credentials","token_url":"u","client_id":"c","client_secret":"s","scope":"","audience":""})"},
      {R"({"type":"bearer"})", "refused: missing field `token`"},
      {R"({"type":"bearer","token":null})", "refused: invalid type: null, expected a string"},
      {R"({"type":"bearer","token":5})", "refused: invalid type: integer `5`, expected a string"},
      {R"({"type":"bearer","token":{}})", "refused: invalid type: map, expected a string"},
      {R"({"type":"bearer","Token":"t"})", "refused: missing field `token`"},
      {R"({"type":"basic","username":"u"})", "refused: missing field `password`"},
      {R"({"type":"o_auth2_client_credentials","tokenUrl":"u","client_id":"c","client_secret":"s"})",
       "refused: missing field `token_url`"},
      {R"({"type":"o_auth2_client_credentials","token_url":"u","client_id":"c","scope":"s"})",
       "refused: missing field `client_secret`"},
      {R"({"type":"api_key","key":"k","value":"v"})", "refused: missing field `location`"},
      {R"({"type":"api_key","key":"k","value":"v","location":"Header"})",
       "refused: unknown variant `Header`, expected `header` or `query`"},
      {R"({"type":"api_key","key":"k","value":"v","location":"cookie"})",
       "refused: unknown variant `cookie`, expected `header` or `query`"},
      {R"({"type":"api_key","key":"k","value":"v","location":1})",
       "refused: invalid type: integer `1`, expected string or map"},
      {R"({"type":"api_key","key":"k","value":"v","location":{"header":null,"query":null}})",
       "refused: invalid value: map, expected map with a single key"},
      {R"({"type":"Bearer","token":"t"})",
       "refused: unknown variant `Bearer`, expected one of `inherit`, `none`, `bearer`, `basic`, `api_key`, "
       "`o_auth2_client_credentials`"},
      {R"({"type":"apiKey"})",
       "refused: unknown variant `apiKey`, expected one of `inherit`, `none`, `bearer`, `basic`, `api_key`, "
       "`o_auth2_client_credentials`"},
      {R"({"type":1})", "refused: invalid type: integer `1`, expected variant identifier"},
      {R"({"token":"t"})", "refused: missing field `type`"},
      {"null", "refused: invalid type: null, expected internally tagged enum AuthConfig"},
      {R"("none")", "refused: invalid type: string \"none\", expected internally tagged enum AuthConfig"},
      // Positional form: the tag, then the variant's fields in order.
      {R"(["inherit"])", R"({"type":"inherit"})"},
      {R"(["bearer","t"])", R"({"type":"bearer","token":"t"})"},
      {R"(["o_auth2_client_credentials","u","c","s"])",
       R"({"type":"o_auth2_client_credentials","token_url":"u","client_id":"c","client_secret":"s","scope":"","audience":""})"},
      {R"(["bearer"])", "refused: invalid length 0, expected struct variant AuthConfig::Bearer with 1 element"},
      {R"(["api_key","k"])", "refused: invalid length 1, expected struct variant AuthConfig::ApiKey with 3 elements"},
      {R"(["bearer","a","b"])", "refused: invalid length 2, expected 1 element in sequence"},
      {R"(["none",1])", "refused: invalid length 1, expected 0 elements in sequence"},
      {"[]", "refused: missing field `type`"},
      {R"({"type":"bearer","token":"a","token":"b"})", "refused: duplicate field `token`", true},
      {R"({"type":"none","type":"none"})", "refused: duplicate field `type`", true},
  };
  expect_every_source<AuthConfig>(cases);
}

TEST(ApiRecords, RequestBody) {
  const Case cases[] = {
      {R"({"mode":"none","text":"left over"})", R"({"mode":"none"})"},
      {R"({"text":"t","query":"q","fields":[],"mode":"json"})", R"({"mode":"json","text":"t"})"},
      {R"({"mode":"graphql","query":"q"})", R"({"mode":"graphql","query":"q","variables":"{}"})"},
      {R"({"mode":"graphql","query":"q","variables":"not json"})",
       R"({"mode":"graphql","query":"q","variables":"not json"})"},
      {R"({"mode":"text","text":""})", R"({"mode":"text","text":""})"},
      {R"({"mode":"xml","text":"<a/>"})", R"({"mode":"xml","text":"<a/>"})"},
      {R"({"mode":"binary"})", R"({"mode":"binary","file_path":null})"},
      {R"({"mode":"binary","file_path":null})", R"({"mode":"binary","file_path":null})"},
      {R"({"mode":"binary","file_path":"C:/a b.bin"})", R"({"mode":"binary","file_path":"C:/a b.bin"})"},
      {R"({"mode":"form_url_encoded","fields":[]})", R"({"mode":"form_url_encoded","fields":[]})"},
      {R"({"fields":[{"id":"m","key":"f","isFile":true},["n","g","v","/a",false,true]],"mode":"multipart_form"})",
       R"({"mode":"multipart_form","fields":[{"id":"m","key":"f","value":"","filePath":null,"enabled":true,"isFile":true},)"
       R"({"id":"n","key":"g","value":"v","filePath":"/a","enabled":false,"isFile":true}]})"},
      {R"({"mode":"json"})", "refused: missing field `text`"},
      {R"({"mode":"graphql","query":"q","variables":{}})", "refused: invalid type: map, expected a string"},
      {R"({"mode":"binary","file_path":5})", "refused: invalid type: integer `5`, expected a string"},
      {R"({"mode":"form_url_encoded"})", "refused: missing field `fields`"},
      {R"({"mode":"multipart_form","fields":null})", "refused: invalid type: null, expected a sequence"},
      {R"({"mode":"multipart_form","fields":[{"id":"m"}]})", "refused: missing field `key`"},
      {R"({"mode":"multipart_form","fields":[{"id":"m","key":"f","isFile":"yes"}]})",
       "refused: invalid type: string \"yes\", expected a boolean"},
      {R"({"mode":"form_url_encoded","fields":[["r","k","v",true,null,1]]})",
       "refused: invalid length 6, expected 5 elements in sequence"},
      {R"({"mode":"Json","text":"t"})",
       "refused: unknown variant `Json`, expected one of `none`, `json`, `graphql`, `text`, `xml`, `form_url_encoded`, "
       "`multipart_form`, `binary`"},
      {R"({"mode":"form-url-encoded","fields":[]})",
       "refused: unknown variant `form-url-encoded`, expected one of `none`, `json`, `graphql`, `text`, `xml`, "
       "`form_url_encoded`, `multipart_form`, `binary`"},
      {R"({"mode":null})", "refused: invalid type: null, expected variant identifier"},
      {"null", "refused: invalid type: null, expected internally tagged enum RequestBody"},
      {R"("none")", "refused: invalid type: string \"none\", expected internally tagged enum RequestBody"},
      {R"(["graphql","q"])", R"({"mode":"graphql","query":"q","variables":"{}"})"},
      {R"(["binary",null])", R"({"mode":"binary","file_path":null})"},
      {R"(["binary"])", "refused: invalid length 0, expected struct variant RequestBody::Binary with 1 element"},
      {R"({"mode":"form_url_encoded","fields":[{"id":"r","key":"a","key":"b"}]})", "refused: duplicate field `key`",
       true},
  };
  expect_every_source<RequestBody>(cases);
}

TEST(ApiRecords, Assertions) {
  const Case cases[] = {
      {R"({"kind":"status_equals","id":"a","expected":200})",
       R"({"kind":"status_equals","id":"a","enabled":true,"expected":200})"},
      {R"({"expected":65535,"enabled":false,"id":"a","kind":"status_equals"})",
       R"({"kind":"status_equals","id":"a","enabled":false,"expected":65535})"},
      {R"({"kind":"response_time_less_than","id":"","max_ms":0})",
       R"({"kind":"response_time_less_than","id":"","enabled":true,"max_ms":0})"},
      {R"({"kind":"response_time_less_than","id":"a","max_ms":18446744073709551615})",
       R"({"kind":"response_time_less_than","id":"a","enabled":true,"max_ms":18446744073709551615})"},
      {R"({"kind":"header_exists","id":"a","name":"X","expected":"left over"})",
       R"({"kind":"header_exists","id":"a","enabled":true,"name":"X"})"},
      {R"({"kind":"header_equals","id":"a","name":"X","expected":"1"})",
       R"({"kind":"header_equals","id":"a","enabled":true,"name":"X","expected":"1"})"},
      {R"({"kind":"body_contains","id":"a","text":"ok"})",
       R"({"kind":"body_contains","id":"a","enabled":true,"text":"ok"})"},
      {R"({"kind":"json_pointer_equals","id":"a","pointer":"/x","expected":"1"})",
       R"({"kind":"json_pointer_equals","id":"a","enabled":true,"pointer":"/x","expected":"1"})"},
      {R"({"kind":"status_equals","id":"a","enabled":null,"expected":200})",
       "refused: invalid type: null, expected a boolean"},
      {R"({"kind":"status_equals","id":"a","enabled":"true","expected":200})",
       "refused: invalid type: string \"true\", expected a boolean"},
      {R"({"kind":"status_equals","id":"a","expected":65536})",
       "refused: invalid value: integer `65536`, expected u16"},
      {R"({"kind":"status_equals","id":"a","expected":-1})", "refused: invalid value: integer `-1`, expected u16"},
      {R"({"kind":"status_equals","id":"a","expected":200.5})",
       "refused: invalid type: floating point `200.5`, expected u16"},
      {R"({"kind":"status_equals","id":"a","expected":200.0})",
       "refused: invalid type: floating point `200.0`, expected u16"},
      {R"({"kind":"status_equals","id":"a","expected":2e2})",
       "refused: invalid type: floating point `200.0`, expected u16"},
      {R"({"kind":"status_equals","id":"a","expected":"200"})", "refused: invalid type: string \"200\", expected u16"},
      {R"({"kind":"response_time_less_than","id":"a","max_ms":-5})",
       "refused: invalid value: integer `-5`, expected u64"},
      {R"({"kind":"header_equals","id":"a","name":"X"})", "refused: missing field `expected`"},
      {R"({"kind":"header_equals","id":"a"})", "refused: missing field `name`"},
      {R"({"kind":"json_pointer_equals","id":"a","pointer":"/x","expected":1})",
       "refused: invalid type: integer `1`, expected a string"},
      {R"({"kind":"status_equals","enabled":true,"expected":200})", "refused: missing field `id`"},
      {R"({"kind":"statusEquals","id":"a"})",
       "refused: unknown variant `statusEquals`, expected one of `status_equals`, `response_time_less_than`, "
       "`header_exists`, `header_equals`, `body_contains`, `json_pointer_equals`"},
      {R"({"kind":"status-equals","id":"a"})",
       "refused: unknown variant `status-equals`, expected one of `status_equals`, `response_time_less_than`, "
       "`header_exists`, `header_equals`, `body_contains`, `json_pointer_equals`"},
      {R"(["status_equals","a",false,201])", R"({"kind":"status_equals","id":"a","enabled":false,"expected":201})"},
      {R"(["status_equals","a",false])",
       "refused: invalid length 2, expected struct variant ApiAssertion::StatusEquals with 3 elements"},
      {R"(["header_equals","a",true,"X"])",
       "refused: invalid length 3, expected struct variant ApiAssertion::HeaderEquals with 4 elements"},
      {R"(["body_contains","a",true,"x","y"])", "refused: invalid length 4, expected 3 elements in sequence"},
      {R"({"kind":"body_contains","id":"a","text":"x","text":"y"})", "refused: duplicate field `text`", true},
  };
  expect_every_source<ApiAssertion>(cases);

  const Case results[] = {
      {R"({"id":"a","passed":true,"label":"l","actual":"x","message":"Aprovada.","extra":1})",
       R"({"id":"a","passed":true,"label":"l","actual":"x","message":"Aprovada."})"},
      {R"({"id":"a","passed":false,"label":"l","message":"m"})", "refused: missing field `actual`"},
      {R"({"id":"a","passed":null,"label":"l","actual":"x","message":"m"})",
       "refused: invalid type: null, expected a boolean"},
  };
  expect_every_source<ApiAssertionResult>(results);
}

TEST(ApiRecords, RequestSettings) {
  constexpr std::string_view kDefaults = R"({"timeoutMs":null,"allowInvalidTlsCertificates":false,"assertions":[]})";
  const Case cases[] = {
      {"{}", kDefaults},
      {R"({"timeoutMs":null,"other":{"deep":[1]}})", kDefaults},
      {R"({"timeoutMs":0})", R"({"timeoutMs":0,"allowInvalidTlsCertificates":false,"assertions":[]})"},
      {R"({"timeoutMs":18446744073709551615})",
       R"({"timeoutMs":18446744073709551615,"allowInvalidTlsCertificates":false,"assertions":[]})"},
      {R"([2500,true])", R"({"timeoutMs":2500,"allowInvalidTlsCertificates":true,"assertions":[]})"},
      {R"({"timeoutMs":-1})", "refused: invalid value: integer `-1`, expected u64"},
      {R"({"timeoutMs":1.5})", "refused: invalid type: floating point `1.5`, expected u64"},
      {R"({"timeoutMs":5000.0})", "refused: invalid type: floating point `5000.0`, expected u64"},
      {R"({"timeoutMs":5e3})", "refused: invalid type: floating point `5000.0`, expected u64"},
      {R"({"timeoutMs":"5000"})", "refused: invalid type: string \"5000\", expected u64"},
      {R"({"timeoutMs":18446744073709551616})",
       "refused: invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"allowInvalidTlsCertificates":null})", "refused: invalid type: null, expected a boolean"},
      {R"({"allowInvalidTlsCertificates":1})", "refused: invalid type: integer `1`, expected a boolean"},
      {R"({"allowInvalidTlsCertificates":"true"})", "refused: invalid type: string \"true\", expected a boolean"},
      {R"({"assertions":null})", "refused: invalid type: null, expected a sequence"},
      {R"({"assertions":[{"kind":"body_contains","id":"a","text":"x"},{"kind":"body_contains","text":"y"}]})",
       "refused: missing field `id`"},
      {R"([1,true,[],4])", "refused: invalid length 4, expected fewer elements in array"},
      {"null", "refused: invalid type: null, expected struct ApiRequestSettings"},
      {R"({"timeoutMs":1000,"timeoutMs":2000})", "refused: duplicate field `timeoutMs`", true},
  };
  expect_every_source<ApiRequestSettings>(cases);
}

// The keys every request written back carries between `url` and `order`
// when the input left them out.
#define QV_REQUEST_DEFAULTS                                                       \
  R"("params":[],"headers":[],"auth":{"type":"inherit"},"body":{"mode":"none"},)" \
  R"("settings":{"timeoutMs":null,"allowInvalidTlsCertificates":false,"assertions":[]},"localVariables":[],)"

TEST(ApiRecords, Requests) {
  const Case cases[] = {
      {R"({"id":"r","collectionId":"c","name":"n","method":"GET","url":"u","createdAt":"t1","updatedAt":"t2"})",
       R"({"id":"r","collectionId":"c","folderId":null,"name":"n","method":"GET","url":"u",)" QV_REQUEST_DEFAULTS
       R"("order":0,"createdAt":"t1","updatedAt":"t2"})"},
      {R"({"id":"r","collectionId":"c","folderId":"","name":"","method":"get","url":"","order":-5,"createdAt":"",)"
       R"("updatedAt":"","description":"dropped"})",
       R"({"id":"r","collectionId":"c","folderId":"","name":"","method":"get","url":"",)" QV_REQUEST_DEFAULTS
       R"("order":-5,"createdAt":"","updatedAt":""})"},
      {R"({"id":"r","collectionId":"c","folderId":null,"name":"n","method":"GET","url":"u","order":9223372036854775807,)"
       R"("createdAt":"t","updatedAt":"t"})",
       R"({"id":"r","collectionId":"c","folderId":null,"name":"n","method":"GET","url":"u",)" QV_REQUEST_DEFAULTS
       R"("order":9223372036854775807,"createdAt":"t","updatedAt":"t"})"},
      {R"(["r","c",null,"n","GET","u",[],[],["none"],["text","x"],[],[],-9223372036854775808,"t","t"])",
       R"({"id":"r","collectionId":"c","folderId":null,"name":"n","method":"GET","url":"u","params":[],"headers":[],)"
       R"("auth":{"type":"none"},"body":{"mode":"text","text":"x"},)"
       R"("settings":{"timeoutMs":null,"allowInvalidTlsCertificates":false,"assertions":[]},"localVariables":[],)"
       R"("order":-9223372036854775808,"createdAt":"t","updatedAt":"t"})"},
      {R"(["r","c",null,"n","GET","u",[],[],["none"],["none"],[],[],0,"t"])",
       "refused: invalid length 14, expected struct ApiRequest with 15 elements"},
      {R"(["r","c",null,"n","GET","u",[],[],["none"],["none"],[],[],0,"t","t",1])",
       "refused: invalid length 16, expected fewer elements in array"},
      {R"({"id":"r","collectionId":"c","name":"n","url":"u","createdAt":"t","updatedAt":"t"})",
       "refused: missing field `method`"},
      {R"({"id":"r","collectionId":"c","name":"n","method":"GET","url":"u","updatedAt":"t"})",
       "refused: missing field `createdAt`"},
      {R"({"id":"r","collectionId":"c","name":"n","method":"GET","url":"u","createdAt":"t"})",
       "refused: missing field `updatedAt`"},
      {R"({"url":"u"})", "refused: missing field `id`"},
      {R"({"id":"r","collectionId":"c","name":"n","method":"GET","url":"u","order":2.0,"createdAt":"t","updatedAt":"t"})",
       "refused: invalid type: floating point `2.0`, expected i64"},
      {R"({"id":"r","collectionId":"c","name":"n","method":"GET","url":"u","order":1e2,"createdAt":"t","updatedAt":"t"})",
       "refused: invalid type: floating point `100.0`, expected i64"},
      {R"({"id":"r","collectionId":"c","name":"n","method":"GET","url":"u","order":"3","createdAt":"t","updatedAt":"t"})",
       "refused: invalid type: string \"3\", expected i64"},
      {R"({"id":"r","collectionId":"c","name":"n","method":"GET","url":"u","order":null,"createdAt":"t","updatedAt":"t"})",
       "refused: invalid type: null, expected i64"},
      {R"({"id":"r","collectionId":"c","name":"n","method":"GET","url":"u","order":9223372036854775808,)"
       R"("createdAt":"t","updatedAt":"t"})",
       "refused: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":"r","collectionId":"c","name":"n","method":"GET","url":"u","params":null,"createdAt":"t","updatedAt":"t"})",
       "refused: invalid type: null, expected a sequence"},
      {R"({"id":"r","collectionId":"c","name":"n","method":"GET","url":"u","auth":null,"createdAt":"t","updatedAt":"t"})",
       "refused: invalid type: null, expected internally tagged enum AuthConfig"},
      {R"({"id":"r","collectionId":"c","name":"n","method":"GET","url":"u","body":null,"createdAt":"t","updatedAt":"t"})",
       "refused: invalid type: null, expected internally tagged enum RequestBody"},
      {R"({"id":"r","collectionId":"c","name":"n","method":"GET","url":"u","settings":null,"createdAt":"t","updatedAt":"t"})",
       "refused: invalid type: null, expected struct ApiRequestSettings"},
      {R"({"id":"r","collectionId":"c","name":"n","name":"m","method":"GET","url":"u","createdAt":"t","updatedAt":"t"})",
       "refused: duplicate field `name`", true},
  };
  expect_every_source<ApiRequest>(cases);

  const Case lists[] = {
      {R"([{"id":"a","collectionId":"c","name":"n","method":"GET","url":"u","createdAt":"t","updatedAt":"t"},)"
       R"({"id":"b","collectionId":"c","name":"n","method":"GET","createdAt":"t","updatedAt":"t"},)"
       R"({"id":"c","collectionId":"c","name":"n","method":"GET","url":"u","createdAt":"t","updatedAt":"t"}])",
       "refused: missing field `url`"},
  };
  expect_every_source<std::vector<ApiRequest>>(lists);
}

TEST(ApiRecords, RequestInputs) {
  const Case cases[] = {
      {R"({"collectionId":"c","name":"n","method":"GET","url":"u"})",
       R"({"collectionId":"c","folderId":null,"name":"n","method":"GET","url":"u",)" QV_REQUEST_DEFAULTS
       R"("order":0})"},
      {R"({"collectionId":"","folderId":"","name":"","method":"","url":"","order":-3})",
       R"({"collectionId":"","folderId":"","name":"","method":"","url":"",)" QV_REQUEST_DEFAULTS R"("order":-3})"},
      // A stored request reads as an input: its id and times are dropped.
      {R"({"id":"r","collectionId":"c","folderId":"f","name":"n","method":"GET","url":"u","createdAt":"t","updatedAt":"t"})",
       R"({"collectionId":"c","folderId":"f","name":"n","method":"GET","url":"u",)" QV_REQUEST_DEFAULTS
       R"("order":0})"},
      {R"(["c",null,"n","GET","u"])",
       R"({"collectionId":"c","folderId":null,"name":"n","method":"GET","url":"u",)" QV_REQUEST_DEFAULTS
       R"("order":0})"},
      {R"(["c",null,"n","GET"])", "refused: invalid length 4, expected struct ApiRequestInput with 12 elements"},
      {R"(["c",null,"n","GET","u",[],[],["inherit"],["none"],[],[],0,1])",
       "refused: invalid length 13, expected fewer elements in array"},
      {R"({"name":"n","method":"GET","url":"u"})", "refused: missing field `collectionId`"},
      {R"({"collectionId":"c","method":"GET","url":"u"})", "refused: missing field `name`"},
      {R"({"collectionId":"c","name":"n","url":"u"})", "refused: missing field `method`"},
      {R"({"collectionId":"c","name":"n","method":"GET"})", "refused: missing field `url`"},
      {R"({"collectionId":"c","name":null,"method":"GET","url":"u"})",
       "refused: invalid type: null, expected a string"},
      {R"({"collectionId":"c","name":"n","method":"GET","url":"u","order":2.0})",
       "refused: invalid type: floating point `2.0`, expected i64"},
      {R"({"collectionId":"c","name":"n","method":"GET","url":"u","order":9223372036854775808})",
       "refused: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"collectionId":"c","name":"n","method":"GET","url":"u","params":null})",
       "refused: invalid type: null, expected a sequence"},
      {R"({"collectionId":"c","name":"n","method":"GET","url":"u","settings":null})",
       "refused: invalid type: null, expected struct ApiRequestSettings"},
      {R"({"collectionId":"c","name":"n","method":"GET","url":"u","localVariables":[{"id":"v","key":"k","secret":1}]})",
       "refused: invalid type: integer `1`, expected a boolean"},
      {R"({"collectionId":"c","name":"n","name":"m","method":"GET","url":"u"})", "refused: duplicate field `name`",
       true},
  };
  expect_every_source<ApiRequestInput>(cases);
}

TEST(ApiRecords, CollectionsAndFolders) {
  const Case collections[] = {
      {R"({"id":"c","name":"n","createdAt":"t1","updatedAt":"t2"})",
       R"({"id":"c","name":"n","description":null,"auth":{"type":"inherit"},"headers":[],"variables":[],)"
       R"("createdAt":"t1","updatedAt":"t2"})"},
      {R"({"id":"c","name":"n","description":"","folders":[{"id":"f"}],"createdAt":"t","updatedAt":"t"})",
       R"({"id":"c","name":"n","description":"","auth":{"type":"inherit"},"headers":[],"variables":[],)"
       R"("createdAt":"t","updatedAt":"t"})"},
      {R"({"id":"c","Name":"n","createdAt":"t","updatedAt":"t"})", "refused: missing field `name`"},
      {R"({"id":"c"})", "refused: missing field `name`"},
      {R"({"id":"c","name":"n","headers":null,"createdAt":"t","updatedAt":"t"})",
       "refused: invalid type: null, expected a sequence"},
      {R"({"id":"c","name":"n","auth":null,"createdAt":"t","updatedAt":"t"})",
       "refused: invalid type: null, expected internally tagged enum AuthConfig"},
      {R"({"id":"c","name":"n","createdAt":1,"updatedAt":"t"})",
       "refused: invalid type: integer `1`, expected a string"},
      {R"({"id":"c","id":"d","name":"n","createdAt":"t","updatedAt":"t"})", "refused: duplicate field `id`", true},
  };
  expect_every_source<ApiCollection>(collections);

  const Case folders[] = {
      {R"({"id":"f","collectionId":"c","name":"n"})",
       R"({"id":"f","collectionId":"c","parentId":null,"name":"n","auth":{"type":"inherit"},"headers":[],"order":0})"},
      {R"({"id":"f","collectionId":"x","parentId":"f","name":"n","order":-3,"variables":[],"createdAt":"t"})",
       R"({"id":"f","collectionId":"x","parentId":"f","name":"n","auth":{"type":"inherit"},"headers":[],"order":-3})"},
      {R"({"id":"f","collectionId":"c","parentId":"","name":"n","order":9223372036854775807})",
       R"({"id":"f","collectionId":"c","parentId":"","name":"n","auth":{"type":"inherit"},"headers":[],)"
       R"("order":9223372036854775807})"},
      {R"({"id":"f","collectionId":"c","name":"n","order":9223372036854775808})",
       "refused: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":"f","collectionId":"c","name":"n","order":1e3})",
       "refused: invalid type: floating point `1000.0`, expected i64"},
      {R"({"id":"f","collectionId":"c","name":"n","order":"3"})", "refused: invalid type: string \"3\", expected i64"},
      {R"({"id":"f"})", "refused: missing field `collectionId`"},
  };
  expect_every_source<ApiFolder>(folders);

  const Case folder_lists[] = {
      {"[]", "[]"},
      {"{}", "refused: invalid type: map, expected a sequence"},
      {"null", "refused: invalid type: null, expected a sequence"},
  };
  expect_every_source<std::vector<ApiFolder>>(folder_lists);
}

TEST(ApiRecords, HistoryEntries) {
  constexpr std::string_view kMinimal =
      R"({"id":"h","requestId":null,"name":"n","method":"GET","url":"u","status":null,"durationMs":null,)"
      R"("responseSize":null,"error":null,"executedAt":"t","responseHeaders":[],"responseBodySnippet":null,)"
      R"("responseBodyTruncated":false})";
  const Case cases[] = {
      {R"({"id":"h","name":"n","method":"GET","url":"u","executedAt":"t"})", kMinimal},
      {R"({"id":"h","name":"n","method":"GET","url":"u","executedAt":"t","error":null,"x":1,"x":2})", kMinimal, true},
      {R"(["h",null,"n","GET","u",null,null,null,null,"t"])", kMinimal},
      {R"({"id":"h","requestId":"r","name":"n","method":"GET","url":"u","status":65535,)"
       R"("durationMs":18446744073709551615,"responseSize":0,"executedAt":"","responseHeaders":[["A","1"],["a","2"]],)"
       R"("responseBodySnippet":"","responseBodyTruncated":true})",
       R"({"id":"h","requestId":"r","name":"n","method":"GET","url":"u","status":65535,)"
       R"("durationMs":18446744073709551615,"responseSize":0,"error":null,"executedAt":"","responseHeaders":[["A","1"],)"
       R"(["a","2"]],"responseBodySnippet":"","responseBodyTruncated":true})"},
      {R"({"id":"h","name":"n","method":"GET","url":"u"})", "refused: missing field `executedAt`"},
      {R"({"id":"h","name":"n","method":"GET","url":"u","executedAt":"t","status":65536})",
       "refused: invalid value: integer `65536`, expected u16"},
      {R"({"id":"h","name":"n","method":"GET","url":"u","executedAt":"t","status":200.0})",
       "refused: invalid type: floating point `200.0`, expected u16"},
      {R"({"id":"h","name":"n","method":"GET","url":"u","executedAt":"t","status":"200"})",
       "refused: invalid type: string \"200\", expected u16"},
      {R"({"id":"h","name":"n","method":"GET","url":"u","executedAt":"t","durationMs":18446744073709551616})",
       "refused: invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"id":"h","name":"n","method":"GET","url":"u","executedAt":"t","responseHeaders":[["A"]]})",
       "refused: invalid length 1, expected a tuple of size 2"},
      {R"({"id":"h","name":"n","method":"GET","url":"u","executedAt":"t","responseHeaders":[["A","1","2"]]})",
       "refused: invalid length 3, expected fewer elements in array"},
      {R"({"id":"h","name":"n","method":"GET","url":"u","executedAt":"t","responseHeaders":[{"A":"1"}]})",
       "refused: invalid type: map, expected a tuple of size 2"},
      {R"({"id":"h","name":"n","method":"GET","url":"u","executedAt":"t","responseHeaders":[["A",1]]})",
       "refused: invalid type: integer `1`, expected a string"},
      {R"({"id":"h","name":"n","method":"GET","url":"u","executedAt":"t","responseHeaders":null})",
       "refused: invalid type: null, expected a sequence"},
      {R"({"id":"h","name":"n","method":"GET","url":"u","executedAt":"t","responseBodyTruncated":null})",
       "refused: invalid type: null, expected a boolean"},
      {R"(["h",null,"n","GET","u",null,null,null,"t"])",
       "refused: invalid length 9, expected struct HistoryEntry with 13 elements"},
      {R"(["h",null,"n","GET","u",null,null,null,null,"t",[],null,false,1])",
       "refused: invalid length 14, expected fewer elements in array"},
      {R"({"id":"h","name":"n","method":"GET","url":"u","url":"v","executedAt":"t"})", "refused: duplicate field `url`",
       true},
  };
  expect_every_source<HistoryEntry>(cases);
}

TEST(ApiRecords, HistoryPayloads) {
  constexpr std::string_view kSnapshot =
      R"({"collectionId":"c","folderId":null,"name":"n","method":"GET","url":"u",)" QV_REQUEST_DEFAULTS R"("order":0})";
  const std::string minimal = std::string(R"({"requestSnapshot":)") + std::string(kSnapshot) +
                              R"(,"environmentName":null,"finalUrl":"f","cookies":[],"contentType":"",)"
                              R"("bodyHandle":null,"bodySha256":null,"bodySize":0,"bodyTruncated":false,)"
                              R"("favorite":false,"assertionResults":[]})";
  const std::string full =
      std::string(R"({"requestSnapshot":)") + std::string(kSnapshot) +
      R"(,"environmentName":"Dev","finalUrl":"f","cookies":[["s","1"],["s","2"]],)"
      R"("contentType":"text/plain","bodyHandle":null,"bodySha256":"ab","bodySize":18446744073709551615,)"
      R"("bodyTruncated":true,"favorite":true,"assertionResults":[{"id":"a","passed":false,)"
      R"("label":"l","actual":"x","message":"m"}]})";
  const Case cases[] = {
      {R"({"requestSnapshot":{"collectionId":"c","name":"n","method":"GET","url":"u"},"finalUrl":"f"})", minimal},
      {R"([{"collectionId":"c","name":"n","method":"GET","url":"u"},null,"f"])", minimal},
      {full, full},
      {R"({"requestSnapshot":{"collectionId":"c","name":"n","method":"GET","url":"u"}})",
       "refused: missing field `finalUrl`"},
      {R"({"finalUrl":"f"})", "refused: missing field `requestSnapshot`"},
      {"{}", "refused: missing field `requestSnapshot`"},
      {R"({"requestSnapshot":null,"finalUrl":"f"})", "refused: invalid type: null, expected struct ApiRequestInput"},
      {R"({"requestSnapshot":{"collectionId":"c","name":"n","method":"GET","url":"u"},"finalUrl":"f","contentType":null})",
       "refused: invalid type: null, expected a string"},
      {R"({"requestSnapshot":{"collectionId":"c","name":"n","method":"GET","url":"u"},"finalUrl":"f","bodySize":-1})",
       "refused: invalid value: integer `-1`, expected u64"},
      {R"({"requestSnapshot":{"collectionId":"c","name":"n","method":"GET","url":"u"},"finalUrl":"f","bodySize":1.5})",
       "refused: invalid type: floating point `1.5`, expected u64"},
      {R"({"requestSnapshot":{"collectionId":"c","name":"n","method":"GET","url":"u"},"finalUrl":"f","favorite":"true"})",
       "refused: invalid type: string \"true\", expected a boolean"},
      {R"([{"collectionId":"c","name":"n","method":"GET","url":"u"},null])",
       "refused: invalid length 2, expected struct HistoryPayload with 11 elements"},
      {R"([{"collectionId":"c","name":"n","method":"GET","url":"u"},null,"f",[],"",null,null,0,false,false,[],1])",
       "refused: invalid length 12, expected fewer elements in array"},
  };
  expect_every_source<HistoryPayload>(cases);
}

TEST(ApiRecords, HistoryRetention) {
  const Case cases[] = {
      {R"({"maxEntries":0,"maxBodies":0,"maxAgeDays":0,"maxDiskBytes":0,"saveResponseBodies":false,"extra":1})",
       R"({"maxEntries":0,"maxBodies":0,"maxAgeDays":0,"maxDiskBytes":0,"saveResponseBodies":false})"},
      {R"([200,50,30,268435456,true])",
       R"({"maxEntries":200,"maxBodies":50,"maxAgeDays":30,"maxDiskBytes":268435456,"saveResponseBodies":true})"},
      {R"({"maxEntries":1,"maxBodies":1,"maxAgeDays":1,"maxDiskBytes":18446744073709551615,"saveResponseBodies":true})",
       R"({"maxEntries":1,"maxBodies":1,"maxAgeDays":1,"maxDiskBytes":18446744073709551615,"saveResponseBodies":true})"},
      {R"({"maxEntries":1,"maxBodies":1,"maxAgeDays":1,"maxDiskBytes":1})",
       "refused: missing field `saveResponseBodies`"},
      {R"({"maxEntries":1})", "refused: missing field `maxBodies`"},
      {R"({"maxEntries":1,"maxBodies":1,"maxAgeDays":1,"maxDiskBytes":18446744073709551616,"saveResponseBodies":true})",
       "refused: invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"maxEntries":1,"maxBodies":1,"maxAgeDays":30.0,"maxDiskBytes":1,"saveResponseBodies":true})",
       "refused: invalid type: floating point `30.0`, expected u64"},
      {R"({"maxEntries":1,"maxBodies":1,"maxAgeDays":-1,"maxDiskBytes":1,"saveResponseBodies":true})",
       "refused: invalid value: integer `-1`, expected u64"},
      {R"({"maxEntries":1,"maxBodies":1,"maxAgeDays":"30","maxDiskBytes":1,"saveResponseBodies":true})",
       "refused: invalid type: string \"30\", expected u64"},
      {R"([200,50,30,268435456])", "refused: invalid length 4, expected struct HistoryRetention with 5 elements"},
      {R"([200,50,30,268435456,true,1])", "refused: invalid length 6, expected fewer elements in array"},
      {R"({"maxEntries":1,"maxEntries":2,"maxBodies":1,"maxAgeDays":1,"maxDiskBytes":1,"saveResponseBodies":true})",
       "refused: duplicate field `maxEntries`", true},
  };
  expect_every_source<HistoryRetention>(cases);
}

TEST(ApiRecords, CollectionBundleRefusesUnknownKeys) {
  constexpr std::string_view kCollection = R"({"id":"c","name":"n","createdAt":"t","updatedAt":"t"})";
  const std::string written_collection =
      R"({"id":"c","name":"n","description":null,"auth":{"type":"inherit"},"headers":[],"variables":[],)"
      R"("createdAt":"t","updatedAt":"t"})";
  const std::string bundle = std::string(R"({"schemaVersion":1,"format":"quorvalent-api-collection",)"
                                         R"("secretsExcluded":true,"collection":)") +
                             std::string(kCollection);
  const std::string written = std::string(R"({"schemaVersion":1,"format":"quorvalent-api-collection",)"
                                          R"("secretsExcluded":true,"collection":)") +
                              written_collection + R"(,"folders":[],"requests":[]})";
  const std::string as_array = std::string(R"([1,"quorvalent-api-collection",true,)") + std::string(kCollection) + "]";
  const std::string unknown = bundle + R"(,"extra":null})";
  const std::string capital = bundle + R"(,"Folders":[]})";
  const std::string short_array = R"([1,"quorvalent-api-collection",true])";
  const std::string long_array =
      std::string(R"([1,"quorvalent-api-collection",true,)") + std::string(kCollection) + ",[],[],1]";
  const std::string full = bundle + "}";
  const std::string no_collection = R"({"schemaVersion":1,"format":"f","secretsExcluded":true})";
  const std::string keys =
      "expected one of `schemaVersion`, `format`, `secretsExcluded`, `collection`, `folders`, `requests`";
  const std::string unknown_refusal = "refused: unknown field `extra`, " + keys;
  const std::string capital_refusal = "refused: unknown field `Folders`, " + keys;
  const Case cases[] = {
      {full, written},
      {as_array, written},
      {unknown, unknown_refusal},
      {capital, capital_refusal},
      {no_collection, "refused: missing field `collection`"},
      {short_array, "refused: invalid length 3, expected struct ApiCollectionBundle with 6 elements"},
      {long_array, "refused: invalid length 7, expected fewer elements in array"},
  };
  expect_every_source<ApiCollectionBundle>(cases);
}


// The history's records are written into the journal straight from the
// record, not through a tree; the journal and the store are files, so both
// writers must give the same bytes for every shape a record can take.
template <class T>
void expect_text_as_tree(const T& record, std::string_view label) {
  std::string text = "prefix:";
  json::append_text(text, record);
  EXPECT_EQ(text, "prefix:" + json::write_compact(json::encode(record))) << label;
}

TEST(ApiRecordText, HistoryRecordsWriteTheBytesOfTheirTrees) {
  const std::string_view requests[] = {
      R"({"collectionId":"c","name":"n","method":"GET","url":"u"})",
      R"({"collectionId":"c","folderId":"f","name":"Login","method":"POST","url":"https://h/p?x=1",)"
      R"("params":[{"id":"p1","key":"q","value":"1","enabled":false,"description":"d"}],)"
      R"("headers":[{"id":"h1","key":"Authorization","value":"[SECRETO]"},{"id":"h2","key":"X"}],)"
      R"("auth":{"type":"bearer","token":"[SECRETO]"},"body":{"mode":"json","text":"{\"a\":[1,2]}\n"},)"
      R"("settings":{"timeoutMs":0,"allowInvalidTlsCertificates":true,"assertions":[)"
      R"({"kind":"status_equals","id":"a1","expected":200},)"
      R"({"kind":"response_time_less_than","id":"a2","enabled":false,"max_ms":18446744073709551615},)"
      R"({"kind":"header_exists","id":"a3","name":"etag"},)"
      R"({"kind":"header_equals","id":"a4","name":"content-type","expected":"text/plain"},)"
      R"({"kind":"body_contains","id":"a5","text":"ok"},)"
      R"({"kind":"json_pointer_equals","id":"a6","pointer":"/a/0","expected":"1"}]},)"
      R"("localVariables":[{"id":"v","key":"token","value":"","secret":true,"description":"t"}],)"
      R"("order":-9223372036854775808})",
      R"({"collectionId":"c","name":"n","method":"GET","url":"u","auth":{"type":"inherit"},"body":{"mode":"none"}})",
      R"({"collectionId":"c","name":"n","method":"GET","url":"u","auth":{"type":"none"},)"
      R"("body":{"mode":"graphql","query":"{ a }","variables":"{\"x\":1}"}})",
      R"({"collectionId":"c","name":"n","method":"GET","url":"u","auth":{"type":"basic","username":"u",)"
      R"("password":"[SECRETO]"},"body":{"mode":"text","text":"tab\there"}})",
      R"({"collectionId":"c","name":"n","method":"GET","url":"u","auth":{"type":"api_key","key":"k",)"
      R"("value":"[SECRETO]","location":"query"},"body":{"mode":"xml","text":"<a/>"}})",
      R"({"collectionId":"c","name":"n","method":"GET","url":"u","auth":{"type":"api_key","key":"k",)"
      R"("value":"v","location":"header"},"body":{"mode":"form_url_encoded","fields":[{"id":"f","key":"a b"}]}})",
      R"({"collectionId":"c","name":"n","method":"GET","url":"u","auth":{"type":"o_auth2_client_credentials",)"
      R"("token_url":"https://t","client_id":"i","client_secret":"[SECRETO]","scope":"s","audience":"a"},)"
      R"("body":{"mode":"multipart_form","fields":[{"id":"m1","key":"f","value":"v"},)"
      R"({"id":"m2","key":"file","filePath":"/tmp/a b.bin","enabled":false,"isFile":true}]}})",
      R"({"collectionId":"c","name":"n","method":"GET","url":"u","body":{"mode":"binary","file_path":null}})",
      R"({"collectionId":"c","name":"n","method":"GET","url":"u","body":{"mode":"binary","file_path":"/x"}})",
  };
  for (const std::string_view request : requests) {
    const auto snapshot = json::decode_text<ApiRequestInput>(request);
    expect_text_as_tree(snapshot, request);
    // A payload whose body was not kept, and one whose body was, with every
    // optional member present.
    HistoryPayload payload;
    payload.request_snapshot = snapshot;
    payload.final_url = "https://h/p";
    expect_text_as_tree(payload, request);
    payload.environment_name = "Produção";
    payload.cookies = {{"s", "1"}, {"s", "2"}};
    payload.content_type = "application/json; charset=utf-8";
    payload.body_handle = "0b5e.bin";
    payload.body_sha256 = std::string(64, 'a');
    payload.body_size = 18446744073709551615ull;
    payload.body_truncated = true;
    payload.favorite = true;
    payload.assertion_results = {{"a1", true, "Status = 200", "200", ""}, {"a2", false, "l", "x", "m\n"}};
    expect_text_as_tree(payload, request);
  }

  HistoryEntry entry;
  entry.id = "3f2a";
  entry.name = "n";
  entry.method = "GET";
  entry.url = "u";
  entry.executed_at = "2026-01-02T03:04:05.678Z";
  expect_text_as_tree(entry, "optional members absent");
  entry.request_id = "r";
  entry.status = 65535;
  entry.duration_ms = 0;
  entry.response_size = 18446744073709551615ull;
  entry.error = "";
  entry.response_headers = {{"content-type", "text/plain"}, {"set-cookie", "[SECRETO]"}};
  entry.response_body_snippet = "";
  entry.response_body_truncated = true;
  expect_text_as_tree(entry, "optional members present");
  // Texts that need escapes, other scripts, and bytes that are not UTF-8
  // (written as U+FFFD by both).
  entry.name = "Relatório \"mensal\" \\ 名前 😀";
  entry.url = "https://h/p?q=%E2%82%AC&password=[SECRETO]";
  entry.error = std::string("ctl \x01\x1f\x7f end\r\n\b\f");
  entry.response_body_snippet = std::string("bad \xff\xfe utf-8 \xc3");
  entry.response_headers = {{"x-ñ", std::string("\xe2\x82")}, {"", ""}};
  expect_text_as_tree(entry, "escapes and non-ASCII");
  entry.response_body_snippet = std::string(20000, 'x') + "\"" + std::string(9000, 'y');
  expect_text_as_tree(entry, "long texts");
}

}  // namespace
}  // namespace qv
