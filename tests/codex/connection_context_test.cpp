// What a turn's first text tells the agent of the connection chosen as the
// conversation's context, as the whole application reaches that connection:
// the database a window has open, and whether a window has the SSH profile
// connected, each seen from the window that sends the turn.
#include <gtest/gtest.h>

#include <string>

#include "codex/conversations.h"
#include "profiles/profile_store.h"
#include "tools_fixture.h"

namespace qv::test {
namespace {

class CodexConnectionContext : public ToolsFixture {
 protected:
  std::string message_text(const std::string& window, const std::string& profile,
                           std::optional<std::string> location) {
    CodexConversationContext context;
    context.workspace = dir_.path().string();
    context.selected_profile_id = profile;
    context.remote_location = std::move(location);
    return build_codex_message_text(*app_->state->get<CodexManager>(), window, context, "oi", std::nullopt);
  }
};

TEST_F(CodexConnectionContext, ADatabaseProfileStatesTheDatabaseItsWindowHasOpen) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string profile = connect(DbEngine::Postgres);
  const std::string database = server_login(DbEngine::Postgres).database;
  struct Case {
    const char* window;
    std::optional<std::string> location;
    std::string expected;
  } cases[] = {
      // The window's own connection wins over the location it sent.
      {"main", "outro", "Banco ativo: \"" + database + "\"\nEstado: conectado\n"},
      // Another window has not connected it: the location it sent stands.
      {"workspace-1", "outro", "Banco ativo: \"outro\"\nEstado: desconectado\n"},
      {"workspace-1", std::nullopt, "Banco ativo: \"\"\nEstado: desconectado\n"},
  };
  for (const Case& c : cases) {
    const std::string text = message_text(c.window, profile, c.location);
    EXPECT_NE(text.find(c.expected), std::string::npos) << c.window << "\n" << text;
    EXPECT_TRUE(text.ends_with("\n\nSOLICITAÇÃO DO USUÁRIO\noi")) << text;
  }
}

TEST_F(CodexConnectionContext, AnSshProfileNoWindowConnectedIsStatedDisconnected) {
  ProfileInput input;
  input.name = "srv";
  input.kind = ProfileKind::Ssh;
  input.host = "127.0.0.1";
  input.username = "u";
  const std::string profile = app_->state->get<ProfileStore>()->new_profile_record(input, false).id;
  const std::string text = message_text("main", profile, "/srv/app");
  EXPECT_NE(text.find("Diretório remoto atual: \"/srv/app\"\nEstado SSH: desconectado"), std::string::npos) << text;
}

}  // namespace
}  // namespace qv::test
