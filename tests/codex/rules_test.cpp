// The agent session's rules that need no program: versions, locations,
// approval records and their scope, the turn registry, conversation policies,
// the git guard and the change tracker.
#include <gtest/gtest.h>

#include <fstream>

#include "codex/codex_manager.h"
#include "codex/connection.h"
#include "codex/turn_guard.h"
#include "codex_fixture.h"
#include "json/json.h"
#include "json/write.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

TEST(CodexVersions, OnlyStableCanonicalVersionsPass) {
  const std::string invalid = "O registro retornou uma versão inválida do Codex.";
  const std::string unstable = "Somente versões estáveis oficiais do Codex são permitidas.";
  struct Case {
    std::string text;
    std::string message;  // empty: accepted
  };
  for (const Case& c : std::vector<Case>{{"0.160.0", ""},
                                         {"18446744073709551615.0.1", ""},
                                         {"0.160", invalid},
                                         {"00.160.0", invalid},
                                         {"v0.160.0", invalid},
                                         {"0.160.0 ", invalid},
                                         {"18446744073709551616.0.0", invalid},
                                         {"0.160.0-", invalid},
                                         {"0.160.0-alpha.1", unstable},
                                         {"0.160.0+build5", unstable}}) {
    if (c.message.empty()) {
      EXPECT_NO_THROW(validate_codex_version(c.text)) << c.text;
    } else {
      const AppError error = caught([&] { validate_codex_version(c.text); });
      EXPECT_EQ(error.kind, AppErrorKind::Validation) << c.text;
      EXPECT_EQ(error.message, c.message) << c.text;
    }
  }
}

TEST(CodexLocations, TheFirstExistingFileWins) {
  TempDir dir;
  const auto file = [&](const std::string& name) {
    const auto path = dir.path() / name;
    std::ofstream(path) << "#!/bin/sh\n";
    return path;
  };
  const auto override_file = file("override");
  const auto shipped = file("shipped");
  const auto development = file("development");
  std::filesystem::create_directories(dir.path() / "folder");

  CodexManager::Locations locations;
  locations.shipped_version = "0.159.2";
  locations.override_path = override_file;
  locations.shipped = shipped;
  locations.development = development;
  EXPECT_EQ(locate_codex_executable(locations), override_file);
  const ResolvedCodexRuntime resolved = resolve_codex_launch_target(locations);
  EXPECT_EQ(resolved.version, "0.159.2");

  // An override naming a folder or nothing is passed over.
  locations.override_path = dir.path() / "folder";
  EXPECT_EQ(locate_codex_executable(locations), shipped);
  locations.override_path = dir.path() / "missing";
  locations.shipped.reset();
  EXPECT_EQ(locate_codex_executable(locations), development);

  locations.development = dir.path() / "gone";
  const AppError error = caught([&] { locate_codex_executable(locations); });
  EXPECT_EQ(error.kind, AppErrorKind::NotFound);
  EXPECT_EQ(error.message, "O runtime nativo do Codex não foi encontrado nesta instalação.");
  EXPECT_EQ(error.suggestion, "Reinstale o Quorvalent usando o instalador oficial.");
}

TEST(CodexManagerCreation, MakesTheRuntimeFolderAndRefusesAFileInItsPlace) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "a" / "codex-runtime");
  std::ofstream(dir.path() / "a" / "codex-runtime" / "kept") << "x";
  const auto existing = create_codex_manager(dir.path() / "a", {});
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "a" / "codex-runtime" / "kept"));
  EXPECT_EQ(existing->runtime_dir(), dir.path() / "a" / "codex-runtime");

  const auto fresh = create_codex_manager(dir.path() / "b" / "c", {});
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "b" / "c" / "codex-runtime"));

  std::filesystem::create_directories(dir.path() / "d");
  std::ofstream(dir.path() / "d" / "codex-runtime") << "file";
  EXPECT_THROW(create_codex_manager(dir.path() / "d", {}), AppError);
}

