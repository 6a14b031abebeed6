#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "errors/app_error.h"
#include "remote_search/remote_engine.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(RemoteRoot, AcceptsAbsolutePathsWithoutDotSegments) {
  for (const char* valid : {"/", "/srv//app/", "/srv/app", "/a/.hidden/b"}) {
    EXPECT_NO_THROW(validate_remote_root(valid)) << valid;
  }
  for (const std::string& invalid : {std::string("srv/app"), std::string(""), std::string("/srv/./app"),
                                    std::string("/srv/../etc"), std::string("/srv/..") , std::string("/srv/a\0b", 8)}) {
    try {
      validate_remote_root(invalid);
      ADD_FAILURE() << "accepted " << invalid;
    } catch (const AppError& error) {
      EXPECT_EQ(error.kind, AppErrorKind::Validation);
      EXPECT_EQ(error.message, "A raiz remota precisa ser um caminho absoluto valido.");
    }
  }
}

TEST(RemotePath, Normalises) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"///", "/"}, {"/a//b///c/", "/a/b/c"}, {"", ""}, {"/a/./b/../c", "/a/./b/../c"},
      // A backslash is part of a name on the server.
      {"/srv/back\\slash\\", "/srv/back\\slash\\"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_remote_path(in), out) << in;
}

TEST(RemoteResultPath, JoinsOnlyPathsThatStayUnderTheRoot) {
  struct Case {
    std::string root;
    std::string path;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"/", "src/a.txt", "/src/a.txt"},
      {"/srv/app/", "src//a.txt", "/srv/app/src//a.txt"},
      {"/srv/app", "", "/srv/app/"},
      {"/srv/app", "dir with space/new\nline.txt", "/srv/app/dir with space/new\nline.txt"},
      {"/srv/app", "/etc/passwd", std::nullopt},
      {"/srv/app", "src\\a.txt", "/srv/app/src\\a.txt"},
      {"/srv/app", "..\\..\\etc", "/srv/app/..\\..\\etc"},
      {"/srv/app", "../etc/passwd", std::nullopt},
      {"/srv/app", "src/./a", std::nullopt},
      {"/srv/app", std::string("a\0b", 3), std::nullopt},
      {"relative", "a.txt", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_remote_result_path(c.root, c.path), c.expected) << c.path;
}

TEST(RelativeToRemoteRoot, RefusesPathsOutsideTheRoot) {
  EXPECT_EQ(relative_to_remote_root("/srv/app", "/srv/app"), "");
  EXPECT_EQ(relative_to_remote_root("/srv/app/", "/srv//app/src/a.txt"), "src/a.txt");
  EXPECT_EQ(relative_to_remote_root("/", "/etc/hosts"), "etc/hosts");
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"/srv/application/x", "Resultado fora da raiz remota autorizada."},
      {"/srv", "Resultado fora da raiz remota autorizada."},
      {"srv/app/a", "A raiz remota precisa ser um caminho absoluto valido."},
      {"/srv/app/../../etc/passwd", "A raiz remota precisa ser um caminho absoluto valido."},
  };
  for (const auto& [path, message] : refused) {
    try {
      relative_to_remote_root("/srv/app", path);
      ADD_FAILURE() << "accepted " << path;
    } catch (const AppError& error) {
      EXPECT_EQ(error.message, message) << path;
    }
  }
}

TEST(RemoteFileEntry, FromListingLine) {
  const auto env = remote_file_entry_from_line("/srv/app", "./.env");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->path, "/srv/app/.env");
  EXPECT_EQ(env->relative_path, ".env");
  EXPECT_TRUE(env->hidden);
  EXPECT_EQ(env->source, WorkspaceEntrySource::Remote);
  EXPECT_EQ(env->size, 0u);

  const auto nested = remote_file_entry_from_line("/srv/app", "././src/x\\y.ts");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->relative_path, "src/x\\y.ts");
  EXPECT_EQ(nested->path, "/srv/app/src/x\\y.ts");
  EXPECT_FALSE(nested->hidden);
  EXPECT_FALSE(remote_file_entry_from_line("/srv/app", "../x"));
}

TEST(RemoteGlob, StarCrossesFoldersAndBadPatternsMatchNothing) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"*.txt", "src/notes.txt", true}, {"*.min.js", "web/app.min.js", true}, {"src/**", "src/a/b.c", true},
      {"*.{ts,tsx}", "a/b.tsx", true},  {"[a-c]?.txt", "b1.txt", true},       {"*.TXT", "a.txt", false},
      {"*.txt", "a.txt.bak", false},     {"[", "[", false},
  };
  for (const Case& c : cases) EXPECT_EQ(glob_matches_path(c.pattern, c.path), c.matches) << c.pattern << " " << c.path;
}

