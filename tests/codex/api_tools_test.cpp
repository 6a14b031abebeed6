// The API client tools on the application's store and, for sends, on
// scripted HTTP servers: the request cap of the listing, creates and partial
// updates, the five body modes the agent may use, and sends whose answer and
// history entry hold only masked values.
#include "apiclient/agent_tools.h"

#include <gtest/gtest.h>

#include <future>

#include "json/json.h"
#include "support/scripted_http_server.h"
#include "tools_fixture.h"

namespace qv::test {
namespace {

constexpr std::string_view kSecret = "segredo-do-token-81723";

class ApiTools : public ToolsFixture {
 protected:
  void SetUp() override {
    ToolsFixture::SetUp();
    collection_ = ok("api_create_collection", {{"name", "API"}})["id"];
  }
  Json create(Json extra = Json::object()) {
    Json arguments{{"collectionId", collection_}, {"name", "pedido"}, {"method", "GET"}, {"url", "http://x.test/"}};
    arguments.update(extra);
    return run("api_create_request", arguments);
  }
  std::size_t stored_requests() { return ok("api_get_snapshot", Json::object())["requests"].size(); }

  std::string collection_;
};

TEST_F(ApiTools, ListingCutsRequestsAt300) {
  for (int i = 0; i < 300; ++i) create({{"name", "r" + std::to_string(i)}});
  const Json full = run("api_list_collections", Json::object());
  EXPECT_EQ(full["requests"].size(), 300u);
  EXPECT_FALSE(full.contains("requestsTruncated"));
  EXPECT_FALSE(full.contains("requestsTotal"));
  EXPECT_EQ(full["collections"].size(), 1u);
  EXPECT_TRUE(full["activeEnvironmentId"].is_null());
  create({{"name", "r300"}});
  const Json cut = run("api_list_collections", Json::object());
  EXPECT_EQ(cut["requests"].size(), 300u);
  EXPECT_EQ(cut["requests"][299]["name"], "r299");
  EXPECT_EQ(cut["requestsTruncated"], true);
  EXPECT_EQ(cut["requestsTotal"], 301);
}

TEST_F(ApiTools, CreateAndUpdateReadTheirFields) {
  const std::string folder = ok("api_create_folder", {{"collectionId", collection_}, {"name", "pasta"}})["id"];
  const Json made = create({{"folderId", folder},
                            {"params", {{{"id", "p1"}, {"key", "q"}}}},
                            {"body", {{"mode", "json"}, {"text", "{}"}}},
                            {"auth", {{"type", "bearer"}, {"token", "ignorado"}}}});
  EXPECT_EQ(made["folderId"], folder);
  EXPECT_EQ(made["params"][0]["value"], "");
  EXPECT_EQ(made["params"][0]["enabled"], true);
  EXPECT_EQ(made["auth"]["type"], "inherit");
  EXPECT_EQ(made["body"]["mode"], "json");
  const std::string id = made["id"];
  EXPECT_EQ(run("api_get_request", {{"requestId", id}}), made);

  // Only the name changes; a name that is not text keeps the current one.
  const Json renamed = run("api_update_request", {{"requestId", id}, {"name", "novo"}, {"method", 5}});
  for (const char* kept : {"collectionId", "folderId", "method", "url", "params", "headers", "body", "auth", "settings",
                           "localVariables", "order"}) {
    EXPECT_EQ(renamed[kept], made[kept]) << kept;
  }
  EXPECT_EQ(renamed["name"], "novo");
  EXPECT_TRUE(run("api_update_request", {{"requestId", id}, {"folderId", nullptr}})["folderId"].is_null());

  const std::size_t before = stored_requests();
  struct Refusal {
    Json arguments;
    std::string message;  // its beginning
  };
  const std::vector<Refusal> refusals{
      {{{"collectionId", collection_}, {"method", "GET"}}, "A ferramenta exige o campo name."},
      {{{"collectionId", 5}, {"name", "n"}, {"method", "GET"}, {"url", "u"}},
       "A ferramenta exige o campo collectionId."},
      {{{"collectionId", collection_}, {"name", "n"}, {"method", "GET"}}, "A ferramenta exige o campo url."},
      {{{"collectionId", collection_}, {"name", "n"}, {"method", "GET"}, {"url", "u"}, {"params", nullptr}},
       "Lista de parâmetros/headers inválida: "},
      {{{"collectionId", collection_}, {"name", "n"}, {"method", "GET"}, {"url", "u"}, {"headers", {{{"id", "h"}}}}},
       "Lista de parâmetros/headers inválida: "},
      {{{"collectionId", collection_}, {"name", "n"}, {"method", "GET"}, {"url", "u"}, {"body", nullptr}},
       "Corpo da requisição inválido: "},
      {{{"collectionId", "outra"}, {"name", "n"}, {"method", "GET"}, {"url", "u"}},
       "\"collection\" não foi encontrado."},
  };
  for (const Refusal& r : refusals) {
    const AppError error = failure("api_create_request", r.arguments);
    EXPECT_TRUE(error.message.starts_with(r.message)) << error.message;
  }
  EXPECT_EQ(stored_requests(), before);
  EXPECT_EQ(failure("api_get_request", {{"requestId", "nenhum"}}).message, "\"requisição\" não foi encontrado.");
  EXPECT_EQ(run("api_delete_request", {{"requestId", id}}), Json({{"deleted", id}}));
  EXPECT_EQ(failure("api_delete_request", {{"requestId", id}}).kind, AppErrorKind::NotFound);
}

TEST_F(ApiTools, OnlyTheFiveSchemaBodyModesAreTaken) {
  struct Case {
    Json body;
    bool taken;
  };
  const std::vector<Case> cases{
      {{{"mode", "none"}}, true},
      {{{"mode", "json"}, {"text", "{\"a\":1}"}}, true},
      {{{"mode", "text"}, {"text", "t"}}, true},
      {{{"mode", "xml"}, {"text", "<a/>"}}, true},
      {{{"mode", "form_url_encoded"}, {"fields", {{{"id", "f"}, {"key", "k"}, {"value", "v"}}}}}, true},
      // A local file the client would upload.
      {{{"mode", "binary"}, {"file_path", "/etc/shadow"}}, false},
      {{{"mode", "multipart_form"},
        {"fields", {{{"id", "f"}, {"key", "k"}, {"value", ""}, {"file_path", "/etc/shadow"}, {"is_file", true}}}}},
       false},
      {{{"mode", "graphql"}, {"query", "{a}"}}, false},
      {Json::array({"binary", "/etc/shadow"}), false},
  };
  const std::string id = create()["id"];
  for (const Case& c : cases) {
    if (c.taken) {
      EXPECT_EQ(create({{"body", c.body}})["body"]["mode"], c.body["mode"]) << c.body.dump();
      continue;
    }
    for (const auto& [tool, extra] : std::vector<std::pair<std::string, Json>>{
             {"api_create_request", {{"collectionId", collection_}, {"name", "n"}, {"method", "POST"}, {"url", "u"}}},
             {"api_update_request", {{"requestId", id}}}}) {
      Json arguments = extra;
      arguments["body"] = c.body;
      const AppError error = failure(tool, arguments);
      EXPECT_EQ(error.kind, AppErrorKind::Validation);
      EXPECT_TRUE(error.message.starts_with("Corpo da requisição inválido: ")) << error.message;
    }
  }
  EXPECT_EQ(run("api_get_request", {{"requestId", id}})["body"], Json({{"mode", "none"}}));
}

class ApiSend : public ApiTools {
 protected:
  void SetUp() override {
    ApiTools::SetUp();
    const std::string environment = ok("api_create_environment", {{"name", "prod"}})["id"];
    ok("api_update_environment",
       {{"id", environment},
        {"name", "prod"},
        {"variables", {{{"id", "v1"}, {"key", "token"}, {"value", std::string(kSecret)}, {"secret", true}}}}});
    ok("api_set_active_environment", {{"id", environment}});
  }

