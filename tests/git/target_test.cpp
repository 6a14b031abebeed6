#include "git/target.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors/app_error.h"
#include "json/command_args.h"
#include "json/parse.h"
#include "place/wire.h"

namespace qv {
namespace {

Json parse(std::string_view text) { return json::parse_document(text).value; }

TEST(GitTargetArgument, DecodesBothKindsAndRejectsTheRest) {
  const Json local = parse(R"({"target":{"root":"/w","extra":1,"kind":"local"}})");
  const Place a = decode_git_target(json::CommandArgs("git_status", local));
  ASSERT_TRUE(std::holds_alternative<Place::Local>(a.value));
  EXPECT_EQ(std::get<Place::Local>(a.value).root, "/w");

  const Json ssh = parse(R"({"target":{"kind":"ssh","profileId":"p1","path":"/srv/r"}})");
  const Place b = decode_git_target(json::CommandArgs("git_status", ssh));
  ASSERT_TRUE(std::holds_alternative<Place::Ssh>(b.value));
  EXPECT_EQ(std::get<Place::Ssh>(b.value).connection, "p1");
  EXPECT_EQ(std::get<Place::Ssh>(b.value).path, "/srv/r");

  struct Case {
    std::string args;
    std::string reason;
  };
  const std::vector<Case> refused = {
      {R"({})", "missing required key target"},
      {R"({"target":{"kind":"Local","root":"/w"}})", "unknown variant `Local`, expected `local` or `ssh`"},
      {R"({"target":{"kind":"ssh","path":"/w"}})", "missing field `profileId`"},
      {R"({"target":{"root":"/w"}})", "missing field `kind`"},
      {R"({"target":{"kind":"local","root":7}})", "invalid type: integer `7`, expected a string"},
      {R"({"target":"local"})", "expected internally tagged enum GitTarget"},
  };
  for (const Case& c : refused) {
    const Json args = parse(c.args);
    try {
      decode_git_target(json::CommandArgs("git_status", args));
      ADD_FAILURE() << c.args;
    } catch (const json::ShellRejection& rejection) {
      EXPECT_TRUE(rejection.text().starts_with("invalid args `target` for command `git_status`: "))
          << rejection.text();
      EXPECT_NE(rejection.text().find(c.reason), std::string::npos) << rejection.text();
    }
  }
}

TEST(GitTargetArgument, ExpectationKeepsValuesAsSentAndRefusesDuplicates) {
  const Json only_root = parse(R"({"expectedState":{"root":" /w "}})");
  const GitMutationExpectation e = decode_git_expected_state(json::CommandArgs("git_sync", only_root));
  EXPECT_EQ(e.root, " /w ");
  EXPECT_FALSE(e.head || e.branch || e.upstream || e.remote_name || e.remote_identity);

  const Json half_remote = parse(R"({"expectedState":{"root":"/w","head":null,"remoteName":"origin"}})");
  const auto half = decode_optional_git_expected_state(json::CommandArgs("git_push", half_remote));
  ASSERT_TRUE(half);
  EXPECT_EQ(half->remote_name, "origin");
  EXPECT_EQ(half->remote_identity, std::nullopt);

  for (const char* absent : {R"({})", R"({"expectedState":null})"}) {
    const Json args = parse(absent);
    EXPECT_EQ(decode_optional_git_expected_state(json::CommandArgs("git_push", args)), std::nullopt);
  }
  const Json missing = parse(R"({"expectedState":{"head":"abc"}})");
  EXPECT_THROW(decode_git_expected_state(json::CommandArgs("git_sync", missing)), json::ShellRejection);
  EXPECT_THROW(decode_git_expected_state(json::CommandArgs("git_sync", parse("{}"))), json::ShellRejection);

  EXPECT_THROW(json::decode_text<GitMutationExpectation>(R"({"root":"/a","root":"/b"})"), json::Error);
  EXPECT_THROW(json::decode_text<GitTargetForm>(R"({"kind":"local","root":"/a","root":"/b"})"), json::Error);
}

void expect_refused(const std::function<void()>& call, std::string_view message, std::string_view what) {
  try {
    call();
    ADD_FAILURE() << "accepted: " << what;
  } catch (const AppError& error) {
    EXPECT_EQ(error, validation_error(message)) << what;
  }
}

TEST(GitValidators, RemoteNames) {
  EXPECT_EQ(validate_git_remote_name(std::nullopt), std::nullopt);
  EXPECT_EQ(validate_git_remote_name(" \t "), std::nullopt);
  EXPECT_EQ(validate_git_remote_name("  origin \n"), "origin");
  EXPECT_EQ(validate_git_remote_name("a\tb"), "a\tb");
  EXPECT_EQ(validate_git_remote_name(std::string(255, 'a')), std::string(255, 'a'));
  std::string two_byte;
  for (int i = 0; i < 128; ++i) two_byte += "\xc3\xa9";
  for (const std::string& bad : {std::string("a/b"), std::string("a:b"), std::string("a\\b"), std::string("-x"),
                                 std::string("a\rb"), std::string("a") + '\0' + "b", std::string(256, 'a'),
                                 two_byte}) {
    expect_refused([&] { validate_git_remote_name(bad); }, "Nome de remote inválido.", bad);
  }
  EXPECT_EQ(require_expected_remote_name("origin"), "origin");
  expect_refused([] { require_expected_remote_name(validate_git_remote_name("  ")); }, "Remote esperado inválido.",
                 "blank");
}

TEST(GitValidators, CommitIds) {
  EXPECT_EQ(validate_git_commit_id("abcdef0"), "abcdef0");
  EXPECT_EQ(validate_git_commit_id(" ABCDEF0123 \n"), "abcdef0123");
  EXPECT_EQ(validate_git_commit_id(std::string(64, 'F')), std::string(64, 'f'));
  for (const std::string& bad : {std::string("abcdef"), std::string(65, 'a'), std::string("abcdefg"),
                                 std::string("abc def0"), std::string("")}) {
    expect_refused([&] { validate_git_commit_id(bad); }, "Identificador de commit inválido.", bad);
  }
}

TEST(GitValidators, RelativePaths) {
  for (const std::string& good : {std::string("src/a.rs"), std::string("src\\a.rs"), std::string("./a"),
                                  std::string("a//b/"), std::string("a/./b"), std::string("..a/b.."),
                                  std::string(32768, 'a')}) {
    EXPECT_NO_THROW(validate_git_relative_path(good)) << good;
  }
  for (const std::string& bad :
       {std::string(""), std::string("  "), std::string("a/../b"), std::string(".."), std::string("a\\..\\b"),
        std::string("/etc/passwd"), std::string("\\x"), std::string("C:x"), std::string("c:\\x"),
        std::string("a") + '\0', std::string(32769, 'a')}) {
    expect_refused([&] { validate_git_relative_path(bad); }, "Caminho Git inválido.", bad);
  }
}

}  // namespace
}  // namespace qv
