// The eight git view commands through the dispatcher, on local fixture
// repositories with real trust decisions.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "git/repository_info.h"
#include "git_commands_fixture.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::FixtureRepo;

class GitViews : public test::GitCommandsFixture {
 protected:
  // The entry of `files` for a relative path; null when absent.
  static Json file(const Json& snapshot, const std::string& relative) {
    for (const Json& entry : snapshot["files"]) {
      if (entry["relativePath"] == relative) return entry;
    }
    return Json();
  }
  static std::string flags(const Json& entry) {
    std::string out = entry["status"].get<std::string>() + ":";
    for (const char* key : {"staged", "unstaged", "conflicted", "untracked", "ignored", "submodule", "exists"}) {
      if (entry[key].get<bool>()) out += std::string(" ") + key;
    }
    return out;
  }
};

TEST_F(GitViews, StatusOfAPlainFolderIsNotARepository) {
  test::TempDir plain;
  const Json snapshot = ok("git_status", {{"target", local(open_folder(plain.path()))}});
  EXPECT_EQ(snapshot["repository"], false);
  for (const char* key : {"root", "branch", "head", "upstream"}) EXPECT_TRUE(snapshot[key].is_null()) << key;
  EXPECT_EQ(snapshot["files"], Json::array());
  EXPECT_EQ(snapshot["remotes"], Json::array());
  EXPECT_EQ(snapshot["identity"].dump(), R"({"name":null,"email":null})");
  EXPECT_TRUE(snapshot["gitVersion"].get<std::string>().starts_with("git version ")) << snapshot["gitVersion"];
  EXPECT_EQ(snapshot["performance"]["commandCount"], 2);
  EXPECT_EQ(snapshot["performance"]["statusMs"], 0);
  EXPECT_EQ(snapshot["performance"]["metadataMs"], 0);
}

TEST_F(GitViews, StatusListsEveryKindOfEntryWithRemotesAndIdentity) {
  FixtureRepo repo;
  repo.commit("a.txt", "old\n", "first");
  repo.commit("gone.txt", "g\n", "second");
  repo.write("a.txt", "new\n");
  repo.write("b.txt", "b\n");
  repo.git({"add", "b.txt"});
  std::filesystem::remove(repo.dir() / "gone.txt");
  repo.write("dir/c d.txt", "c\n");
  repo.write(".gitignore", "*.o\n");
  repo.write("x.o", "");
  const std::string url = "https://me:secret@example.com/r.git";
  repo.git({"remote", "add", "origin", url});
  repo.git({"config", "user.email", "dev@example.com"});
  const fs::path root = open_folder(repo.dir());

  const Json first = ok("git_status", {{"target", local(root)}});
  EXPECT_EQ(first["repository"], true);
  EXPECT_EQ(first["root"], root.string());
  EXPECT_EQ(first["branch"], "main");
  EXPECT_EQ(first["head"], repo.head());
  EXPECT_TRUE(first["upstream"].is_null());
  EXPECT_EQ(first["ahead"], 0);
  EXPECT_EQ(flags(file(first, "a.txt")), ".M: unstaged exists");
  EXPECT_EQ(flags(file(first, "b.txt")), "A.: staged exists");
  EXPECT_EQ(flags(file(first, "gone.txt")), ".D: unstaged");
  EXPECT_EQ(flags(file(first, "dir/c d.txt")), "??: unstaged untracked exists");
  EXPECT_EQ(flags(file(first, "x.o")), "!!: ignored exists");
  EXPECT_EQ(file(first, "dir/c d.txt")["path"], (root / "dir" / "c d.txt").string());
  EXPECT_EQ(first["remotes"].dump(),
            Json::array({Json{{"name", "origin"},
                              {"url", "https://***@example.com/r.git"},
                              {"identity", git_remote_identity("origin", url)}}})
                .dump());
  EXPECT_EQ(first["identity"].dump(), R"({"name":null,"email":"dev@example.com"})");
  EXPECT_EQ(first["outputTruncated"], false);
  // The detection, then the status with its four metadata queries.
  EXPECT_EQ(first["performance"]["commandCount"], 6);
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"generation", "generatedAtMs", "repository", "root", "branch", "head",
                                            "upstream", "ahead", "behind", "stashCount", "files", "remotes",
                                            "identity", "gitVersion", "outputTruncated", "performance"}));

  const Json second = ok("git_status", {{"target", local(root)}});
  EXPECT_GT(second["generation"].get<std::uint64_t>(), first["generation"].get<std::uint64_t>());
}