TEST(CodexAnswers, RequiredTextFields) {
  EXPECT_EQ(require_codex_string_field(Json{{"threadId", ""}}, "threadId"), "");
  EXPECT_EQ(require_codex_string_field(Json{{"threadId", "t1"}}, "threadId"), "t1");
  for (const Json& value : {Json{{"threadId", 5}}, Json::array(), Json{{"other", "x"}}, Json("threadId")}) {
    const AppError error = caught([&] { require_codex_string_field(value, "threadId"); });
    EXPECT_EQ(error.kind, AppErrorKind::Internal);
    EXPECT_EQ(error.message, "Resposta do Codex sem o campo threadId.");
    EXPECT_EQ(error.suggestion, "Tente novamente ou reinicie o Quorvalent.");
  }
}

TEST(CodexApprovalRecords, BuiltFromTheMethodAndParams) {
  struct Case {
    std::string method;
    Json params;
    std::string kind;
    Json command;
    Json cwd;
    std::string description;
  };
  const std::string command_default =
      "O Codex precisa executar um comando fora das permissões automáticas do workspace.";
  const std::string file_default = "O Codex precisa aplicar uma alteração de arquivo que exige confirmação.";
  for (const Case& c : std::vector<Case>{
           {"item/commandExecution/requestApproval", Json{{"command", "ls -la"}, {"cwd", "/w"}, {"reason", "r"}},
            "command", "ls -la", "/w", "r"},
           {"execCommandApproval", Json{{"command", Json::array({"ls"})}}, "command", nullptr, nullptr,
            command_default},
           {"item/fileChange/requestApproval", Json{{"reason", ""}}, "file_change", nullptr, nullptr, ""},
           {"applyPatchApproval", Json::object(), "file_change", nullptr, nullptr, file_default},
           {"applyPatchApproval", Json{{"command", "x"}, {"cwd", 3}}, "file_change", "x", nullptr, file_default},
       }) {
    const CodexApprovalRequest request = build_codex_approval_request(c.method, c.params);
    const Json json = codex_approval_request_json(request);
    EXPECT_EQ(json["kind"], c.kind) << c.method;
    EXPECT_EQ(json["command"], c.command) << c.method;
    EXPECT_EQ(json["cwd"], c.cwd) << c.method;
    EXPECT_EQ(json["description"], c.description) << c.method;
    EXPECT_EQ(json["title"], c.kind == "command" ? "Permitir execução de comando?" : "Permitir alteração de arquivo?");
    EXPECT_EQ(request.id.size(), 36u);
  }
  // Every member present, in order, absent ones null.
  CodexApprovalRequest bare;
  bare.id = "i";
  bare.kind = "remote_action";
  bare.title = "t";
  bare.description = "d";
  EXPECT_EQ(json::write_compact(codex_approval_request_json(bare)),
            R"({"id":"i","kind":"remote_action","title":"t","description":"d","command":null,"cwd":null,)"
            R"("target":null,"newContent":null,"oldContent":null})");
  EXPECT_NE(build_codex_approval_request("applyPatchApproval", nullptr).id,
            build_codex_approval_request("applyPatchApproval", nullptr).id);
}

TEST(CodexApprovalScope, DecidedByTheConversationsFolder) {
  TempDir dir;
  const auto root = dir.path() / "projeto";
  std::filesystem::create_directories(root / "src");
  std::filesystem::create_directories(dir.path() / "projeto-b");
  std::filesystem::create_directories(dir.path() / "outro");
  std::filesystem::create_directory_symlink(dir.path() / "outro", root / "fora");

  CodexConversationPolicy local;
  local.local_root = root.string();
  local.lease_key = "k";
  CodexConversationPolicy remote;
  remote.remote_root = "/srv";
  remote.lease_key = "k";
  CodexConversationPolicy unbound;
  CodexConversationPolicy keyed_without_folder;
  keyed_without_folder.lease_key = "k";

  struct Case {
    const CodexConversationPolicy* policy;
    Json params;
    bool in_scope;
  };
  const auto cwd = [](const std::filesystem::path& path) { return Json{{"cwd", path.string()}}; };
  for (const Case& c : std::vector<Case>{
           {&local, cwd(root), true},
           {&local, cwd(root / "src"), true},
           {&local, cwd(dir.path() / "outro"), false},
           {&local, cwd(dir.path() / "projeto-b"), false},
           {&local, cwd(root / "fora"), false},
           {&local, cwd(root / "missing"), false},
           {&local, Json{{"command", "ls"}}, true},
           {&local, Json{{"cwd", 3}}, true},
           {&local, Json::object(), true},
           {&remote, Json{{"command", "ls"}}, false},
           {&unbound, cwd(dir.path() / "outro"), true},
           {&keyed_without_folder, Json::object(), false},
       }) {
    EXPECT_EQ(codex_approval_in_scope(*c.policy, c.params), c.in_scope) << c.params.dump();
  }
}

