// The fixed texts and pure rules of conversations: what the program is told
// with every thread and turn, how the user's preferences are read, checked and
// written into requests, the transcript of a resumed thread, the path rules
// that match a saved conversation, and the tool catalogue.
#include "codex/conversation_context.h"
#include "codex/preambles.h"
#include "codex/preferences.h"
#include "codex/standing_instructions.h"
#include "codex/tool_catalogue.h"
#include "codex/transcript.h"
#include "codex/turn_rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "errors/app_error.h"
#include "json/json.h"
#include "json/parse.h"
#include "json/write.h"
#include "logging/log.h"
#include "profiles/profile.h"
#include "workbench_tools.h"

namespace qv {
namespace {

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find('\n', start);
    lines.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

AppError error_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const AppError& error) {
    return error;
  }
  ADD_FAILURE() << "no error";
  return AppError(AppErrorKind::Internal, "");
}

CodexPreferences decode_preferences(std::string_view text) {
  const Json value = json::parse(text);
  return json::Codec<CodexPreferences>::decode(json::Node(value));
}

TEST(CodexConversationTexts, StandingTextsHaveTheirSizesAndShape) {
  const std::string_view instructions = codex_developer_instructions();
  EXPECT_EQ(instructions.size(), 3564u);
  const auto lines = lines_of(instructions);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[0].starts_with("Você está integrado ao Quorvalent"));
  EXPECT_NE(lines[2].find("`banco.tabela`"), std::string::npos);
  EXPECT_EQ(instructions.back(), '.');

  EXPECT_EQ(codex_api_client_preamble().size(), 624u);
  EXPECT_EQ(lines_of(codex_api_client_preamble()).size(), 6u);
  EXPECT_EQ(lines_of(codex_api_client_preamble())[0], "CONTEXTO ATIVO DO QUORVALENT");
  EXPECT_EQ(codex_local_access_paragraph().size(), 248u);
  EXPECT_EQ(codex_local_access_paragraph().front(), '\n');
}

TEST(CodexConversationTexts, ApprovalModesMapToSandboxAndPolicy) {
  const struct {
    std::string mode;
    std::string sandbox;
    std::string policy;
  } cases[] = {{"full", "danger-full-access", "never"},
               {"ask", "workspace-write", "untrusted"},
               {"balanced", "workspace-write", "on-request"},
               {"Full", "workspace-write", "on-request"}};
  for (const auto& c : cases) {
    const CodexSandboxPolicy mapped = map_codex_approval_mode(c.mode);
    EXPECT_EQ(mapped.sandbox, c.sandbox) << c.mode;
    EXPECT_EQ(mapped.approval_policy, c.policy) << c.mode;
  }
}

TEST(CodexPreferencesRules, DecodesObjectsAndArraysAndRefusesBadShapes) {
  const CodexPreferences full = decode_preferences(
      R"({"model":"m","reasoningEffort":"high","serviceTier":null,"approvalMode":"ask","configRevision":7,"configSource":"ui","x":1})");
  EXPECT_EQ(full.model, "m");
  EXPECT_EQ(full.reasoning_effort, "high");
  EXPECT_FALSE(full.service_tier);
  EXPECT_FALSE(decode_preferences(R"({"model":"m","reasoningEffort":"e","approvalMode":"ask"})").service_tier);
  EXPECT_EQ(full.config_revision, 7u);
  EXPECT_EQ(full.config_source, "ui");

  const CodexPreferences four = decode_preferences(R"(["m","low","fast","full"])");
  EXPECT_EQ(four.service_tier, "fast");
  EXPECT_EQ(four.approval_mode, "full");
  EXPECT_FALSE(four.config_revision);
  EXPECT_FALSE(four.config_source);

  const struct {
    const char* text;
    const char* reason;
  } refused[] = {
      {R"(["m","low","fast"])", "invalid length 3"},
      {R"({"model":"m","reasoningEffort":"e","serviceTier":"x"})", "missing field `approvalMode`"},
      {R"({"model":"m","reasoningEffort":"e","serviceTier":null,"approvalMode":"ask","configRevision":-1})", "-1"},
      {R"({"model":"m","reasoningEffort":"e","serviceTier":null,"approvalMode":"ask","configRevision":1.5})", "1.5"},
      {R"({"model":1,"reasoningEffort":"e","serviceTier":null,"approvalMode":"ask"})", "invalid type"},
      {R"("full")", "invalid type"},
  };
  for (const auto& c : refused) {
    try {
      (void)decode_preferences(c.text);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const json::Error& error) {
      EXPECT_NE(std::string(error.reason()).find(c.reason), std::string::npos) << c.text << ": " << error.reason();
    }
  }
}

