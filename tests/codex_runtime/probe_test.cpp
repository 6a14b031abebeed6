// The compatibility step: the generated request schema against the methods
// the workbench sends, and the live exchange with a new program.
#include "codex/runtime_update/probe.h"

#include <gtest/gtest.h>

#include "json/parse.h"
#include "runtime/process.h"
#include "runtime/waits.h"
#include "runtime_support.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

const std::string kChanged =
    "O novo Codex alterou parâmetros usados pelo Quorvalent. A versão anterior foi preservada; essa versão exige "
    "atualizar o aplicativo.";
const std::string kRemoved = "O novo Codex removeu um comando usado pelo Quorvalent.";

class CodexProbe : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv("FAKE_CODEX_SCENARIO");
    clear_wait_overrides();
  }
  void script(const Json& scenario) { ::setenv("FAKE_CODEX_SCENARIO", json::write_compact(scenario).c_str(), 1); }

  // The schema the fake program generates by default, which fits.
  Json generated_schema() {
    ::unsetenv("FAKE_CODEX_SCENARIO");
    ProcessSpec command;
    command.program = QV_CODEX_FAKE_SERVER;
    command.args = {"app-server", "generate-json-schema", "--experimental", "--out", (dir_ / "base").string()};
    SpawnResult<ProcessOutput> ran = run_and_capture(command, std::chrono::seconds(30));
    EXPECT_TRUE(ran.ok());
    return json::parse(read_file(dir_ / "base" / "ClientRequest.json"));
  }
  static Json& variant(Json& schema, std::string_view method) {
    for (Json& v : schema["oneOf"]) {
      if (v["properties"]["method"]["enum"][0] == method) return v;
    }
    throw std::runtime_error("no variant");
  }
  static std::string definition_name(Json& schema, std::string_view method) {
    return variant(schema, method)["properties"]["params"]["$ref"].get<std::string>().substr(14);
  }
  static std::string refusal(const Json& schema) {
    try {
      check_codex_protocol_compatibility(schema);
    } catch (const AppError& error) {
      return error.message;
    }
    return "";
  }
  TempDir dir_;
};

TEST_F(CodexProbe, ComparesTheSchemaWithTheMethodsSent) {
  const Json base = generated_schema();
  ASSERT_EQ(refusal(base), "");
  struct Case {
    std::string label;
    std::function<void(Json&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"root without oneOf", [](Json& s) { s.erase("oneOf"); }, "Formato do protocolo Codex incompatível."},
      {"not an object", [](Json& s) { s = Json::array(); }, "Formato do protocolo Codex incompatível."},
      {"turn/interrupt missing",
       [](Json& s) {
         auto& variants = s["oneOf"];
         for (auto it = variants.begin(); it != variants.end(); ++it) {
           if ((*it)["properties"]["method"]["enum"][0] == "turn/interrupt") {
             variants.erase(it);
             break;
           }
         }
       },
       kRemoved},
      {"turn/interrupt named second",
       [](Json& s) {
         variant(s, "turn/interrupt")["properties"]["method"]["enum"] = Json::array({"x", "turn/interrupt"});
       },
       kRemoved},
      {"reference into another section",
       [](Json& s) { variant(s, "thread/fork")["properties"]["params"]["$ref"] = "#/components/ThreadFork"; },
       "Parâmetros do protocolo Codex incompatíveis."},
      {"logout with params null",
       [](Json& s) {
         variant(s, "account/logout")["properties"]["params"] = {{"type", "null"}};
       },
       ""},
      {"logout with a definition without required members",
       [](Json& s) {
         s["definitions"]["Empty"] = {{"type", "object"}};
         variant(s, "account/logout")["properties"]["params"] = {{"$ref", "#/definitions/Empty"}};
       },
       ""},
      {"logout with anyOf null",
       [](Json& s) {
         variant(s, "account/logout")["properties"]["params"] = {
             {"anyOf", Json::array({Json{{"type", "object"}}, Json{{"type", "null"}}})}};
       },
       ""},
      {"thread/start with a new optional property",
       [](Json& s) { s["definitions"][definition_name(s, "thread/start")]["properties"]["newOne"] = Json::object(); },
       ""},
      {"thread/start with a new required property",
       [](Json& s) {
         auto& d = s["definitions"][definition_name(s, "thread/start")];
         d["properties"]["newOne"] = Json::object();
         d["required"] = Json::array({"cwd", "newOne"});
       },
       kChanged},
      {"thread/start without serviceName",
       [](Json& s) { s["definitions"][definition_name(s, "thread/start")]["properties"].erase("serviceName"); },
       kChanged},
      {"login without chatgpt",
       [](Json& s) {
         s["definitions"][definition_name(s, "account/login/start")]["oneOf"][0]["properties"]["type"]["enum"] =
             Json::array({"apiKey"});
       },
       kChanged},
      {"login with chatgpt last",
       [](Json& s) {
         s["definitions"][definition_name(s, "account/login/start")]["oneOf"][0]["properties"]["type"]["enum"] =
             Json::array({"apiKey", "device", "chatgpt"});
       },
       ""},
      {"login with an empty oneOf",
       [](Json& s) { s["definitions"][definition_name(s, "account/login/start")]["oneOf"] = Json::array(); }, kChanged},
      {"no definitions", [](Json& s) { s.erase("definitions"); }, kChanged},
  };
  for (const Case& c : cases) {
    Json schema = base;
    c.change(schema);
    EXPECT_EQ(refusal(schema), c.message) << c.label;
  }
  // Without definitions the methods that send nothing still pass: the first
  // failure is a method with parameters.
  Json bare = Json::object();
  bare["oneOf"] = Json::array();
  for (const std::string method : {"account/logout", "account/usage/read", "account/rateLimits/read"}) {
    bare["oneOf"].push_back(variant(const_cast<Json&>(base), method));
  }
  EXPECT_EQ(refusal(bare), kRemoved);
}