class CodexRegistryTest : public ::testing::Test {
 protected:
  std::shared_ptr<CodexManager> manager_ = std::make_shared<CodexManager>("/nonexistent", CodexManager::Handles{});
  CodexTurnRegistry snapshot() { return *manager_->turns.lock(); }
};

TEST_F(CodexRegistryTest, OneTurnPerConversation) {
  auto guard = reserve_codex_turn_start(manager_, "a");
  const AppError error = caught([&] { reserve_codex_turn_start(manager_, "a"); });
  EXPECT_EQ(error.kind, AppErrorKind::Validation);
  EXPECT_EQ(error.message, "Esta conversa do Codex já possui um turno em andamento.");
  EXPECT_FALSE(error.suggestion);
  EXPECT_NO_THROW(reserve_codex_turn_start(manager_, "b"));

  guard.register_turn(std::nullopt, "t1");
  EXPECT_EQ(snapshot().running.at(std::string(kUnboundTurnKey)).size(), 1u);
  EXPECT_THROW(refuse_concurrent_turn(*manager_, "a"), AppError);
  finish_codex_turn(*manager_, "a", "t1");
  EXPECT_TRUE(snapshot().running.empty());
  EXPECT_NO_THROW(refuse_concurrent_turn(*manager_, "a"));
}

TEST_F(CodexRegistryTest, ADroppedReservationFreesTheConversation) {
  { auto guard = reserve_codex_turn_start(manager_, "a"); }
  EXPECT_TRUE(snapshot().starting.empty());
  EXPECT_NO_THROW(reserve_codex_turn_start(manager_, "a"));
}

TEST_F(CodexRegistryTest, AnEndThatOvertakesItsStartRegistersNothing) {
  auto guard = reserve_codex_turn_start(manager_, "a");
  finish_codex_turn(*manager_, "a", "t");
  EXPECT_EQ(snapshot().finished_early.size(), 1u);
  guard.register_turn(std::string("lease"), "t");
  EXPECT_TRUE(snapshot().finished_early.empty());
  EXPECT_TRUE(snapshot().running.empty());
  EXPECT_NO_THROW(refuse_concurrent_turn(*manager_, "a"));
}

TEST_F(CodexRegistryTest, UnmatchedEndsKeepTheNewest256) {
  for (int i = 0; i < 257; ++i) finish_codex_turn(*manager_, "x", std::to_string(i));
  const auto registry = snapshot();
  ASSERT_EQ(registry.finished_early.size(), 256u);
  EXPECT_EQ(registry.finished_early.front().turn_id, "1");
  EXPECT_EQ(registry.finished_early.back().turn_id, "256");
  // The same end twice is kept once.
  finish_codex_turn(*manager_, "x", "256");
  EXPECT_EQ(snapshot().finished_early.size(), 256u);
}

TEST_F(CodexRegistryTest, ALostAcknowledgementBlocksUntilAnyEndOfTheConversation) {
  auto guard = reserve_codex_turn_start(manager_, "a");
  guard.mark_unacknowledged();
  EXPECT_THROW(reserve_codex_turn_start(manager_, "a"), AppError);
  finish_codex_turn(*manager_, "a", "unrelated");
  EXPECT_TRUE(snapshot().finished_early.empty());
  EXPECT_NO_THROW(reserve_codex_turn_start(manager_, "a"));
}