// A repository whose work tree is a folder inside the one opened
// (core.worktree): the status started in the opened folder together with
// the detection is dropped, and the work tree's status is the answer.
TEST_F(GitViews, StatusOfAWorkTreeInsideTheOpenedFolder) {
  FixtureRepo repo;
  repo.commit("a.txt", "a\n", "first");
  repo.git({"config", "core.worktree", (repo.dir() / "wt").string()});
  repo.write("wt/a.txt", "changed\n");
  repo.write("wt/new.txt", "n\n");
  const fs::path root = open_folder(repo.dir());

  const Json snapshot = ok("git_status", {{"target", local(root)}});
  EXPECT_EQ(snapshot["root"], (root / "wt").string());
  EXPECT_EQ(flags(file(snapshot, "a.txt")), ".M: unstaged exists");
  EXPECT_EQ(file(snapshot, "new.txt")["path"], (root / "wt" / "new.txt").string());
  EXPECT_EQ(snapshot["performance"]["commandCount"], 6);
}

TEST_F(GitViews, HeadAndDetection) {
  FixtureRepo repo;
  repo.commit("a.txt", "a\n", "first");
  repo.write("a.txt", "changed\n");
  for (const char* name : {"u/1", "u/2", "u/3"}) repo.write(name, "");
  const fs::path root = open_folder(repo.dir());
  const Json target = local(root);

  EXPECT_EQ(ok("git_detect", {{"target", target}}).dump(),
            Json({{"repository", true}, {"root", root.string()}, {"branch", "main"}, {"changes", 4}}).dump());
  const Json head = ok("git_head", {{"target", target}});
  EXPECT_EQ(head["repository"], true);
  EXPECT_EQ(head["root"], root.string());
  EXPECT_EQ(head["branch"], "main");
  EXPECT_EQ(head["head"], repo.head());
  EXPECT_GT(ok("git_head", {{"target", target}})["generation"].get<std::uint64_t>(),
            head["generation"].get<std::uint64_t>());

  repo.git({"checkout", "-q", "--detach"});
  const Json detached = ok("git_head", {{"target", target}});
  EXPECT_TRUE(detached["branch"].is_null());
  EXPECT_EQ(detached["head"], repo.head());

  FixtureRepo fresh;
  const Json unborn = ok("git_head", {{"target", local(open_folder(fresh.dir()))}});
  EXPECT_EQ(unborn["branch"], "main");
  EXPECT_TRUE(unborn["head"].is_null());

  test::TempDir plain;
  const Json plain_target = local(open_folder(plain.path()));
  const Json none = ok("git_head", {{"target", plain_target}});
  EXPECT_EQ(none["repository"], false);
  EXPECT_TRUE(none["root"].is_null() && none["branch"].is_null() && none["head"].is_null());
  EXPECT_EQ(ok("git_detect", {{"target", plain_target}}).dump(),
            R"({"repository":false,"root":null,"branch":null,"changes":0})");

  // A subfolder opened as the workspace: the repository starts above it.
  const Json sub = local(open_folder(repo.dir() / "u"));
  const Json above = error_json(validation_error(
      "O repositório começa acima da pasta Local autorizada. Abra a raiz do repositório no workspace Local."));
  EXPECT_EQ(error("git_head", {{"target", sub}}), above);
  EXPECT_EQ(error("git_detect", {{"target", sub}}), above);
}