TEST(CodexPreferencesRules, ChecksRunInTheirOrder) {
  const struct {
    CodexPreferences preferences;
    const char* message;
  } cases[] = {
      {{" \n", "e", std::nullopt, "nope", {}, {}}, "Escolha um modelo do Codex."},
      {{"m", "\t", std::nullopt, "nope", {}, {}}, "Escolha o nível de raciocínio do Codex."},
      {{"m", "e", std::string(" "), "nope", {}, {}}, "A velocidade selecionada é inválida."},
      {{"m", "e", std::nullopt, " full", {}, {}}, "O modo de aprovação selecionado é inválido."},
      {{"m", "e", std::nullopt, "Full", {}, {}}, "O modo de aprovação selecionado é inválido."},
  };
  for (const auto& c : cases) {
    const AppError error = error_of([&] { validate_codex_preferences(c.preferences); });
    EXPECT_EQ(error.kind, AppErrorKind::Validation);
    EXPECT_EQ(error.message, c.message);
    EXPECT_FALSE(error.suggestion);
  }
  for (const char* mode : {"ask", "full", "balanced"}) {
    EXPECT_NO_THROW(validate_codex_preferences({" m ", "e", std::string("fast"), mode, {}, {}}));
  }
}

TEST(CodexPreferencesRules, OverridesWriteSortedMembersAndLeaveNonObjects) {
  const CodexPreferences preferences{"gpt", "high", std::nullopt, "ask", {}, {}};
  Json thread = Json{{"sandbox", "s"}, {"model", "old"}, {"cwd", "/x"}};
  apply_thread_preference_overrides(thread, preferences);
  EXPECT_EQ(json::write_compact(thread),
            R"({"config":{"model_reasoning_effort":"high","model_reasoning_summary":"auto"},"cwd":"/x","model":"gpt",)"
            R"("sandbox":"s","serviceTier":null})");

  Json turn = Json{{"threadId", "t"}, {"input", Json::array()}, {"summary", "auto"}};
  apply_turn_preference_overrides(turn, {"gpt", "low", std::string("flex"), "ask", {}, {}});
  EXPECT_EQ(json::write_compact(turn),
            R"({"effort":"low","input":[],"model":"gpt","serviceTier":"flex","summary":"auto","threadId":"t"})");

  Json null_params = nullptr;
  apply_thread_preference_overrides(null_params, preferences);
  apply_turn_preference_overrides(null_params, preferences);
  EXPECT_TRUE(null_params.is_null());
}

TEST(CodexPreferencesRules, LogRecordCarriesOnlyTheSanitizedFields) {
  log::Capture capture;
  log_sanitized_runtime_config("thread/start", std::nullopt, {"m", "e", std::nullopt, "ask", {}, {}});
  log_sanitized_runtime_config("turn/start", std::string("0123456789abcdefXYZ"),
                               {"m", "e", std::string("fast"), "ask", 9, std::string("ui")});
  const auto records = capture.with_message("configuração sanitizada enviada ao runtime Codex");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "quorvalent::codex_config");
  const std::vector<std::string> order = {"event",     "stage",        "thread", "model",
                                          "reasoning", "service_tier", "source", "revision"};
  ASSERT_EQ(records[0].fields.size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(records[0].fields[i].first, order[i]);
  EXPECT_EQ(*records[0].field("thread"), "new");
  EXPECT_EQ(*records[0].field("service_tier"), "default");
  EXPECT_EQ(*records[0].field("source"), "unknown");
  EXPECT_EQ(*records[0].field("revision"), "0");
  EXPECT_EQ(*records[1].field("thread"), "0123456789abcdef");
  EXPECT_EQ(*records[1].field("stage"), "turn/start");
  EXPECT_EQ(*records[1].field("revision"), "9");
}

TEST(CodexContextRules, InstructionSourcesAreDistinctNonBlankAndAtMost32) {
  const Json answer = json::parse(R"({"instructionSources":["a"," ","a",3," b",null,"c"]})");
  EXPECT_EQ(list_instruction_sources(answer), (std::vector<std::string>{"a", " b", "c"}));
  Json many = Json{{"instructionSources", Json::array()}};
  for (int i = 0; i < 40; ++i) many["instructionSources"].push_back("s" + std::to_string(i));
  const auto kept = list_instruction_sources(many);
  ASSERT_EQ(kept.size(), 32u);
  EXPECT_EQ(kept.back(), "s31");
  EXPECT_TRUE(list_instruction_sources(Json{{"instructionSources", "a"}}).empty());
  EXPECT_TRUE(list_instruction_sources(Json::array()).empty());
}