TEST_F(CodexRegistryTest, RevocationTakesOnlyItsWorkspacesTurns) {
  reserve_codex_turn_start(manager_, "a").register_turn(std::string("w1"), "t1");
  reserve_codex_turn_start(manager_, "b").register_turn(std::string("w1"), "t2");
  reserve_codex_turn_start(manager_, "c").register_turn(std::string("w2"), "t3");
  EXPECT_EQ(serialize_codex_runtime_health(*manager_)["codex"]["activeTurns"], 3);
  const auto taken = manager_->take_workspace_turns("w1");
  EXPECT_EQ(taken.size(), 2u);
  EXPECT_EQ(count_running_turns(snapshot()), 1u);
  EXPECT_TRUE(manager_->take_workspace_turns("w1").empty());
}

TEST_F(CodexRegistryTest, HealthBeforeAnyLaunch) {
  manager_->approvals.lock()->emplace("x", PendingCodexApproval{});
  reserve_codex_turn_start(manager_, "a").register_turn(std::string("k"), "t1");
  reserve_codex_turn_start(manager_, "b").register_turn(std::string("k"), "t2");
  EXPECT_EQ(json::write_compact(serialize_codex_runtime_health(*manager_)),
            R"({"codex":{"alive":false,"startedAt":null,"requestCount":0,"requestFailures":0,"requestTimeouts":0,)"
            R"("pendingRequests":0,"pendingApprovals":1,"activeTurns":2}})");
}

TEST_F(CodexRegistryTest, TheGitGuardSeesTurnsOfItsWorkspaceOnly) {
  const std::string refusal =
      "Há um turno do Codex ativo neste workspace. Interrompa-o e aguarde a confirmação antes de alterar o Git.";
  EXPECT_NO_THROW(ensure_no_active_codex_turn(nullptr, "A"));
  EXPECT_NO_THROW(ensure_no_active_codex_turn(manager_.get(), "A"));

  // Running in A.
  reserve_codex_turn_start(manager_, "a").register_turn(std::string("A"), "t");
  EXPECT_EQ(caught([&] { ensure_no_active_codex_turn(manager_.get(), "A"); }).message, refusal);
  EXPECT_NO_THROW(ensure_no_active_codex_turn(manager_.get(), "B"));
  finish_codex_turn(*manager_, "a", "t");
  EXPECT_NO_THROW(ensure_no_active_codex_turn(manager_.get(), "A"));

  // Starting, and of unknown outcome, in B through its policy.
  bind_codex_conversation_workspace(*manager_, "b", "B", "/b", false);
  auto starting = reserve_codex_turn_start(manager_, "b");
  EXPECT_THROW(ensure_no_active_codex_turn(manager_.get(), "B"), AppError);
  starting.mark_unacknowledged();
  EXPECT_THROW(ensure_no_active_codex_turn(manager_.get(), "B"), AppError);
  finish_codex_turn(*manager_, "b", "any");
  EXPECT_NO_THROW(ensure_no_active_codex_turn(manager_.get(), "B"));

  // Unbound turns never stop git.
  reserve_codex_turn_start(manager_, "c").register_turn(std::nullopt, "t");
  auto unbound_start = reserve_codex_turn_start(manager_, "d");
  EXPECT_NO_THROW(ensure_no_active_codex_turn(manager_.get(), "A"));
}