TEST_F(GitViews, DiffInItsThreeViews) {
  FixtureRepo repo;
  repo.commit("a.txt", "one\ntwo\n", "first");
  repo.commit("s.txt", "s\n", "second");
  repo.commit("bin.dat", std::string("\0\1\2", 3), "third");
  repo.write("a.txt", "one\nTWO\n");
  repo.write("s.txt", "s2\n");
  repo.git({"add", "s.txt"});
  repo.write("bin.dat", std::string("\0\3", 2));
  repo.write("dir/new.txt", "x\ny\n");
  const Json target = local(open_folder(repo.dir()));
  auto diff = [&](const std::string& path, bool staged, bool untracked) {
    return ok("git_diff", {{"target", target}, {"relativePath", path}, {"staged", staged}, {"untracked", untracked}});
  };

  const Json unstaged = diff("a.txt", false, false);
  EXPECT_NE(unstaged["patch"].get<std::string>().find("-two\n+TWO\n"), std::string::npos) << unstaged["patch"];
  EXPECT_EQ(unstaged["staged"], false);
  EXPECT_EQ(unstaged["binary"], false);
  EXPECT_NE(diff("s.txt", true, false)["patch"].get<std::string>().find("+s2\n"), std::string::npos);
  EXPECT_EQ(diff("s.txt", false, false)["patch"], "");
  const Json added = diff("dir/new.txt", false, true);
  EXPECT_NE(added["patch"].get<std::string>().find("+x\n+y\n"), std::string::npos) << added["patch"];
  EXPECT_EQ(added["truncated"], false);
  // The staged view wins, and there the file has no change at all.
  EXPECT_EQ(diff("dir/new.txt", true, true)["patch"], "");
  const Json binary = diff("bin.dat", false, false);
  EXPECT_EQ(binary["binary"], true);
  EXPECT_NE(binary["patch"].get<std::string>().find("Binary files "), std::string::npos);
  EXPECT_EQ(error("git_diff", {{"target", target}, {"relativePath", "../a.txt"}, {"staged", false},
                               {"untracked", false}}),
            error_json(validation_error("Caminho Git inválido.")));
}

TEST_F(GitViews, AnUntrackedDiffNeverFollowsALinkOutOfTheRepository) {
  FixtureRepo repo;
  repo.commit("a.txt", "a\n", "first");
  test::TempDir outside;
  test::write_file(outside / "secret.txt", "do not show\n");
  fs::create_directory_symlink(outside.path(), repo.dir() / "out");
  repo.write("in/n.txt", "inside\n");
  fs::create_directory_symlink(repo.dir() / "in", repo.dir() / "alias");
  const Json target = local(open_folder(repo.dir()));
  auto untracked = [&](const std::string& path) {
    return call("git_diff", {{"target", target}, {"relativePath", path}, {"staged", false}, {"untracked", true}});
  };

  for (const char* path : {"out/secret.txt", "alias/../out/secret.txt", "missing/x.txt"}) {
    const test::CallAnswer refused = untracked(path);
    EXPECT_FALSE(refused.ok) << path;
    EXPECT_EQ(refused.value, error_json(validation_error("Caminho Git inválido."))) << path;
  }
  // A link that stays inside is followed like git follows it.
  const test::CallAnswer inside = untracked("alias/n.txt");
  ASSERT_TRUE(inside.ok) << inside.value;
  EXPECT_NE(inside.value["patch"].get<std::string>().find("+inside\n"), std::string::npos);
}

TEST_F(GitViews, BlameMarksUncommittedLinesAndKnowsNothingOfNewFiles) {
  FixtureRepo repo;
  const std::string head = repo.commit("f.txt", "l1\nl2\n", "first");
  repo.write("f.txt", "l1\nchanged\n");
  repo.write("new.txt", "n\n");
  const Json target = local(open_folder(repo.dir()));

  const Json blame = ok("git_blame", {{"target", target}, {"relativePath", "f.txt"}});
  ASSERT_EQ(blame["lines"].size(), 2u) << blame;
  EXPECT_EQ(blame["lines"][0].dump(), Json({{"lineNumber", 1},
                                            {"hash", head},
                                            {"shortHash", head.substr(0, 8)},
                                            {"authorName", "Fixture Author"},
                                            {"authorEmail", "author@example.invalid"},
                                            {"authoredAt", "2024-01-02T03:04:05+00:00"},
                                            {"summary", "first"},
                                            {"uncommitted", false}})
                                          .dump());
  EXPECT_EQ(blame["lines"][1]["lineNumber"], 2);
  EXPECT_EQ(blame["lines"][1]["hash"], std::string(40, '0'));
  EXPECT_EQ(blame["lines"][1]["shortHash"], "working");
  EXPECT_EQ(blame["lines"][1]["uncommitted"], true);

  EXPECT_EQ(ok("git_blame", {{"target", target}, {"relativePath", "new.txt"}}).dump(),
            R"({"relativePath":"new.txt","lines":[],"truncated":false})");
}