TEST(CodexContextRules, PathsCompareByTheirNormalisedText) {
  EXPECT_EQ(normalize_agent_path("  \\srv\\app\\\\ "), "/srv/app");
  EXPECT_EQ(normalize_agent_path("/"), "");
  EXPECT_TRUE(agent_paths_equal("\\srv\\app\\", "/srv/app"));
  EXPECT_TRUE(agent_paths_equal("/srv/app/", "/srv/app"));
  EXPECT_FALSE(agent_paths_equal("/srv/App", "/srv/app"));

  const struct {
    const char* path;
    bool isolated;
  } cases[] = {{"/home/u/.cache/com.quorvalent.app/codex-remote/1234", true},
               {"/x/CODEX-Remote/abc/", true},
               {"/x/codex-remote", false},
               {"/x/codex-remotes/abc", false},
               {"abc", false},
               {"/abc", false}};
  for (const auto& c : cases) EXPECT_EQ(is_isolated_agent_cwd(c.path), c.isolated) << c.path;

  EXPECT_EQ(local_context_label("/home/u/projeto"), "projeto");
  EXPECT_EQ(local_context_label("/"), "Pasta local");
}

TEST(CodexTranscriptRules, KeepsUserAndAgentTextsInOrder) {
  const Json thread = json::parse(R"({"turns":[
    {"items":[
      {"type":"userMessage","id":"u1","content":[{"type":"text","text":"PREAMBULO\n\nSOLICITAÇÃO DO USUÁRIO\n  olá  "},
                                                 {"type":"image","url":"x"},{"type":"text","text":"mais"}]},
      {"type":"reasoning","id":"r","text":"pensando"},
      {"type":"agentMessage","id":"a1","text":" resposta ","phase":"final_answer"},
      {"type":"agentMessage","text":"nota","phase":"analysis"},
      {"type":"agentMessage","id":"a3","phase":"commentary"},
      {"type":"userMessage","id":"u2","content":[{"type":"text","text":"   "}]}
    ]},
    "not a turn",
    {"items":[{"type":"userMessage","content":[{"type":"text","text":"a\n\nSOLICITAÇÃO DO USUÁRIO\nb\n\nSOLICITAÇÃO DO USUÁRIO\nc"}]}]}
  ]})");
  const auto messages = build_codex_transcript(thread);
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0].id, "u1");
  EXPECT_EQ(messages[0].role, "user");
  EXPECT_EQ(messages[0].content, "olá  \nmais");
  EXPECT_EQ(messages[1].content, "resposta");
  EXPECT_EQ(messages[1].phase, "final_answer");
  EXPECT_EQ(messages[2].id, "history-message");
  EXPECT_FALSE(messages[2].phase);
  EXPECT_EQ(messages[3].content, "c");
  EXPECT_EQ(json::write_compact(codex_transcript_message_json(messages[2])),
            R"({"id":"history-message","role":"assistant","content":"nota","phase":null})");
  EXPECT_TRUE(build_codex_transcript(Json::object()).empty());
  EXPECT_TRUE(build_codex_transcript(Json("x")).empty());
}

Profile profile_of(ProfileKind kind) {
  Profile profile;
  profile.id = "p-1";
  profile.name = "Prod \"A\"\\ é";
  profile.kind = kind;
  return profile;
}

