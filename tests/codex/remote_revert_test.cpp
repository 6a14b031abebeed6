// Undoing a turn's remote file changes on the sshd of scripts/test-services:
// every file is verified before any is touched, each goes back on the server
// profile it was changed on, and a restore that fails midway puts the files
// already restored back as the turn left them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app_fixture.h"
#include "codex/codex_manager.h"
#include "codex/connection.h"
#include "codex/conversation_context.h"
#include "codex/history_store.h"
#include "json/parse.h"
#include "json/write.h"
#include "profiles/profile_store.h"
#include "ssh/session.h"
#include "ssh/session_registry.h"
#include "sshd_session.h"
#include "state/app_state.h"
#include "support/services.h"
#include "text/uuid.h"

namespace qv::test {
namespace {

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class CodexRemoteRevert : public AppFixture {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVICE("QV_TEST_SSH_PORT");
    if (const char* old = std::getenv("XDG_CACHE_HOME")) saved_cache_ = old;
    ::setenv("XDG_CACHE_HOME", (dir_.path() / "cache").c_str(), 1);
    AppFixture::SetUp();
    CodexManager::Locations locations;
    locations.override_path = std::filesystem::path(QV_CODEX_FAKE_SERVER);
    locations.override_present = true;
    locations.shipped_version = "0.159.2";
    codex().set_locations(locations);

    login_ = sshd_login();
    root_ = std::filesystem::path(login_.home) / ("qv-codex-" + text::new_uuid_v4());
    std::filesystem::create_directories(root_);
    std::filesystem::permissions(root_, std::filesystem::perms::all, std::filesystem::perm_options::add);
    profile_a_ = add_ssh_profile("Servidor A");
    profile_b_ = add_ssh_profile("Servidor B");
    register_session("s-a", profile_a_, "main");
    key_ =
        ok("workspace_trust_grant",
           Json{{"descriptor", Json{{"kind", "ssh"}, {"sessionId", "s-a"}, {"path", root_.string()}}}})["workspaceId"]
            .get<std::string>();

    Json scenario = Json::object();
    scenario["methods"]["account/read"] =
        Json{{"result", Json{{"account", Json{{"type", "chatgpt"}, {"email", "a@b.c"}}}}}};
    scenario["methods"]["thread/start"] = Json{{"result", Json{{"thread", Json{{"id", "t-1"}}}}}};
    scenario["methods"]["thread/resume"] = Json{{"result", Json{{"thread", Json::object()}}}};
    scenario["methods"]["turn/start"] = Json{{"result", Json{{"turn", Json{{"id", "u-9"}}}}}};
    scenario["record"] = (dir_.path() / "received.jsonl").string();
    ::setenv("FAKE_CODEX_SCENARIO", json::write_compact(scenario).c_str(), 1);
    const Json started =
        ok("codex_start_thread",
           Json{{"workspace", dir_.path().string()},
                {"selectedProfileId", profile_a_},
                {"remoteWorkspaceRoot", root_.string()},
                {"preferences",
                 Json{{"model", "m"}, {"reasoningEffort", "e"}, {"serviceTier", nullptr}, {"approvalMode", "ask"}}}});
    EXPECT_EQ(started["threadId"], "t-1");
  }

  void TearDown() override {
    std::shared_ptr<CodexConnection> connection;
    if (app_ && app_->state && app_->state->get<CodexManager>()) {
      std::lock_guard lock(codex().process_mutex);
      connection = std::move(codex().process);
    }
    connection.reset();
    if (app_ && app_->state && app_->state->get<SshSessionRegistry>()) {
      close_window_ssh_sessions(*app_->state->get<SshSessionRegistry>(), {}, "main");
    }
    if (!root_.empty()) {
      std::error_code ignored;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(root_, ignored)) {
        if (entry.is_directory()) std::filesystem::permissions(entry.path(), std::filesystem::perms::all, ignored);
      }
      std::filesystem::remove_all(root_, ignored);
    }
    ::unsetenv("FAKE_CODEX_SCENARIO");
    if (saved_cache_) {
      ::setenv("XDG_CACHE_HOME", saved_cache_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CACHE_HOME");
    }
    AppFixture::TearDown();
  }

