// The remote argument checks on the sshd of scripts/test-services: the
// conversation's own profile only, its session in the owner window only, and
// paths resolved by the server (links included) inside the trusted root.
#include "remote_files/agent_checks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "codex/tools/dispatcher.h"
#include "profiles/profile_store.h"
#include "remote_files/agent_tools.h"
#include "ssh/session.h"
#include "ssh/session_registry.h"
#include "sshd_session.h"
#include "support/app_errors.h"
#include "support/services.h"
#include "text/uuid.h"
#include "tool_call_fixture.h"
#include "workbench_tools.h"

namespace qv::test {
namespace {

class RemoteChecksTest : public ToolCallFixture {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVICE("QV_TEST_SSH_PORT");
    ToolCallFixture::SetUp();
    login_ = sshd_login();
    root_ = std::filesystem::path(login_.home) / ("qv-tools-" + text::new_uuid_v4());
    outside_ = std::filesystem::path(login_.home) / ("qv-tools-out-" + text::new_uuid_v4());
    std::filesystem::create_directories(root_ / "sub");
    std::filesystem::create_directories(outside_);
    for (const auto& folder : {root_, root_ / "sub", outside_}) {
      std::filesystem::permissions(folder, std::filesystem::perms::all, std::filesystem::perm_options::add);
    }
    write_file(root_ / "sub" / "a.txt", "remote before");
    std::filesystem::permissions(root_ / "sub" / "a.txt", std::filesystem::perms::all,
                                 std::filesystem::perm_options::add);
    std::filesystem::create_symlink(outside_, root_ / "escape");
    profile_ = add_profile("Servidor", ProfileKind::Ssh);
    register_session("s-1", profile_, "main");
    record_codex_conversation_owner(codex(), "t", "main", profile_, false);
    codex().policies.lock()->at("t").remote_root = root_.string();
  }
  void TearDown() override {
    if (app_ && app_->state && app_->state->get<SshSessionRegistry>()) {
      close_window_ssh_sessions(*app_->state->get<SshSessionRegistry>(), {}, "main");
      close_window_ssh_sessions(*app_->state->get<SshSessionRegistry>(), {}, "workspace-1");
    }
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    if (!outside_.empty()) std::filesystem::remove_all(outside_, ignored);
    ToolCallFixture::TearDown();
  }

  std::string add_profile(const std::string& name, ProfileKind kind) {
    ProfileInput input;
    input.name = name;
    input.kind = kind;
    input.host = login_.host;
    input.port = login_.port;
    input.username = login_.user;
    if (kind == ProfileKind::S3) {
      input.bucket = "b";
      input.region = "r";
    }
    return app_->state->get<ProfileStore>()->new_profile_record(input, false).id;
  }
  void register_session(const std::string& session_id, const std::string& profile_id, const std::string& window) {
    (void)register_sshd_sftp_session(*app_->state->get<SshSessionRegistry>(), login_, session_id, profile_id, window);
  }
  AgentToolScope policy() { return codex_tool_scope(*codex_policy_of(codex(), "t")); }
  AgentRemoteSources sources() {
    const AppState& state = *app_->state;
    return {state.get<ProfileStore>(), state.get<SshSessionRegistry>(), state.get<RemoteSaveLocks>()};
  }
  Json checked(const std::string& tool, Json arguments) {
    check_remote_tool_arguments(sources(), tool, policy(), arguments);
    return arguments;
  }
  AppError refusal(const std::string& tool, const Json& arguments) {
    Json copy = arguments;
    const AppError error = error_of([&] { check_remote_tool_arguments(sources(), tool, policy(), copy); });
    EXPECT_EQ(copy, arguments) << "changed on refusal";
    return error;
  }

  SshdLogin login_;
  std::filesystem::path root_;
  std::filesystem::path outside_;
  std::string profile_;
};

TEST_F(RemoteChecksTest, PathsAreResolvedByTheServerInsideTheRoot) {
  const Json inside =
      checked("remote_read_text", Json{{"profileId", profile_}, {"path", root_.string() + "/./sub//a.txt"}});
  EXPECT_EQ(inside["path"], (root_ / "sub" / "a.txt").string());
  EXPECT_EQ(checked("remote_list", Json{{"profileId", profile_}, {"path", root_.string() + "/"}})["path"],
            root_.string());
  // Through a link, or up and out, or relative to the server's own start.
  for (const std::string& path : {(root_ / "escape").string(), root_.string() + "/../", std::string(".")}) {
    EXPECT_EQ(refusal("remote_list", Json{{"profileId", profile_}, {"path", path}}).message,
              "A ferramenta tentou acessar um caminho fora do workspace SSH "
              "confiável.")
        << path;
  }
  // With "/" as the root every path is inside.
  codex().policies.lock()->at("t").remote_root = "/";
  EXPECT_EQ(checked("remote_list", Json{{"profileId", profile_}, {"path", (root_ / "escape").string()}})["path"],
            outside_.string());
}

TEST_F(RemoteChecksTest, OnlyTheConversationsProfileInItsWindow) {
  const std::string other = add_profile("Outro", ProfileKind::Ssh);
  register_session("s-2", other, "main");
  const std::string bucket = add_profile("Bucket", ProfileKind::S3);
  struct Case {
    std::string tool;
    Json arguments;
    std::string message;
  };
  const Case cases[] = {
      {"remote_list", Json{{"profileId", other}, {"path", root_.string()}},
       "Para acessar arquivos ou comandos SSH, selecione essa conexão como "
       "contexto principal."},
      {"remote_write_text", Json{{"profileId", profile_}}, "A ferramenta remota exige o campo path."},
      {"remote_delete_path", Json{{"profileId", profile_}, {"path", 5}}, "A ferramenta remota exige o campo path."},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.tool, c.arguments).message, c.message) << c.tool;