TEST_F(CodexRegistryTest, PoliciesOwnersAndBindings) {
  const std::string other = "Permissão negada ao acessar \"conversa do Codex pertencente a outra janela\".";
  // Without a policy, or without an owner, the Part's owner check passes.
  EXPECT_NO_THROW(check_codex_conversation_owner(*manager_, "a", "w1"));
  EXPECT_NO_THROW(ensure_codex_conversation_window(*manager_, "a", "w1"));
  bind_codex_conversation_workspace(*manager_, "a", "k", "/x", false);
  EXPECT_NO_THROW(check_codex_conversation_owner(*manager_, "a", "w1"));
  // An empty owner never matches for the browser binding.
  EXPECT_EQ(caught([&] { set_codex_browser_binding(*manager_, "a", "", std::string("s"), true); }).message, other);
  EXPECT_EQ(caught([&] { set_codex_browser_binding(*manager_, "zz", "w1", std::nullopt, false); }).message,
            "\"conversa do Codex\" não foi encontrado.");

  record_codex_conversation_owner(*manager_, "a", "w1", std::string("p1"), true);
  EXPECT_EQ(caught([&] { check_codex_conversation_owner(*manager_, "a", "w2"); }).kind, AppErrorKind::PermissionDenied);
  set_codex_browser_binding(*manager_, "a", "w1", std::string("s1"), true);
  EXPECT_EQ(caught([&] { set_codex_browser_binding(*manager_, "a", "w1", std::string(""), true); }).message,
            "Selecione uma sessão do navegador antes de permitir o controle.");
  auto policy = codex_policy_of(*manager_, "a");
  EXPECT_EQ(policy->browser_session_id, "s1");
  EXPECT_TRUE(policy->browser_control);
  set_codex_browser_binding(*manager_, "a", "w1", std::string("ignored"), false);
  policy = codex_policy_of(*manager_, "a");
  EXPECT_FALSE(policy->browser_session_id);
  EXPECT_FALSE(policy->browser_control);
  EXPECT_EQ(policy->profile_id, "p1");
  EXPECT_TRUE(policy->full_access);

  // Local after remote clears the remote root and the reverse.
  bind_codex_conversation_workspace(*manager_, "a", "k2", "/srv", true);
  policy = codex_policy_of(*manager_, "a");
  EXPECT_EQ(policy->remote_root, "/srv");
  EXPECT_FALSE(policy->local_root);
  bind_codex_conversation_workspace(*manager_, "a", "k3", "/l", false);
  policy = codex_policy_of(*manager_, "a");
  EXPECT_EQ(policy->local_root, "/l");
  EXPECT_FALSE(policy->remote_root);

  // A running turn keeps the binding and moves the window check.
  reserve_codex_turn_start(manager_, "a").register_turn(std::string("k3"), "t");
  EXPECT_THROW(bind_codex_conversation_workspace(*manager_, "a", "k4", "/m", false), AppError);
  EXPECT_EQ(codex_policy_of(*manager_, "a")->lease_key, "k3");
  EXPECT_EQ(caught([&] { ensure_codex_conversation_window(*manager_, "a", "w2"); }).message,
            "Esta conversa do Codex está executando em outra janela. Aguarde o término ou use uma conversa nova "
            "nesta janela.");
  finish_codex_turn(*manager_, "a", "t");
  EXPECT_NO_THROW(ensure_codex_conversation_window(*manager_, "a", "w2"));

  set_codex_instruction_sources(*manager_, "a", {"AGENTS.md"});
  EXPECT_EQ(codex_policy_of(*manager_, "a")->instruction_sources, std::vector<std::string>{"AGENTS.md"});
}

TEST(CodexChangeLines, CountsAndDiffs) {
  struct Case {
    std::optional<std::string> before;
    std::optional<std::string> after;
    std::uint64_t additions;
    std::uint64_t deletions;
    std::string hunk;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, "a\nb\n", 2, 0, "@@ -1,0 +1,2 @@\n+a\n+b\n"},
           {"a\nb\n", std::nullopt, 0, 2, "@@ -1,2 +1,0 @@\n-a\n-b\n"},
           {"1\n2\n3\n4\n5\nx\n6\n7\n8\n9\n", "1\n2\n3\n4\n5\ny\n6\n7\n8\n9\n", 1, 1,
            "@@ -3,7 +3,7 @@\n 3\n 4\n 5\n-x\n+y\n 6\n 7\n 8\n"},
           // Only a final line feed or carriage returns differ: context only.
           {"a\r\nb", "a\nb\n", 0, 0, "@@ -1,2 +1,2 @@\n a\n b\n"},
           {"a\nb\nc\n", "a\nX\nc\nY\n", 3, 2, "@@ -1,3 +1,4 @@\n a\n-b\n-c\n+X\n+c\n+Y\n"},
       }) {
    const auto [additions, deletions] = count_line_changes(c.before, c.after);
    EXPECT_EQ(additions, c.additions);
    EXPECT_EQ(deletions, c.deletions);
    const std::string diff = render_file_diff("/srv/f", c.before, c.after);
    const std::string header = std::string("--- ") + (c.before ? "/srv/f" : "/dev/null") + "\n+++ " +
                               (c.after ? "/srv/f" : "/dev/null") + "\n";
    EXPECT_EQ(diff, header + c.hunk);
  }
}

