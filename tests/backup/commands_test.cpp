// The backup commands as the UI calls them, on the in-process application:
// argument refusals that never show a password, the round trip through the
// dispatcher and the pending import's window.
#include <gtest/gtest.h>

#include "app/application.h"
#include "backup/import.h"
#include "profiles/startup_settle.h"
#include "runtime/task_pool.h"
#include "shell/shell_fixture.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

constexpr std::string_view kCommandSettings = R"({"format":"quorvalent-settings-backup","version":2})";

class BackupCommands : public test::ShellFixture {
 protected:
  BackupCommands() : ShellFixture(application_commands()) { test::make_startup_closures_due(); }
  ~BackupCommands() override { test::settle_main_loop(); }

  Json answer_ok(const std::string& command, Json args, std::string window = "main") {
    test::Answer answer = call(command, std::move(args), std::move(window));
    EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump();
    return answer.value;
  }
  Json answer_refused(const std::string& command, Json args, std::string window = "main") {
    test::Answer answer = call(command, std::move(args), std::move(window));
    EXPECT_FALSE(answer.ok) << command << ": " << answer.value.dump();
    return answer.value;
  }
};

TEST_F(BackupCommands, ArgumentRefusalsNeverCarryThePassword) {
  setup();
  const std::string path = (dir_ / "b.json").string();
  const struct {
    std::string command;
    Json args;
    std::string expected;
  } cases[] = {
      {"write_encrypted_backup",
       {{"path", path}, {"settingsJson", kCommandSettings}},
       "invalid args `password` for command `write_encrypted_backup`: command write_encrypted_backup missing required "
       "key password"},
      {"write_encrypted_backup",
       {{"path", path}, {"settingsJson", kCommandSettings}, {"password", 987654321}},
       "invalid args `password` for command `write_encrypted_backup`: invalid type: number, expected a string"},
      {"read_portable_backup",
       {{"path", path}, {"password", {"hunter2-secret"}}},
       "invalid args `password` for command `read_portable_backup`: invalid type: sequence, expected a string"},
      {"apply_portable_backup_secrets",
       {{"importToken", "t"}, {"profileMappings", Json::array()}, {"apiMappings", {{{"sourceId", "a"}}}}},
       ""},
  };
  for (const auto& c : cases) {
    const Json refused = answer_refused(c.command, c.args);
    ASSERT_TRUE(refused.is_string()) << refused.dump();
    if (!c.expected.empty()) EXPECT_EQ(refused, c.expected);
    EXPECT_EQ(refused.get<std::string>().find("987654321"), std::string::npos);
    EXPECT_EQ(refused.get<std::string>().find("hunter2"), std::string::npos);
  }
}

TEST_F(BackupCommands, RoundTripThroughTheDispatcherOwnedByTheReadingWindow) {
  setup();
  const std::string path = (dir_ / "out" / "backup.json").string();
  EXPECT_TRUE(answer_ok("write_encrypted_backup",
                        {{"path", path}, {"settingsJson", kCommandSettings}, {"password", "senha longa"}})
                  .is_null());
  const Json short_password = answer_refused(
      "write_encrypted_backup", {{"path", path}, {"settingsJson", kCommandSettings}, {"password", "curta"}});
  EXPECT_EQ(short_password["kind"], "validation");
  EXPECT_EQ(short_password["message"], "A senha do backup precisa ter pelo menos 8 caracteres.");
  EXPECT_EQ(short_password.dump().find("curta"), std::string::npos);

  const Json preview = answer_ok("read_portable_backup", {{"path", path}, {"password", "senha longa"}});
  EXPECT_EQ(preview["settingsJson"], kCommandSettings);
  EXPECT_EQ(preview["encrypted"], true);
  const std::string token = preview["importToken"];
  EXPECT_EQ(preview.dump(), R"({"settingsJson":)" + Json(std::string(kCommandSettings)).dump() + R"(,"importToken":")" +
                                token + R"(","encrypted":true})");

  host_.open_window("second");
  const Json apply_args = {{"importToken", token}, {"profileMappings", Json::array()}, {"apiMappings", Json::array()}};
  EXPECT_EQ(answer_refused("apply_portable_backup_secrets", apply_args, "second")["message"],
            "Esta importação expirou. Abra o backup novamente.");
  EXPECT_TRUE(answer_ok("cancel_portable_backup_import", {{"importToken", token}}, "second").is_null());
  EXPECT_EQ(answer_ok("apply_portable_backup_secrets", apply_args),
            Json::parse(R"({"profileSecretsApplied":0,"apiSecretsApplied":0,"secretsSkipped":0})"));

  // Closing the window that read a backup drops its pending import.
  const std::string second_token =
      answer_ok("read_portable_backup", {{"path", path}, {"password", "senha longa"}}, "second")["importToken"];
  EXPECT_EQ(app_.state->get<PendingBackupImports>()->size_for_tests(), 1u);
  on_main([&] { host_.close_window("second"); });
  EXPECT_EQ(app_.state->get<PendingBackupImports>()->size_for_tests(), 0u);
  // The other release stages run as a task that holds the application.
  task_pool().wait_idle();
  EXPECT_FALSE(second_token.empty());
}

// The support commands run as tasks: with no form service built in, a report
// is refused as undeliverable; the diagnostics answer their records.
TEST_F(BackupCommands, SupportCommandsAnswerThroughTheDispatcher) {
  setup();
  const Json report = {{"title", "Falha ao abrir"},
                       {"description", "A janela fecha sozinha ao abrir o terminal."},
                       {"steps", ""},
                       {"appVersion", "1.0.25"},
                       {"language", "pt-BR"},
                       {"attachments", Json::array()}};
  const Json unsent = answer_refused("send_bug_report", {{"input", report}});
  EXPECT_EQ(unsent["kind"], "connection_interrupted");
  EXPECT_EQ(unsent["message"], "Não foi possível enviar o report agora.");
  Json invalid = report;
  invalid["title"] = "abc";
  EXPECT_EQ(answer_refused("send_bug_report", {{"input", invalid}})["message"],
            "O título deve ter entre 5 e 120 caracteres.");
  Json null_include_log = report;
  null_include_log["includeLog"] = nullptr;
  EXPECT_TRUE(answer_refused("send_bug_report", {{"input", null_include_log}}).is_string());

  const Json resources = answer_ok("resource_diagnostics", Json::object());
  EXPECT_EQ(resources["available"], true);
  EXPECT_GE(resources["processCount"].get<std::uint64_t>(), 1u);
  const Json support = answer_ok("support_diagnostics", Json::object());
  EXPECT_EQ(support["appVersion"], "1.0.25");
  EXPECT_EQ(support["operatingSystem"], "linux");
  EXPECT_EQ(support["codex"]["alive"], false);
  EXPECT_TRUE(support["codex"]["startedAt"].is_null());
  EXPECT_EQ(support["resources"]["available"], true);
  // Seconds, not milliseconds.
  EXPECT_LT(support["generatedAt"].get<std::int64_t>(), std::int64_t{100'000'000'000});
}

}  // namespace
}  // namespace qv