  CodexManager& codex() { return *app_->state->get<CodexManager>(); }

  std::string add_ssh_profile(const std::string& name) {
    ProfileInput input;
    input.name = name;
    input.kind = ProfileKind::Ssh;
    input.host = login_.host;
    input.port = login_.port;
    input.username = login_.user;
    return app_->state->get<ProfileStore>()->new_profile_record(input, false).id;
  }

  void register_session(const std::string& session_id, const std::string& profile_id, const std::string& window) {
    (void)register_sshd_sftp_session(*app_->state->get<SshSessionRegistry>(), login_, session_id, profile_id, window);
  }

  // One remote change of turn u-1, as the agent's tools record it.
  void changed(const std::string& profile, const std::filesystem::path& path, std::optional<std::string> before,
               std::optional<std::string> after, bool revertible = true) {
    CodexRemoteFileChange change;
    change.profile_id = profile;
    change.remote_root = root_.string();
    change.path = path.string();
    change.before = std::move(before);
    change.after = std::move(after);
    change.revertible = revertible;
    codex().changes.record_tool_change("t-1", "u-1", change);
  }

  Json revert_args() {
    return Json{{"threadId", "t-1"},
                {"turnId", "u-1"},
                {"workspace", dir_.path().string()},
                {"selectedProfileId", profile_a_},
                {"remoteWorkspaceRoot", root_.string()}};
  }

  SshdLogin login_;
  std::filesystem::path root_;
  std::string profile_a_;
  std::string profile_b_;
  std::string key_;
  std::optional<std::string> saved_cache_;
};

Json context_args(const std::string& profile, const std::string& root) {
  return Json{{"selectedProfileId", profile},
              {"remoteWorkspaceRoot", root},
              {"workspace", "/"},
              {"preferences",
               Json{{"model", "m"}, {"reasoningEffort", "e"}, {"serviceTier", nullptr}, {"approvalMode", "ask"}}}};
}

TEST_F(CodexRemoteRevert, AnSshConversationIsBoundToItsRemoteFolder) {
  const auto policy = codex_policy_of(codex(), "t-1");
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->remote_root, root_.string());
  EXPECT_FALSE(policy->local_root);
  EXPECT_EQ(policy->lease_key, key_);
  EXPECT_EQ(policy->profile_id, profile_a_);
  const auto saved = codex().history->snapshot().accounts.begin()->second.front();
  EXPECT_EQ(saved.context_label, "Servidor A");
  EXPECT_EQ(saved.workspace, root_.string());

  // The same folder written with a final slash resumes; another one does not.
  Json args = context_args(profile_a_, root_.string() + "/");
  args["threadId"] = "t-1";
  const Json resumed = ok("codex_resume_thread", args);
  EXPECT_TRUE(is_isolated_agent_cwd(resumed["cwd"].get<std::string>()));
  const auto other = std::filesystem::path(login_.home) / ("qv-codex-" + text::new_uuid_v4());
  std::filesystem::create_directories(other);
  ok("workspace_trust_grant",
     Json{{"descriptor", Json{{"kind", "ssh"}, {"sessionId", "s-a"}, {"path", other.string()}}}});
  args["remoteWorkspaceRoot"] = other.string();
  EXPECT_EQ(error("codex_resume_thread", args)["message"],
            "Esta conversa pertence a outro workspace remoto e não pode ser retomada no contexto atual.");
  std::filesystem::remove_all(other);
  args["remoteWorkspaceRoot"] = "   ";
  EXPECT_EQ(error("codex_resume_thread", args)["message"],
            "Selecione um diretório remoto antes de usar o Codex nesta conexão.");