  // A request that sends the secret and gets it back in a header and the body.
  std::string secret_request(const std::string& url, const std::string& name = "eco") {
    return create({{"name", name},
                   {"url", url},
                   {"headers", {{{"id", "h1"}, {"key", "Authorization"}, {"value", "Bearer {{token}}"}}}}})["id"];
  }

  Json history() { return ok("api_list_history", Json::object()); }
};

TEST_F(ApiSend, AnswersAndHistoryHoldOnlyMaskedValues) {
  ScriptedHttpServer server([](const ScriptedHttpServer::Request& request, ScriptedHttpServer::Connection& connection) {
    const std::string auth = request.header("authorization").value_or("");
    connection.respond(200, "recebido: " + auth, {{"Content-Type", "text/plain"}, {"X-Echo", auth}});
  });
  const std::string id = secret_request(server.url("/eco?k={{token}}"));
  const Json sent = run("api_send_request", {{"requestId", id}});
  EXPECT_EQ(sent["status"], 200);
  EXPECT_EQ(sent["statusText"], "OK");
  EXPECT_EQ(sent.size(), 10u);
  EXPECT_EQ(sent["unresolvedVariables"], Json::array());
  EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer " + std::string(kSecret));
  const std::string text = sent.dump();
  EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
  EXPECT_NE(sent["responseBodySnippetMasked"].get<std::string>().find("[SECRETO]"), std::string::npos);

  const Json entries = history();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["requestId"], id);
  EXPECT_EQ(entries[0]["status"], 200);
  EXPECT_EQ(entries[0]["url"], sent["finalUrlMasked"]);
  EXPECT_EQ(entries.dump().find(kSecret), std::string::npos) << entries.dump();