TEST(CodexPreambleRules, RemotePreamblesFillTheirValues) {
  Profile ssh = profile_of(ProfileKind::Ssh);
  ssh.host = "srv";
  ssh.username = "ana";
  ssh.remote_dir = "/srv/app";
  const std::string ssh_text = build_remote_context_preamble(ssh, false, std::nullopt);
  EXPECT_EQ(ssh_text, std::string("CONTEXTO REMOTO ATIVO DO QUORVALENT\nAlvo principal: conexão SSH/SFTP, não o "
                                  "workspace local do runtime.\nPerfil: \"Prod \\\"A\\\"\\\\ é\"\nprofileId "
                                  "obrigatório nas ferramentas: \"p-1\"\nServidor: \"ana\"@\"srv\":22\nDiretório "
                                  "remoto atual: \"/srv/app\"\nEstado SSH: desconectado") +
                          std::string(codex_local_access_paragraph()));

  Profile bare = profile_of(ProfileKind::Ssh);
  for (const std::optional<std::string>& location : {std::optional<std::string>(""), std::optional<std::string>("a\tb"),
                                                     std::optional<std::string>(std::string(4097, 'x'))}) {
    EXPECT_NE(build_remote_context_preamble(bare, true, location)
                  .find("Diretório remoto atual: \"/\"\nEstado SSH: "
                        "conectado"),
              std::string::npos);
  }
  EXPECT_NE(build_remote_context_preamble(bare, true, std::string("/var/www")).find("atual: \"/var/www\""),
            std::string::npos);

  Profile s3 = profile_of(ProfileKind::S3);
  s3.bucket = "b";
  EXPECT_NE(
      build_remote_context_preamble(s3, true, std::nullopt).find("Bucket: \"b\"\nRegião: \"\"\nPrefixo atual: \"\"\n"),
      std::string::npos);
  EXPECT_NE(build_remote_context_preamble(s3, true, std::string("logs/2024/")).find("Prefixo atual: \"logs/2024/\""),
            std::string::npos);

  Profile db = profile_of(ProfileKind::Database);
  const std::string db_text = build_remote_context_preamble(db, true, std::string(""));
  EXPECT_NE(db_text.find("Engine: desconhecida\nServidor: \"\":0\nBanco ativo: \"\"\nEstado: conectado\n"),
            std::string::npos);
  db.db_engine = DbEngine::Mysql;
  db.port = 3306;
  EXPECT_NE(build_remote_context_preamble(db, false, std::string("app\n"))
                .find("Engine: Mysql\nServidor: \"\":3306\nBanco "
                      "ativo: \"app\\n\"\nEstado: desconectado"),
            std::string::npos);
}

TEST(CodexPreambleRules, SanitizingAndLiterals) {
  EXPECT_EQ(sanitize_preamble_text(std::string(4096, 'a')), std::string(4096, 'a'));
  EXPECT_FALSE(sanitize_preamble_text(std::string(4097, 'a')));
  EXPECT_FALSE(sanitize_preamble_text(std::string("a\x7f")));
  EXPECT_FALSE(sanitize_preamble_text(std::string("a\xc2\x85")));
  EXPECT_FALSE(sanitize_preamble_text(std::nullopt));
  EXPECT_EQ(sanitize_preamble_text(std::string("ção")), "ção");
  EXPECT_EQ(json_text_literal(std::string("a\"\\\b\f\n\r\t\x01 é")), "\"a\\\"\\\\\\b\\f\\n\\r\\t\\u0001 é\"");
}

TEST(CodexPreambleRules, MessageAssembly) {
  EXPECT_EQ(assemble_codex_message_text(std::nullopt, "oi", std::nullopt), "oi");
  EXPECT_EQ(assemble_codex_message_text(std::string("P"), "oi", std::nullopt), "P\n\nSOLICITAÇÃO DO USUÁRIO\noi");
  EXPECT_EQ(assemble_codex_message_text(std::string("P"), "oi", std::string("regras")),
            "INSTRUÇÕES DO PROJETO\nEstas instruções complementam, sem substituir, as políticas do runtime e as "
            "instruções AGENTS/workspace. A solicitação do usuário abaixo tem precedência sobre elas.\nregras\n\nP\n\n"
            "SOLICITAÇÃO DO USUÁRIO\noi");
  EXPECT_EQ(codex_attached_files_block({"/a/b.txt", "/a/d"}),
            "ARQUIVOS ANEXADOS PELO USUÁRIO\nLeia e analise estes arquivos locais conforme a solicitação. Eles foram "
            "copiados para a área segura de anexos do Quorvalent:\n- /a/b.txt\n- /a/d");
}

TEST(CodexTurnRules, ImagesUuidsAndDiffCounts) {
  const struct {
    const char* path;
    bool image;
  } images[] = {{"/x/a.PNG", true}, {"/x/c.jpeg", true}, {"x.WebP", true}, {"/x/.png", false},
                {"/x/a.", false},   {"/x/d", false},     {"/x/..", false}, {"/x/a.png/b.txt", false}};
  for (const auto& c : images) EXPECT_EQ(is_codex_image_attachment(c.path), c.image) << c.path;

  for (const char* id : {"{6F9619FF-8B86-D011-B42D-00C04FC964FF}", "urn:uuid:6f9619ff-8b86-d011-b42d-00c04fc964ff",
                         "6f9619ff8b86d011b42d00c04fc964ff", "6f9619ff-8b86-d011-b42d-00c04fc964ff"}) {
    EXPECT_TRUE(is_uuid_text(id)) << id;
  }
  for (const char* id : {"6f9619ff", "6f9619ff-8b86-d011-b42d-00c04fc964fg", "{6f9619ff-8b86-d011-b42d-00c04fc964ff",
                         "urn:uuid:6f9619ff8b86d011b42d00c04fc964ff", ""}) {
    EXPECT_FALSE(is_uuid_text(id)) << id;
  }

  EXPECT_EQ(count_diff_files("diff --git a/x b/x\n+1\ndiff --git a/y b/y\r\ndiff --git a/z b/z"), 3u);
  EXPECT_EQ(count_diff_files("--- a\n+++ b\n"), 1u);
  EXPECT_EQ(count_diff_files("diff --git"), 1u);
  EXPECT_EQ(serialize_turn_id_result("abc"), R"({"turnId":"abc"})");
}