TEST(CodexChangeTracker, KeepsTurnsAndFilesPerServer) {
  CodexChangeTracker tracker;
  // Diffs outside 1 byte .. 8 MiB are dropped.
  tracker.record_turn_diff("a", "t", "/w", "");
  tracker.record_turn_diff("a", "t", "/w", std::string(kCodexMaxTurnDiffBytes + 1, 'x'));
  EXPECT_FALSE(tracker.lookup("a", "t"));
  tracker.record_turn_diff("a", "t", "/w", "diff 1");
  tracker.mark_reverted("a", "t");
  tracker.record_turn_diff("a", "t", "/w2", "diff 2");
  auto record = tracker.lookup("a", "t");
  EXPECT_EQ(record->diff, "diff 2");
  EXPECT_EQ(record->workspace_folder, "/w2");
  EXPECT_FALSE(record->reverted);

  // The same path on two servers is two files, each with its server.
  tracker.record_tool_change("a", "u", {"p1", "/srv/app/", "/srv/app/f.txt", "old\n", "new\n", true});
  tracker.record_tool_change("a", "u", {"p2", "/srv/app", "/srv/app/f.txt", std::nullopt, "x\n", true});
  CodexTurnChange change =
      tracker.record_tool_change("a", "u", {"p1", "/srv/app", "/srv/app/f.txt", "ignored", "newer\n", true});
  record = tracker.lookup("a", "u");
  ASSERT_EQ(record->files.size(), 2u);
  EXPECT_EQ(record->files[0].profile_id, "p1");
  EXPECT_EQ(record->files[0].before, "old\n");
  EXPECT_EQ(record->files[0].after, "newer\n");
  EXPECT_EQ(record->files[1].profile_id, "p2");
  EXPECT_EQ(change.files[0].display_path, "f.txt");
  EXPECT_EQ(change.files[0].kind, "update");
  EXPECT_EQ(change.files[1].kind, "add");
  EXPECT_EQ(change.additions, 2u);
  EXPECT_EQ(change.deletions, 1u);
  EXPECT_TRUE(change.can_revert);

  // Back to its first content: the entry goes; one that cannot be undone stays.
  change = tracker.record_tool_change("a", "u", {"p1", "/srv/app", "/srv/app/f.txt", std::nullopt, "old\n", true});
  EXPECT_EQ(change.files.size(), 1u);
  change = tracker.record_tool_change("a", "u", {"p1", "/srv/app", "/srv/app/g", std::nullopt, std::nullopt, false});
  EXPECT_EQ(change.files.size(), 2u);
  EXPECT_FALSE(change.can_revert);
  const Json json = serialize_codex_turn_change(change);
  EXPECT_EQ(json::write_compact(json["files"][1]),
            R"({"path":"/srv/app/g","displayPath":"g","kind":"update","additions":0,"deletions":0,)"
            R"("diff":"--- /dev/null\n+++ /dev/null\n@@ -1,0 +1,0 @@\n","canOpen":false,"revertible":false})");

  tracker.forget_thread("a");
  EXPECT_FALSE(tracker.lookup("a", "t"));
  EXPECT_FALSE(tracker.lookup("a", "u"));
}

TEST(CodexChangeTracker, Holds64Turns) {
  CodexChangeTracker tracker;
  for (int i = 0; i < 65; ++i) tracker.record_turn_diff("a", std::to_string(i), "/w", "d");
  EXPECT_FALSE(tracker.lookup("a", "0"));
  EXPECT_TRUE(tracker.lookup("a", "1"));
  EXPECT_TRUE(tracker.lookup("a", "64"));
  // Recording into a kept turn does not move it.
  tracker.record_turn_diff("a", "1", "/w", "again");
  tracker.record_turn_diff("a", "65", "/w", "d");
  EXPECT_FALSE(tracker.lookup("a", "1"));
}

}  // namespace
}  // namespace qv::test