TEST_F(GitViews, HistoryIsClampedAndEmptyBeforeTheFirstCommit) {
  FixtureRepo repo;
  const Json fresh = local(open_folder(repo.dir()));
  EXPECT_EQ(ok("git_history", {{"target", fresh}, {"limit", 10}}), Json::array());
  repo.commit("a", "1", "first");
  repo.commit("a", "2", "second \"quoted\" ção");
  const std::string head = repo.commit("a", "3", "third");

  const Json two = ok("git_history", {{"target", fresh}, {"limit", 2}});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].dump(), Json({{"hash", head},
                                 {"shortHash", head.substr(0, 7)},
                                 {"authorName", "Fixture Author"},
                                 {"authorEmail", "author@example.invalid"},
                                 {"authoredAt", "2024-01-02T03:04:05+00:00"},
                                 {"subject", "third"}})
                               .dump());
  EXPECT_EQ(two[1]["subject"], "second \"quoted\" ção");
  EXPECT_EQ(ok("git_history", {{"target", fresh}, {"limit", 0}}).size(), 1u);
  EXPECT_EQ(ok("git_history", {{"target", fresh}, {"limit", 65535}}).size(), 3u);

  test::TempDir plain;
  EXPECT_EQ(error("git_history", {{"target", local(open_folder(plain.path()))}, {"limit", 5}}),
            error_json(validation_error("Esta pasta não contém um repositório Git.")));
}

TEST_F(GitViews, BranchesWithTheirUpstreamsAndRemoteTrackingBranches) {
  FixtureRepo origin;
  origin.commit("a", "1", "first");
  origin.git({"branch", "topic"});
  const fs::path clone = origin.scratch() / "clone";
  test::fixture_git(origin.scratch(), {"clone", "-q", origin.dir().string(), clone.string()});
  test::write_file(clone / "b", "2");
  test::fixture_git(clone, {"add", "b"});
  test::fixture_git(clone, {"commit", "-q", "-m", "ahead"});
  test::fixture_git(clone, {"branch", "local-only"});

  const Json branches = ok("git_branches", {{"target", local(open_folder(clone))}});
  EXPECT_EQ(branches.dump(),
            Json::array({Json{{"name", "local-only"}, {"current", false}, {"remote", false}, {"upstream", nullptr},
                              {"ahead", 0}, {"behind", 0}},
                         Json{{"name", "main"}, {"current", true}, {"remote", false}, {"upstream", "origin/main"},
                              {"ahead", 1}, {"behind", 0}},
                         Json{{"name", "origin/main"}, {"current", false}, {"remote", true}, {"upstream", nullptr},
                              {"ahead", 0}, {"behind", 0}},
                         Json{{"name", "origin/topic"}, {"current", false}, {"remote", true}, {"upstream", nullptr},
                              {"ahead", 0}, {"behind", 0}}})
                .dump());
}

TEST_F(GitViews, CommitDetailsOfARootAndOfAChildCommit) {
  FixtureRepo repo;
  const std::string root_commit = repo.commit("a.txt", "a\n", "first");
  repo.write("b.txt", "b\n");
  repo.write("a.txt", "a2\n");
  repo.git({"add", "."});
  repo.git({"commit", "-q", "-m", "second\n\nthe body\n"});
  const std::string child = repo.head();
  const Json target = local(open_folder(repo.dir()));
  auto details = [&](Json args) {
    args["target"] = target;
    return call("git_commit_details", std::move(args));
  };

  std::string shouted = child;
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const test::CallAnswer whole = details({{"hash", "  " + shouted + "\n"}});
  ASSERT_TRUE(whole.ok) << whole.value;
  EXPECT_EQ(whole.value["hash"], child);
  EXPECT_EQ(whole.value["parents"], Json::array({root_commit}));
  EXPECT_EQ(whole.value["subject"], "second");
  EXPECT_EQ(whole.value["body"], "second\n\nthe body");
  EXPECT_EQ(whole.value["committerName"], "Fixture Committer");
  EXPECT_EQ(whole.value["committedAt"], "2024-01-02T03:04:05+00:00");
  EXPECT_TRUE(whole.value["patch"].get<std::string>().starts_with("diff --git a/a.txt b/a.txt")) << whole.value;
  EXPECT_NE(whole.value["patch"].get<std::string>().find("b/b.txt"), std::string::npos);

  const test::CallAnswer one = details({{"hash", child}, {"relativePath", "b.txt"}});
  ASSERT_TRUE(one.ok) << one.value;
  EXPECT_EQ(one.value["patch"].get<std::string>().find("a.txt"), std::string::npos);
  EXPECT_EQ(details({{"hash", root_commit.substr(0, 7)}, {"relativePath", nullptr}}).value["parents"], Json::array());

  const Json bad_id = error_json(validation_error("Identificador de commit inválido."));
  for (const std::string& hash : {std::string("HEAD"), std::string("abcdef"), std::string(65, 'a')}) {
    EXPECT_EQ(details({{"hash", hash}}).value, bad_id) << hash;
  }
  EXPECT_EQ(details({{"hash", child}, {"relativePath", " "}}).value,
            error_json(validation_error("Caminho Git inválido.")));
  const test::CallAnswer missing = details({{"hash", std::string(40, 'e')}});
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.value["message"].get<std::string>().starts_with(
      "Não foi possível carregar os detalhes do commit: fatal: "))
      << missing.value;
}