TEST(CodexToolCatalogue, ThirtyThreeToolsInOrderWithSortedMembers) {
  const Json catalogue = build_codex_tool_catalogue(offered_agent_tools());
  EXPECT_EQ(json::write_compact(catalogue), json::write_compact(build_codex_tool_catalogue(offered_agent_tools())));
  ASSERT_TRUE(catalogue.is_array());
  ASSERT_EQ(catalogue.size(), 1u);
  const Json& space = catalogue[0];
  EXPECT_EQ(space["type"], "namespace");
  EXPECT_EQ(space["name"], "quorvalent");
  const Json& tools = space["tools"];
  ASSERT_EQ(tools.size(), 33u);
  EXPECT_EQ(tools[0]["name"], "list_connections");
  EXPECT_EQ(tools[9]["name"], "remote_exec");
  EXPECT_EQ(tools[32]["name"], "browser_press_key");

  // Members of every object in ascending byte order, at every depth.
  std::function<void(const Json&)> sorted = [&](const Json& value) {
    if (value.is_array()) {
      for (const Json& element : value) sorted(element);
    } else if (value.is_object()) {
      std::string previous;
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) {
          EXPECT_LT(previous, it.key());
        }
        previous = it.key();
        first = false;
        sorted(it.value());
      }
    }
  };
  sorted(catalogue);

  std::set<std::string> without_arguments;
  for (const Json& tool : tools) {
    EXPECT_EQ(tool["type"], "function");
    const Json& schema = tool["inputSchema"];
    EXPECT_EQ(schema["additionalProperties"], false) << tool["name"];
    EXPECT_EQ(schema["type"], "object");
    if (schema["properties"].empty()) {
      without_arguments.insert(tool["name"].get<std::string>());
      EXPECT_FALSE(schema.contains("required")) << tool["name"];
    }
  }
  EXPECT_EQ(without_arguments,
            (std::set<std::string>{"list_connections", "local_list_roots", "api_list_collections", "browser_inspect",
                                   "browser_back", "browser_forward", "browser_reload"}));

  const auto schema_of = [&](const std::string& name) -> const Json& {
    for (const Json& tool : tools) {
      if (tool["name"] == name) return tool["inputSchema"];
    }
    throw std::runtime_error(name);
  };
  EXPECT_EQ(json::write_compact(schema_of("remote_exec")["properties"]["timeoutSeconds"]),
            R"({"maximum":120,"minimum":1,"type":"integer"})");
  EXPECT_EQ(json::write_compact(schema_of("browser_type")["required"]), R"(["backendDomNodeId","text"])");
  EXPECT_EQ(schema_of("browser_type")["properties"]["text"]["maxLength"], 4000);
  EXPECT_EQ(json::write_compact(schema_of("bucket_list")["required"]), R"(["profileId"])");
  EXPECT_EQ(json::write_compact(schema_of("database_list_columns")["required"]), R"(["profileId","table"])");
  EXPECT_EQ(json::write_compact(schema_of("database_query")["properties"]["maxRows"]), R"({"type":"integer"})");
  EXPECT_EQ(schema_of("local_read_text"), schema_of("local_list"));
  EXPECT_EQ(schema_of("remote_delete_path"), schema_of("remote_list"));
  const Json& create = schema_of("api_create_request");
  EXPECT_FALSE(create["properties"].contains("requestId"));
  EXPECT_EQ(json::write_compact(create["required"]), R"(["collectionId","name","method","url"])");
  EXPECT_EQ(json::write_compact(create["properties"]["folderId"]), R"({"type":["string","null"]})");
  EXPECT_EQ(create["properties"]["body"]["description"].get<std::string>().size(), 152u);
  EXPECT_EQ(json::write_compact(create["properties"]["params"]["items"]["required"]), R"(["id","key"])");
  EXPECT_EQ(create["properties"]["headers"]["items"]["additionalProperties"], false);
  EXPECT_EQ(json::write_compact(schema_of("api_update_request")["required"]), R"(["requestId"])");
  EXPECT_EQ(schema_of("browser_press_key")["properties"]["key"]["enum"].size(), 9u);
}

}  // namespace
}  // namespace qv