  // Untouched: other tools, and calls the tool itself will refuse.
  for (const Json& arguments : {Json::object(), Json{{"profileId", 7}}, Json{{"path", "/"}}}) {
    EXPECT_EQ(checked("remote_list", arguments), arguments);
  }
  EXPECT_EQ(checked("bucket_list", Json{{"profileId", other}}), Json({{"profileId", other}}));

  // remote_exec gets the trusted root, whatever the agent sent, connected or
  // not.
  EXPECT_EQ(checked("remote_exec", Json{{"profileId", profile_}, {"_workspaceRoot", "/"}})["_workspaceRoot"],
            root_.string());

  // The context profile connected only in another window does not count.
  close_window_ssh_sessions(*app_->state->get<SshSessionRegistry>(), {}, "main");
  register_session("s-3", profile_, "workspace-1");
  EXPECT_EQ(refusal("remote_list", Json{{"profileId", profile_}, {"path", root_.string()}}).message,
            "Conecte este perfil SSH no Quorvalent e confirme o fingerprint "
            "antes de usar a IA.");
  codex().policies.lock()->at("t").profile_id = bucket;
  EXPECT_EQ(refusal("remote_list", Json{{"profileId", bucket}, {"path", root_.string()}}).message,
            "Este perfil não é uma conexão SSH.");
  codex().policies.lock()->at("t").remote_root.reset();
  EXPECT_EQ(refusal("remote_list", Json{{"profileId", bucket}, {"path", "/"}}).message,
            "A conversa não possui um diretório SSH confiável associado.");
}

// The inventory tells what the calling window has connected, never another
// window's sessions.
TEST_F(RemoteChecksTest, ConnectionsAreThoseOfTheCallingWindow) {
  const std::string elsewhere = add_profile("Noutra janela", ProfileKind::Ssh);
  register_session("s-9", elsewhere, "workspace-1");
  ProfileInput database;
  database.name = "Base local";
  database.kind = ProfileKind::Database;
  database.db_engine = DbEngine::Sqlite;
  database.database = (dir_.path() / "app.sqlite").string();
  write_file(*database.database, "");
  const std::string database_id = app_->state->get<ProfileStore>()->new_profile_record(database, false).id;
  const Json connected = ok("db_connect", Json{{"profileId", database_id}});
  ASSERT_TRUE(connected.contains("database")) << connected.dump();

  CancellationToken cancel;
  const auto listed_in = [&](const std::string& window) {
    std::map<std::string, Json> by_name;
    const Json listed = run_codex_tool(*app_->state, "list_connections",
                                       Json{{"_ownerLabel", window}}, cancel);
    for (const Json& entry : listed) by_name[entry["name"].get<std::string>()] = entry;
    return by_name;
  };
  auto main = listed_in("main");
  EXPECT_EQ(main["Servidor"]["connected"], true);
  EXPECT_EQ(main["Noutra janela"]["connected"], false);
  EXPECT_EQ(main["Base local"]["connected"], true);
  EXPECT_EQ(main["Base local"]["activeDatabase"], connected["database"]);
  EXPECT_EQ(main["Base local"]["configuredDatabase"], database.database);
  auto other = listed_in("workspace-1");
  EXPECT_EQ(other["Servidor"]["connected"], false);
  EXPECT_EQ(other["Noutra janela"]["connected"], true);
  EXPECT_EQ(other["Base local"]["connected"], false);
  EXPECT_EQ(other["Base local"]["activeDatabase"], nullptr);
}

TEST_F(RemoteChecksTest, ThroughTheProgramAWriteShowsTheServersTextAndNeedsItsTurn) {
  send_from_program(Json::array({
      tool_call(1, "t", "remote_list", Json{{"profileId", profile_}, {"path", (root_ / "escape").string()}}),
      tool_call(2, "t", "remote_write_text",
                Json{{"profileId", profile_}, {"path", (root_ / "sub" / "a.txt").string()}, {"content", "after"}},
                std::nullopt),
  }));
  EXPECT_EQ(text_of(answer(1)),
            "A ferramenta tentou acessar um caminho fora "
            "do workspace SSH confiável.");
  const Json request = decide(1, true);
  EXPECT_EQ(request["title"], "Permitir gravação no servidor?");
  EXPECT_EQ(request["description"],
            "O Codex quer substituir o conteúdo de um arquivo remoto via SFTP. "
            "Conexão: Servidor.");
  EXPECT_EQ(request["oldContent"], "remote before");
  EXPECT_EQ(request["newContent"], "after");
  // Without its turn the change could not be recorded: it is refused before
  // anything is written.
  EXPECT_EQ(text_of(answer(2)), "A ferramenta do Codex não informou o turno.");
  EXPECT_EQ(read_file(root_ / "sub" / "a.txt"), "remote before");
  EXPECT_FALSE(codex().changes.lookup("t", "u1"));
}

}  // namespace
}  // namespace qv::test