TEST_F(GitViews, ArgumentsAndTrustAreCheckedBeforeGitRuns) {
  FixtureRepo repo;
  repo.commit("a", "1", "first");
  ok("local_authorize_root", {{"root", repo.dir().string()}});
  const Json untrusted = local(fs::canonical(repo.dir()));
  EXPECT_EQ(error("git_status", {{"target", untrusted}}), error_json(workspace_untrusted_error()));

  struct Case {
    std::string command;
    Json args;
    std::string rejection;
  };
  const Json target = local(open_folder(repo.dir()));
  const std::vector<Case> cases = {
      {"git_status", {{"target", {{"kind", "Local"}, {"root", "/x"}}}},
       "invalid args `target` for command `git_status`: unknown variant `Local`, expected `local` or `ssh`"},
      {"git_diff", {{"target", target}, {"relativePath", "a"}, {"untracked", false}},
       "invalid args `staged` for command `git_diff`: command git_diff missing required key staged"},
      {"git_history", {{"target", target}, {"limit", 70000}}, "invalid args `limit` for command `git_history`: "},
      {"git_history", {{"target", target}, {"limit", -1}}, "invalid args `limit` for command `git_history`: "},
  };
  for (const Case& c : cases) {
    const test::CallAnswer answer = call(c.command, c.args);
    EXPECT_FALSE(answer.ok);
    ASSERT_TRUE(answer.value.is_string()) << answer.value;
    EXPECT_TRUE(answer.value.get<std::string>().starts_with(c.rejection)) << answer.value;
  }

  // An SSH target needs a session of the calling window.
  EXPECT_EQ(error("git_status", {{"target", {{"kind", "ssh"}, {"profileId", "p"}, {"path", "/srv"}}}}),
            error_json(not_found_error("sessão SSH")));
}

// Revoking trust stops the git process the view waits for (here held by a
// clean filter, which blame runs on the working-tree file and status on a
// file whose stat data changed); the status command starts before its
// repository is confirmed, and is stopped all the same.
TEST_F(GitViews, RevokedTrustEndsARunningView) {
  const std::vector<std::pair<std::string, Json>> views = {{"git_blame", {{"relativePath", "f.slow"}}},
                                                           {"git_status", Json::object()}};
  for (const auto& [command, extra] : views) {
    FixtureRepo repo;
    const fs::path started = repo.scratch() / "started";
    const fs::path release = repo.scratch() / "release";
    test::add_slow_filter(repo, started, release);
    repo.write("f.slow", "x\n");
    test::write_file(release, "");
    repo.git({"add", "f.slow"});
    repo.git({"commit", "-q", "-m", "slow"});
    // The commit ran the filter too: what shows the view's own run is made
    // afresh.
    fs::remove(release);
    fs::remove(started);
    repo.write("f.slow", "y\n");
    const fs::path root = open_folder(repo.dir());

    Json args = extra;
    args["target"] = local(root);
    auto view = start(command, args);
    ASSERT_TRUE(test::appears(started)) << command;
    const auto revoked = std::chrono::steady_clock::now();
    ok("workspace_trust_revoke", {{"workspaceId", workspace_ids_[root.string()]}});
    const test::CallAnswer answer = view.get();
    // Well before git's own limit of 30 seconds would end it.
    EXPECT_LT(std::chrono::steady_clock::now() - revoked, std::chrono::seconds(10)) << command;
    EXPECT_FALSE(answer.ok) << command;
    EXPECT_EQ(answer.value, error_json(workspace_untrusted_error())) << command;
    EXPECT_EQ(test::processes_mentioning((repo.scratch() / "slow-filter.sh").string()), std::vector<std::string>{})
        << command;
  }
}

}  // namespace
}  // namespace qv