TEST_F(CodexProbe, ParameterFitAllowsOptionalAdditionsOnly) {
  struct Case {
    std::string schema;
    std::vector<std::string_view> params;
    bool fits;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"properties":{"a":{},"b":{}},"required":["a"]})", {"a", "b"}, true},
           {R"({"properties":{"a":{},"b":{},"c":{}}})", {"a", "b"}, true},
           {R"({"properties":{"a":{}},"required":["a","c"]})", {"a"}, false},
           {R"({"properties":{"a":{}},"required":[1]})", {"a"}, false},
           {R"({"properties":{"a":{}}})", {"a", "b"}, false},
           {R"({"required":["a"]})", {}, false},
           {R"({"type":"object"})", {}, true},
           {R"(null)", {}, true},
           {R"(null)", {"a"}, false},
       }) {
    EXPECT_EQ(params_schema_matches(json::parse(c.schema), c.params), c.fits) << c.schema;
  }
}

TEST_F(CodexProbe, GenerationRefusesFailuresAndOversizedSchemas) {
  const fs::path home = dir_ / "probe-home";
  struct Case {
    Json schema;
    std::string message;
  };
  const std::string at_limit = "{\"oneOf\":[]}" + std::string(kCodexClientSchemaLimit - 12, ' ');
  write_file(dir_ / "at-limit.json", at_limit);
  write_file(dir_ / "over-limit.json", at_limit + " ");
  for (const Case& c : std::vector<Case>{
           {{{"exit", 3}}, "O novo runtime não gerou contratos válidos."},
           {{{"text", "{not json"}}, "Contrato do runtime inválido."},
           {{{"file", (dir_ / "at-limit.json").string()}}, kRemoved},
           {{{"file", (dir_ / "over-limit.json").string()}}, "Contrato do runtime excede o limite permitido."},
           {{{"value", Json::object()}}, "Formato do protocolo Codex incompatível."},
           {{{"sleep", 5}}, "O novo runtime não gerou os contratos de compatibilidade."},
       }) {
    // Only the silent generator waits out the limit; the others get the
    // whole of it, since a loaded machine starts the fake slowly.
    override_wait(kCodexSchemaGenerationWait.name,
                  c.schema.contains("sleep") ? std::optional(std::chrono::milliseconds(500)) : std::nullopt);
    script({{"schema", c.schema}});
    try {
      generate_and_check_codex_schema(QV_CODEX_FAKE_SERVER, home);
      ADD_FAILURE() << "accepted " << c.message;
    } catch (const AppError& error) {
      EXPECT_EQ(error.message, c.message);
    }
  }
  override_wait(kCodexSchemaGenerationWait.name, std::nullopt);
  script(Json::object());
  EXPECT_NO_THROW(generate_and_check_codex_schema(QV_CODEX_FAKE_SERVER, home));
}

