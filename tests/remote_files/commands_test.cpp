// workspace_files_remote through the dispatcher: window ownership, the index
// answering while fresh, invalidation by an SFTP write command, trusted
// listings through the probe, and the index limits.
#include <gtest/gtest.h>

#include <filesystem>

#include "remote_fixture.h"
#include "logging/log.h"
#include "remote_files/remote_index.h"
#include "remote_search/remote_engine.h"

namespace qv {
namespace {

class WorkspaceFilesRemote : public test::RemoteFilesFixture {
 protected:
  Json args(const std::string& root, Json options = Json::object()) {
    return Json{{"sessionId", session_}, {"root", root}, {"options", std::move(options)}};
  }
  std::vector<std::string> listed(const Json& answer) {
    std::vector<std::string> out;
    for (const Json& file : answer) out.push_back(file["relativePath"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }
  Json ok(const std::string& command, Json arguments) {
    const test::Answer answer = call(command, std::move(arguments));
    EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump();
    return answer.value;
  }
  std::string index_text() { return test::read_file(dir_.path() / "remote-file-index.json"); }
};

TEST_F(WorkspaceFilesRemote, OnlyTheOwningWindowLists) {
  put("a.txt", "");
  const test::Answer other = call("workspace_files_remote", args(base_), "other");
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.value["kind"], "permission_denied");
  EXPECT_EQ(other.value["message"], "Permissão negada ao acessar \"sessão de outra janela\".");
  const test::Answer unknown = call("workspace_files_remote", {{"sessionId", "nenhuma"}, {"root", base_}, {"options", Json::object()}});
  EXPECT_EQ(unknown.value["kind"], "not_found");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "remote-file-index.json"));
}

TEST_F(WorkspaceFilesRemote, AnUntrustedFolderIsWalkedAndAnsweredFromTheIndexUntilAWrite) {
  folder("src");
  put("src/b.rs", "bb");
  put("a.txt", "");
  const Json first = ok("workspace_files_remote", args(base_));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].dump(), "{\"path\":\"" + path("a.txt") +
                                 "\",\"relativePath\":\"a.txt\",\"size\":0,\"hidden\":false,\"source\":\"remote\"}");
  EXPECT_EQ(first[1]["size"], 2) << "the walk's entries are sorted and sized";
  EXPECT_NE(index_text().find("\"profileId\": \"perfil-1\""), std::string::npos);

  // Changed behind the index's back: the fresh snapshot still answers.
  std::filesystem::remove(path("a.txt"));
  EXPECT_EQ(listed(ok("workspace_files_remote", args(base_))), (std::vector<std::string>{"a.txt", "src/b.rs"}));
  // The folder is keyed in its canonical form, whatever form the UI sent.
  const Json again = ok("workspace_files_remote", args(base_ + "/src/.."));
  EXPECT_EQ(listed(again), (std::vector<std::string>{"a.txt", "src/b.rs"}));
  EXPECT_EQ(again[0]["path"], path("a.txt"));
  EXPECT_FALSE(cached_remote_engine(*app_->state->get<RemoteEngineCache>(), scope_key(), session_, base_))
      << "no probe ran for an untrusted folder";
  // Other options are another snapshot.
  EXPECT_EQ(listed(ok("workspace_files_remote", args(base_, {{"maxResults", 5}}))),
            std::vector<std::string>{"src/b.rs"});

  // A write through the SFTP commands drops every snapshot of the profile.
  ok("sftp_create_file", {{"sessionId", session_}, {"path", path("c.txt")}});
  task_pool().wait_idle();
  EXPECT_EQ(index_text().find("perfil-1"), std::string::npos);
  EXPECT_EQ(listed(ok("workspace_files_remote", args(base_))), (std::vector<std::string>{"c.txt", "src/b.rs"}));
}

TEST_F(WorkspaceFilesRemote, ATrustedFolderIsListedByTheEngineTheProbeChose) {
  folder("src");
  put("src/z.rs", "");
  put("a.txt", "");
  folder("locked");
  put("locked/hidden.txt", "");
  ok("workspace_trust_grant", {{"descriptor", {{"kind", "ssh"}, {"sessionId", session_}, {"path", base_}}}});
  sftp_->setstat(path("locked"), SftpAttributes{.permissions = 0});

  log::Capture capture;
  const Json listed_files = ok("workspace_files_remote", args(base_));
  EXPECT_EQ(listed(listed_files), (std::vector<std::string>{"a.txt", "src/z.rs"}));
  EXPECT_EQ(listed_files[0]["size"], 0) << "shell engines learn no sizes";
  EXPECT_EQ(cached_remote_engine(*app_->state->get<RemoteEngineCache>(), scope_key(), session_, base_),
            RemoteSearchEngine::Ripgrep);
  // The unreadable folder makes the list incomplete: reported and stored so.
  EXPECT_EQ(capture.with_message("listagem remota incompleta").size(), 1u);
  EXPECT_NE(index_text().find("\"incomplete\": true"), std::string::npos);
}

TEST_F(WorkspaceFilesRemote, AListTheIndexCannotHoldFailsTheCommand) {
  std::string deep;
  for (int i = 0; i < 5; ++i) {
    deep += (deep.empty() ? "" : "/") + std::string(250, 'a' + i);
    folder(deep);
  }
  put(deep + "/f", "");
  const test::Answer answer = call("workspace_files_remote", args(base_));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["kind"], "validation");
  EXPECT_EQ(answer.value["message"], "O índice remoto excede os limites de persistência.");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "remote-file-index.json"));
}

}  // namespace
}  // namespace qv