  // A turn carries the remote context of the connected profile.
  Json send = context_args(profile_a_, root_.string());
  send["threadId"] = "t-1";
  send["message"] = "liste os arquivos";
  send["attachmentPaths"] = Json::array();
  send["remoteLocation"] = root_.string() + "/src";
  send["browserControlEnabled"] = false;
  send["userIntentId"] = text::new_uuid_v4();
  send["origin"] = "manual";
  EXPECT_EQ(ok("codex_send_message", send)["turnId"], "u-9");
  std::string text;
  std::ifstream in(dir_.path() / "received.jsonl");
  for (std::string line; std::getline(in, line);) {
    const Json value = json::parse(line);
    if (value.contains("method") && value["method"] == "turn/start")
      text = value["params"]["input"][0]["text"].get<std::string>();
  }
  EXPECT_NE(text.find("Perfil: \"Servidor A\"\nprofileId obrigatório nas ferramentas: \"" + profile_a_ + "\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Diretório remoto atual: \"" + root_.string() + "/src\"\nEstado SSH: conectado"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("\n\nSOLICITAÇÃO DO USUÁRIO\nliste os arquivos"));
}

TEST_F(CodexRemoteRevert, ATurnsRemoteFilesGoBackToWhatItFound) {
  const auto created = root_ / "novo.txt";
  const auto updated = root_ / "alterado.txt";
  const auto removed = root_ / "removido.txt";
  write_file(created, "criado\n");
  write_file(updated, "depois\n");
  changed(profile_a_, created, std::nullopt, "criado\n");
  changed(profile_a_, updated, "antes\n", "depois\n");
  changed(profile_a_, removed, "existia\n", std::nullopt);

  const Json result = ok("codex_revert_turn_changes", revert_args());
  EXPECT_EQ(json::write_compact(result), R"({"reverted":true,"files":3})");
  EXPECT_FALSE(read_file(created));
  EXPECT_EQ(read_file(updated), "antes\n");
  EXPECT_EQ(read_file(removed), "existia\n");
  EXPECT_TRUE(codex().changes.lookup("t-1", "u-1")->reverted);
  EXPECT_EQ(error("codex_revert_turn_changes", revert_args())["message"],
            "As alterações deste turno já foram desfeitas.");
}

TEST_F(CodexRemoteRevert, FilesChangedBehindTheTurnsBackStopEverything) {
  const auto updated = root_ / "alterado.txt";
  const auto removed = root_ / "removido.txt";
  const auto created = root_ / "novo.txt";
  write_file(created, "criado\n");
  write_file(updated, "editado por outra pessoa\n");
  changed(profile_a_, created, std::nullopt, "criado\n");
  changed(profile_a_, updated, "antes\n", "depois\n");
  changed(profile_a_, removed, "existia\n", std::nullopt);

  const Json edited = error("codex_revert_turn_changes", revert_args());
  EXPECT_EQ(edited["kind"], "file_changed");
  EXPECT_EQ(edited["message"], "\"" + updated.string() + "\" foi alterado fora do Quorvalent desde que você o abriu.");
  EXPECT_EQ(read_file(created), "criado\n");

  write_file(updated, "depois\n");
  write_file(removed, "voltou\n");
  const Json back = error("codex_revert_turn_changes", revert_args());
  EXPECT_EQ(back["message"], "\"" + removed.string() + "\" foi alterado fora do Quorvalent desde que você o abriu.");
  EXPECT_EQ(read_file(created), "criado\n");
  EXPECT_EQ(read_file(updated), "depois\n");
  EXPECT_FALSE(codex().changes.lookup("t-1", "u-1")->reverted);
}

TEST_F(CodexRemoteRevert, ARestoreThatFailsMidwayIsRolledBack) {
  const auto first = root_ / "primeiro.txt";
  const auto locked = root_ / "trancada";
  const auto second = locked / "criado.txt";
  const auto third = root_ / "terceiro.txt";
  std::filesystem::create_directories(locked);
  write_file(first, "1 depois\n");
  write_file(second, "criado\n");
  write_file(third, "3 depois\n");
  // The test user may read the folder but not change it.
  std::filesystem::permissions(locked, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
  struct stat third_before {};
  ASSERT_EQ(::stat(third.c_str(), &third_before), 0);
  changed(profile_a_, first, "1 antes\n", "1 depois\n");
  changed(profile_a_, second, std::nullopt, "criado\n");
  changed(profile_a_, third, "3 antes\n", "3 depois\n");

  const Json refused = error("codex_revert_turn_changes", revert_args());
  EXPECT_NE(refused["kind"], "file_changed") << refused.dump();
  // The third went back first, then forward again (each save writes it anew); the first was never reached.
  EXPECT_EQ(read_file(third), "3 depois\n");
  struct stat third_after {};
  ASSERT_EQ(::stat(third.c_str(), &third_after), 0);
  EXPECT_TRUE(third_after.st_mtim.tv_sec != third_before.st_mtim.tv_sec ||
              third_after.st_mtim.tv_nsec != third_before.st_mtim.tv_nsec);
  EXPECT_EQ(read_file(second), "criado\n");
  EXPECT_EQ(read_file(first), "1 depois\n");
  EXPECT_FALSE(codex().changes.lookup("t-1", "u-1")->reverted);
}

TEST_F(CodexRemoteRevert, EachFileGoesBackOnItsOwnProfile) {
  const auto other = root_ / "outro-servidor.txt";
  const auto mine = root_ / "meu.txt";
  write_file(other, "b depois\n");
  write_file(mine, "a depois\n");
  changed(profile_b_, other, "b antes\n", "b depois\n");
  changed(profile_a_, mine, "a antes\n", "a depois\n");

  // Profile B has no session in the owner window: nothing is touched.
  const Json refused = error("codex_revert_turn_changes", revert_args());
  EXPECT_EQ(refused["message"], "Conecte este perfil SSH no Quorvalent e confirme o fingerprint antes de usar a IA.");
  EXPECT_EQ(read_file(mine), "a depois\n");

  register_session("s-b", profile_b_, "main");
  EXPECT_EQ(ok("codex_revert_turn_changes", revert_args())["files"], 2);
  EXPECT_EQ(read_file(other), "b antes\n");
  EXPECT_EQ(read_file(mine), "a antes\n");
}

TEST_F(CodexRemoteRevert, RecordsThatCannotBeUndone) {
  const auto path = root_ / "x.txt";
  write_file(path, "depois\n");
  changed(profile_a_, path, "antes\n", "depois\n", false);
  EXPECT_EQ(error("codex_revert_turn_changes", revert_args())["message"],
            "Este turno contém uma alteração remota que não pode ser reconstruída com segurança.");

  // Another remote root in the conversation's policy.
  CodexRemoteFileChange elsewhere;
  elsewhere.profile_id = profile_a_;
  elsewhere.remote_root = "/tmp";
  elsewhere.path = "/tmp/y";
  elsewhere.after = "y";
  elsewhere.revertible = true;
  codex().changes.record_tool_change("t-1", "u-2", elsewhere);
  Json args = revert_args();
  args["turnId"] = "u-2";
  EXPECT_EQ(error("codex_revert_turn_changes", args)["kind"], "workspace_untrusted");
  // An S3 or database context holds no lease.
  ProfileInput bucket;
  bucket.name = "b";
  bucket.kind = ProfileKind::S3;
  args["selectedProfileId"] = app_->state->get<ProfileStore>()->new_profile_record(bucket, false).id;
  EXPECT_EQ(error("codex_revert_turn_changes", args)["kind"], "workspace_untrusted");
  EXPECT_EQ(read_file(path), "depois\n");
}

}  // namespace
}  // namespace qv::test