TEST(RemoteEngineVerdictTest, FollowsExitStatusStandardErrorAndResults) {
  using O = RemoteEngineOutcome;
  using C = WorkspaceSearchErrorCategory;
  struct Case {
    const char* name;
    std::optional<std::int64_t> exit;
    std::string stderr_text;
    std::uint64_t results;
    bool flag;
    O outcome;
    std::optional<C> category;
  };
  const std::vector<Case> cases = {
      {"clean no match", 1, "", 0, false, O::NoMatch, std::nullopt},
      {"exit 1 with noise", 1, "something", 0, false, O::Failed, C::Unknown},
      {"exit 1 with results", 1, "", 2, false, O::Partial, C::Unknown},
      {"clean completed", 0, "  \n", 10, false, O::Completed, std::nullopt},
      {"clean zero", 0, "", 0, false, O::NoMatch, std::nullopt},
      {"denied partial", 0, "rg: ./x: Permission DENIED (os error 13)", 3, false, O::Partial, C::PermissionDenied},
      {"not permitted", 2, "Operation not permitted", 0, false, O::Failed, C::PermissionDenied},
      {"missing root", 126, "cd: /x: No such file or directory", 0, false, O::Failed, C::RootNotFound},
      {"rg missing", 127, "quorvalent: rg not found\n", 0, false, O::Failed, C::RgNotFound},
      {"rg command not found", 127, "bash: rg: command not found", 0, false, O::Failed, C::RgNotFound},
      {"no exit no output", std::nullopt, "", 0, false, O::Failed, C::Unknown},
      {"no exit with results", std::nullopt, "", 4, false, O::Partial, C::Unknown},
      {"flag cuts a clean run", 0, "", 5, true, O::Partial, C::Unknown},
      {"negative exit", -1, "", 0, false, O::Failed, C::Unknown},
  };
  for (const Case& c : cases) {
    const RemoteEngineVerdict verdict = classify_remote_engine_failure(c.exit, c.stderr_text, c.results, c.flag);
    EXPECT_EQ(verdict.outcome, c.outcome) << c.name;
    EXPECT_EQ(verdict.error_category, c.category) << c.name;
    EXPECT_EQ(verdict.message.has_value(), c.category.has_value()) << c.name;
    if (verdict.message) {
      EXPECT_EQ(verdict.message->find("rg:"), std::string::npos) << "engine text leaked: " << c.name;
    }
  }
  const auto rg = classify_remote_engine_failure(127, "quorvalent: rg not found", 0, false);
  EXPECT_EQ(rg.message, "ripgrep não está disponível neste servidor.");
  EXPECT_EQ(rg.diagnostic, "O shell remoto não encontrou ripgrep no PATH não interativo.");
}

TEST(RemoteEngineCacheTest, EntriesCountForFewerThan301Seconds) {
  RemoteEngineCache cache;
  const auto stored = RemoteEngineCache::Clock::now();
  const RemoteEngineKey key{WindowProfileKey{"w", "p"}, "s1", "/srv/app"};
  EXPECT_FALSE(cache.lookup(key, stored));
  cache.store(key, RemoteSearchEngine::GitGrep, stored);
  EXPECT_EQ(cache.lookup(key, stored + 300s + 999ms), RemoteSearchEngine::GitGrep);
  EXPECT_FALSE(cache.lookup(key, stored + 301s));
  EXPECT_EQ(cache.lookup(key, stored - 10s), RemoteSearchEngine::GitGrep) << "a clock set back keeps the entry";
  cache.store(key, RemoteSearchEngine::Sftp, stored + 400s);
  EXPECT_EQ(cache.lookup(key, stored + 401s), RemoteSearchEngine::Sftp) << "a newer entry replaces the old one";
  // Every part of the place counts, and parts never run into each other.
  const RemoteEngineKey others[] = {
      {WindowProfileKey{"w", "p"}, "s2", "/srv/app"},
      {WindowProfileKey{"w2", "p"}, "s1", "/srv/app"},
      {WindowProfileKey{"w", "p2"}, "s1", "/srv/app"},
      {WindowProfileKey{"w", "p"}, "s1", "/srv/app2"},
      {WindowProfileKey{"", "w\x1fp"}, "s1", "/srv/app"},
      {WindowProfileKey{"w", "p\x1fs1"}, "", "/srv/app"},
  };
  for (const RemoteEngineKey& other : others) {
    EXPECT_FALSE(cache.lookup(other, stored)) << other.scope.window << " " << other.session_id << " " << other.root;
  }
}

TEST(RemoteEngineProbe, LineQuotesTheFolderAndOutputNamesTheEngine) {
  const std::string line = build_remote_engine_probe_line("/srv/it's $(x)");
  EXPECT_TRUE(line.starts_with("cd -- '/srv/it'\\''s $(x)' 2>/dev/null && if quorvalent_rg=")) << line;
  const std::size_t script = line.find(kRemoteRgProbeScript);
  ASSERT_NE(script, std::string::npos);
  EXPECT_EQ(line.compare(script + kRemoteRgProbeScript.size(), 30, " && \"$quorvalent_rg\" --version"), 0) << line;
  EXPECT_EQ(kRemoteRgProbeScript.size(), 455u);
  const std::vector<std::pair<std::string, RemoteSearchEngine>> answers = {
      {"rg", RemoteSearchEngine::Ripgrep},   {" git\n", RemoteSearchEngine::GitGrep},
      {"posix", RemoteSearchEngine::FindGrep}, {"sftp", RemoteSearchEngine::Sftp},
      {"", RemoteSearchEngine::Sftp},          {"rgx", RemoteSearchEngine::Sftp},
  };
  for (const auto& [out, engine] : answers) EXPECT_EQ(remote_engine_from_probe_output(out), engine) << out;
}

}  // namespace
}  // namespace qv