TEST_F(CodexProbe, LiveProbeChecksTheHandshakeAndTheModelList) {
  const Json agent = {{"result", {{"userAgent", "codex_cli_rs/0.160.0 (Linux)"}}}};
  const Json models = {{"result", {{"data", Json::array()}}}};
  const Json notice = {{"send", {{"method", "account/updated"}, {"params", Json::object()}}}};
  struct Case {
    std::string label;
    Json scenario;
    std::string message;
    AppErrorKind kind = AppErrorKind::Validation;
  };
  const std::vector<Case> cases = {
      {"answers", {{"methods", {{"initialize", agent}, {"model/list", models}}}}, ""},
      {"notifications first",
       {{"start", Json::array({notice, notice})}, {"methods", {{"initialize", agent}, {"model/list", models}}}},
       ""},
      {"plain text first",
       {{"start", Json::array({Json{{"raw", "hello"}}})}, {"methods", {{"initialize", agent}}}},
       "Protocolo do novo Codex incompatível."},
      {"no userAgent",
       {{"methods", {{"initialize", {{"result", Json::object()}}}}}},
       "O executável não informou a versão esperada."},
      {"other version",
       {{"methods", {{"initialize", {{"result", {{"userAgent", "codex/0.159.2"}}}}}}}},
       "O executável não informou a versão esperada."},
      {"error answer",
       {{"methods", {{"initialize", {{"error", {{"code", 1}}}}}}}},
       "O novo Codex não passou na verificação de compatibilidade."},
      {"model data not an array",
       {{"methods", {{"initialize", agent}, {"model/list", {{"result", {{"data", Json::object()}}}}}}}},
       "Catálogo de modelos incompatível."},
      {"text id then the end",
       {{"methods",
         {{"initialize",
           {{"silent", true},
            {"after", Json::array({Json{{"raw", R"({"id":"1","result":{}})"}}, Json{{"exit", 0}}})}}}}}},
       "Resposta inválida do novo runtime."},
      {"closes its output",
       {{"start", Json::array({Json{{"close_stdout", true}}})}},
       "Resposta inválida do novo runtime."},
      {"never answers",
       {{"methods", {{"initialize", {{"silent", true}}}}}},
       "O novo Codex não respondeu à verificação.",
       AppErrorKind::Timeout},
  };
  for (const Case& c : cases) {
    // Only the silent program waits out the limit: the others get the whole
    // of it, since a loaded machine starts the fake slowly.
    override_wait(kCodexLiveProbeWait.name,
                  c.kind == AppErrorKind::Timeout ? std::optional(std::chrono::milliseconds(1500)) : std::nullopt);
    Json scenario = c.scenario;
    scenario["environment"] = (dir_ / "environment.json").string();
    script(scenario);
    const fs::path home = dir_ / ("home-" + std::to_string(&c - cases.data()));
    std::string message;
    AppErrorKind kind = AppErrorKind::Validation;
    try {
      run_codex_live_probe(QV_CODEX_FAKE_SERVER, home, "0.160.0");
    } catch (const AppError& error) {
      message = error.message;
      kind = error.kind;
    }
    EXPECT_EQ(message, c.message) << c.label;
    EXPECT_EQ(kind, c.kind) << c.label;
    // The probe home goes once the exchange ended within its wait.
    EXPECT_EQ(fs::exists(home), c.kind == AppErrorKind::Timeout && !c.message.empty()) << c.label;
  }
  override_wait(kCodexLiveProbeWait.name, std::nullopt);
  // The program ran with its home in the probe home and no credentials of
  // this process, and with one configuration override.
  ::setenv("OPENAI_API_KEY", "sk-test", 1);
  script({{"environment", (dir_ / "environment.json").string()},
          {"methods", {{"initialize", agent}, {"model/list", models}}}});
  run_codex_live_probe(QV_CODEX_FAKE_SERVER, dir_ / "home-env", "0.160.0");
  ::unsetenv("OPENAI_API_KEY");
  const Json seen = json::parse(read_file(dir_ / "environment.json"));
  EXPECT_EQ(seen["env"]["CODEX_HOME"], (dir_ / "home-env").string());
  EXPECT_FALSE(seen["env"].contains("OPENAI_API_KEY"));
  EXPECT_EQ(seen["argv"], Json::array({"-c", "cli_auth_credentials_store=\"keyring\"", "app-server", "--stdio"}));
}

}  // namespace
}  // namespace qv::test