  // Without saved bodies the entry keeps no headers and no snippet, while the
  // answer still has them.
  ok("api_set_save_response_bodies", {{"enabled", false}});
  const Json again = run("api_send_request", {{"requestId", id}});
  EXPECT_FALSE(again["responseHeadersMasked"].empty());
  const Json latest = history()[0];
  EXPECT_EQ(latest["responseHeaders"], Json::array());
  EXPECT_TRUE(!latest.contains("responseBodySnippet") || latest["responseBodySnippet"].is_null());

  // An environment that does not exist means none at all, not the active one.
  const Json bare = run("api_send_request", {{"requestId", id}, {"environmentId", "nenhum"}});
  EXPECT_EQ(bare["unresolvedVariables"], Json::array({"token"}));
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer {{token}}");
}

TEST_F(ApiSend, FailedSendsAreRecordedAndDroppedOnesAreNot) {
  // A port nothing listens on.
  std::uint16_t closed_port = 0;
  {
    ScriptedHttpServer gone([](const ScriptedHttpServer::Request&, ScriptedHttpServer::Connection&) {});
    closed_port = gone.port();
  }
  const std::string refused_id = secret_request(fmt::format("http://127.0.0.1:{}/", closed_port), "recusado");
  const AppError refused = failure("api_send_request", {{"requestId", refused_id}});
  EXPECT_NE(refused.kind, AppErrorKind::Canceled);
  Json entries = history();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["name"], "recusado");
  EXPECT_EQ(entries[0]["url"], "");
  EXPECT_EQ(entries[0]["error"], refused.message);

  ScriptedHttpServer silent(
      [](const ScriptedHttpServer::Request&, ScriptedHttpServer::Connection& connection) { connection.stall(); });
  const std::string stalled_id = secret_request(silent.url("/"));
  CancellationToken dropped;
  auto pending = std::async(std::launch::async, [&] {
    try {
      run("api_send_request", {{"requestId", stalled_id}}, "main", dropped);
    } catch (const AppError& error) {
      return error.kind;
    }
    return AppErrorKind::Internal;
  });
  ASSERT_TRUE(eventually([&] { return !silent.requests().empty(); }));
  dropped.cancel();
  EXPECT_EQ(pending.get(), AppErrorKind::Canceled);
  EXPECT_EQ(history().size(), 1u);

  // A call dropped before its send starts sends nothing.
  const std::size_t sent_before = silent.requests().size();
  CancellationToken gone_already;
  gone_already.cancel();
  try {
    run("api_send_request", {{"requestId", stalled_id}}, "main", gone_already);
    ADD_FAILURE() << "sent";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::Canceled);
  }
  EXPECT_EQ(silent.requests().size(), sent_before);
  EXPECT_EQ(history().size(), 1u);
  EXPECT_EQ(failure("api_send_request", {{"requestId", 5}}).message, "A ferramenta exige o campo requestId.");
}

}  // namespace
}  // namespace qv::test
