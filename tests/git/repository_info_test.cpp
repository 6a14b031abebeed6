#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors/app_error.h"
#include "git_fixture.h"
#include "git/local_runner.h"
#include "git/repository_info.h"
#include "text/digest.h"

namespace qv {
namespace {

TEST(GitRemotes, ParsesRemoteListing) {
  const std::string text =
      "upstream\thttps://example.com/up.git (fetch)\n"
      "origin\thttps://me:tok@example.com/o.git (fetch)\r\n"
      "origin\thttps://example.com/push-only.git (push)\r\n"
      "no tab here\n"
      "\thttps://example.com/nameless (fetch)\n"
      "empty\t (fetch)\n"
      "upstream\thttps://example.com/other.git (push)\n";
  const std::vector<GitRemote> remotes = parse_git_remotes(text);
  ASSERT_EQ(remotes.size(), 2u);
  EXPECT_EQ(remotes[0].name, "origin");
  EXPECT_EQ(remotes[0].url, "https://***@example.com/o.git");
  EXPECT_EQ(remotes[0].identity, git_remote_identity("origin", "https://me:tok@example.com/o.git"));
  EXPECT_EQ(remotes[1].name, "upstream");
  EXPECT_EQ(remotes[1].url, "https://example.com/up.git");
  // CRLF and LF line ends read the same.
  std::string lf = text;
  std::erase(lf, '\r');
  const auto from_lf = parse_git_remotes(lf);
  ASSERT_EQ(from_lf.size(), 2u);
  EXPECT_EQ(from_lf[0].identity, remotes[0].identity);
}

TEST(GitRemotes, IdentityDigestsNameNulAndUnmaskedUrl) {
  std::string with_nul = "origin";
  with_nul.push_back('\0');
  with_nul.append("https://u:a@h/r");
  EXPECT_EQ(git_remote_identity("origin", "https://u:a@h/r"), text::sha256_hex(with_nul));
  EXPECT_NE(git_remote_identity("origin", "https://u:a@h/r"), text::sha256_hex("originhttps://u:a@h/r"));
  // A new token changes the identity although the masked URL stays the same.
  EXPECT_NE(git_remote_identity("origin", "https://u:a@h/r"), git_remote_identity("origin", "https://u:b@h/r"));
  const std::string id = git_remote_identity("o", "u");
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(LocalRepositoryInfo, GathersStatusRemotesIdentityAndVersion) {
  test::FixtureRepo repo;
  repo.commit("a.txt", "a\n", "first");
  repo.git({"remote", "add", "upstream", "https://example.com/up.git"});
  repo.git({"remote", "add", "origin", "https://me:secret@example.com/o.git"});
  repo.git({"config", "user.name", "  Ana Souza \n"});
  repo.git({"config", "user.email", " "});
  repo.write("new.txt", "n");

  const LocalGitExecutor executor(repo.dir());
  const GitRepositoryInfo info = executor.repository_info({"status", "--porcelain=v2", "-z"});
  EXPECT_EQ(info.output.exit_code, 0);
  EXPECT_EQ(info.output.stdout_bytes, std::string("? new.txt") + '\0');
  ASSERT_EQ(info.remotes.size(), 2u);
  EXPECT_EQ(info.remotes[0].name, "origin");
  EXPECT_EQ(info.remotes[0].url, "https://***@example.com/o.git");
  EXPECT_EQ(info.remotes[1].name, "upstream");
  EXPECT_EQ(info.user_name, "Ana Souza");
  EXPECT_EQ(info.user_email, std::nullopt);
  EXPECT_TRUE(info.version.starts_with("git version ")) << info.version;
  EXPECT_EQ(info.command_count, 5u);

  // The main command's failure is the caller's business.
  const GitRepositoryInfo failed = executor.repository_info({"rev-parse", "--verify", "nope"});
  EXPECT_NE(failed.output.exit_code, 0);
}

TEST(LocalRepositoryInfo, ConfigQueriesTellUnsetFromFailure) {
  test::FixtureRepo repo;
  const LocalGitExecutor executor(repo.dir());
  EXPECT_EQ(read_git_config_value(executor, "user.email"), std::nullopt);
  repo.git({"config", "user.email", "a@b"});
  EXPECT_EQ(read_git_config_value(executor, "user.email"), "a@b");
  // A configuration git cannot read is a failure, not an unset key.
  repo.write(".git/config", "[core\nbroken");
  try {
    read_git_config_value(executor, "user.email");
    FAIL();
  } catch (const AppError& error) {
    EXPECT_TRUE(error.message.starts_with("Não foi possível consultar a configuração Git: fatal: bad config"))
        << error.message;
  }
  // It fails the whole information call too.
  try {
    executor.repository_info({"status"});
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::Validation);
    EXPECT_TRUE(error.message.starts_with("Não foi possível ")) << error.message;
  }
}

}  // namespace
}  // namespace qv
