#include "git/status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "git/detection.h"
#include "git/head.h"
#include "git/local_runner.h"
#include "git/ssh_runner.h"
#include "git/status_snapshot.h"
#include "git_fixture.h"
#include "json/decode.h"
#include "json/write.h"
#include "local/local_paths.h"
#include "local/local_registry.h"
#include "performance/performance.h"
#include "ssh/session_registry.h"

namespace qv {
namespace {

std::string z(std::initializer_list<std::string_view> records) {
  std::string out;
  for (std::string_view record : records) out.append(record).push_back('\0');
  return out;
}

const SshGitExecutor kExecutor(SshGitSession{WindowProfileKey{"", "p"}}, "/srv/repo/", nullptr);

TEST(PorcelainStatus, Headers) {
  struct Case {
    std::string output;
    std::optional<std::string> branch;
    std::optional<std::string> head;
    std::optional<std::string> upstream;
    std::uint32_t ahead, behind, stash;
  };
  const std::vector<Case> cases = {
      {z({"# branch.oid (initial)", "# branch.head (detached)"}), std::nullopt, std::nullopt, std::nullopt, 0, 0, 0},
      {z({"# branch.oid abc", "# branch.head main", "# branch.upstream origin/main", "# branch.ab +3 -1",
          "# stash 4"}),
       "main", "abc", "origin/main", 3, 1, 4},
      {z({"# branch.ab +x -2", "# stash +2"}), std::nullopt, std::nullopt, std::nullopt, 0, 2, 2},
      {z({"# branch.head a", "# branch.head b", "# stash nope"}), "b", std::nullopt, std::nullopt, 0, 0, 0},
      {"", std::nullopt, std::nullopt, std::nullopt, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const GitStatusSnapshot s = parse_porcelain_v2_status(kExecutor, c.output);
    EXPECT_EQ(s.branch, c.branch);
    EXPECT_EQ(s.head, c.head);
    EXPECT_EQ(s.upstream, c.upstream);
    EXPECT_EQ(s.ahead, c.ahead);
    EXPECT_EQ(s.behind, c.behind);
    EXPECT_EQ(s.stash_count, c.stash);
    EXPECT_TRUE(s.repository);
    EXPECT_EQ(s.root, "/srv/repo/");
    EXPECT_TRUE(s.files.empty());
  }
}

TEST(PorcelainStatus, EntryRecords) {
  const std::string output = z({
      "1 .M N... 100644 100644 100644 aaa aaa dir/with blanks.txt",
      "1 M. N... 100644 100644 100644 aaa bbb staged.txt",
      "1 D. N... 100644 000000 000000 aaa 000 gone.txt",
      "2 R. N... 100644 100644 100644 aaa aaa R100 new name.txt",
      "old name.txt",
      "u UU N... 100644 100644 100644 100644 a b c conflict.txt",
      "1 .M SC.. 160000 160000 160000 aaa aaa sub",
      "? new.txt",
      "! build/",
      "1 .M",
      "x unknown",
  });
  const GitStatusSnapshot s = parse_porcelain_v2_status(kExecutor, output);
  struct Expect {
    std::string relative, status;
    bool staged, unstaged, conflicted, untracked, ignored, submodule, exists;
  };
  const std::vector<Expect> expected = {
      {"dir/with blanks.txt", ".M", false, true, false, false, false, false, true},
      {"staged.txt", "M.", true, false, false, false, false, false, true},
      {"gone.txt", "D.", true, false, false, false, false, false, false},
      {"new name.txt", "R.", true, false, false, false, false, false, true},
      {"conflict.txt", "UU", true, true, true, false, false, false, true},
      {"sub", ".M", false, true, false, false, false, true, true},
      {"new.txt", "??", false, true, false, true, false, false, true},
      {"build/", "!!", false, false, false, false, true, false, true},
  };
  ASSERT_EQ(s.files.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const GitStatusFile& f = s.files[i];
    const Expect& e = expected[i];
    EXPECT_EQ(f.relative_path, e.relative);
    EXPECT_EQ(f.path, "/srv/repo/" + e.relative);
    EXPECT_EQ(f.status, e.status);
    EXPECT_EQ(f.staged, e.staged) << e.relative;
    EXPECT_EQ(f.unstaged, e.unstaged) << e.relative;
    EXPECT_EQ(f.conflicted, e.conflicted) << e.relative;
    EXPECT_EQ(f.untracked, e.untracked) << e.relative;
    EXPECT_EQ(f.ignored, e.ignored) << e.relative;
    EXPECT_EQ(f.submodule, e.submodule) << e.relative;
    EXPECT_EQ(f.exists, e.exists) << e.relative;
    EXPECT_EQ(f.old_relative_path.has_value(), i == 3);
  }
  EXPECT_EQ(s.files[3].old_relative_path, "old name.txt");
  // A rename record at the very end has no source record to take.
  const GitStatusSnapshot last = parse_porcelain_v2_status(kExecutor, "2 R. N... 1 1 1 a a R100 x");
  ASSERT_EQ(last.files.size(), 1u);
  EXPECT_EQ(last.files[0].old_relative_path, std::nullopt);
}

TEST(PorcelainStatus, JsonKeepsItsKeyOrder) {
  const GitStatusSnapshot first = parse_porcelain_v2_status(kExecutor, "");
  EXPECT_EQ(first.generation, 0u) << "the parser numbers nothing";
  EXPECT_GT(first.generated_at_ms, 1'600'000'000'000u);
  const std::string json = json::write_compact(json::encode(parse_porcelain_v2_status(kExecutor, z({"? a"}))));
  EXPECT_NE(json.find(R"("repository":true,"root":"/srv/repo/","branch":null,"head":null,"upstream":null,)"
                      R"("ahead":0,"behind":0,"stashCount":0,"files":[{"path":"/srv/repo/a","relativePath":"a",)"
                      R"("oldRelativePath":null,"status":"??","staged":false,"unstaged":true,"conflicted":false,)"
                      R"("untracked":true,"ignored":false,"submodule":false,"exists":true}],"remotes":[],)"
                      R"("identity":{"name":null,"email":null},"gitVersion":"","outputTruncated":false,)"
                      R"("performance":{"totalMs":0,"discoveryMs":0,"statusMs":0,"metadataMs":0,"commandCount":0}})"),
            std::string::npos)
      << json;
}

// Output that is not all UTF-8 has only its broken records repaired; the
// others keep their bytes, other characters than ASCII included.
TEST(PorcelainStatus, OnlyRecordsThatAreNotUtf8AreRepaired) {
  const GitStatusSnapshot s = parse_porcelain_v2_status(
      kExecutor, z({"# branch.head ma\xffin", "? ok.txt", "? bad\xfe.txt",
                    "1 .M N... 100644 100644 100644 aaa aaa caf\xc3\xa9.txt", "2 R. N... 1 1 1 a a R100 n\xc3\xa9w",
                    "\xc3ld"}));
  EXPECT_EQ(s.branch, "ma\uFFFDin");
  ASSERT_EQ(s.files.size(), 4u);
  EXPECT_EQ(s.files[0].relative_path, "ok.txt");
  EXPECT_EQ(s.files[1].relative_path, "bad\uFFFD.txt");
  EXPECT_EQ(s.files[1].path, "/srv/repo/bad\uFFFD.txt");
  EXPECT_EQ(s.files[2].relative_path, "caf\u00e9.txt");
  EXPECT_EQ(s.files[3].relative_path, "n\u00e9w");
  EXPECT_EQ(s.files[3].old_relative_path, "\uFFFDld");
}

// The status answer is written as text straight from the snapshot: the same
// bytes as its tree, for every kind of field and the characters a path may
// hold that JSON escapes.
TEST(PorcelainStatus, AnswerTextIsTheBytesOfItsTree) {
  GitStatusSnapshot s = parse_porcelain_v2_status(
      kExecutor, z({"# branch.oid 0123456789abcdef", "# branch.head (detached)", "# branch.ab +3 -1", "# stash 2",
                    "1 .M N... 100644 100644 100644 aaa aaa quo\"te\\back\nline\ttab\x01.txt",
                    "2 R. N... 1 1 1 a a R100 new \xce\xba\xcf\x8c\xcf\x83\xce\xbc\xce\xbf\xcf\x82", "old/\"x\"",
                    "u UU N... 1 1 1 1 a b c both.txt", "? new/\x7f.txt", "! build/"}));
  s.generation = std::numeric_limits<std::uint64_t>::max();
  s.remotes = {GitRemote{"origin", "https://example.invalid/r.git", std::string(64, 'a')}};
  s.identity = GitIdentity{std::nullopt, std::string("me@example.invalid")};
  s.git_version = "git version 2.39.5";
  s.output_truncated = true;
  s.performance = GitStatusPerformance{12, 3, 7, 5, 6};
  std::string text = "before:";
  json::append_text(text, s);
  EXPECT_EQ(text, "before:" + json::write_compact(json::encode(s)));
}

TEST(GitFieldSplitters, SplitAsGitParsersNeed) {
  EXPECT_EQ(split_nul_records(""), (std::vector<std::string_view>{""}));
  EXPECT_EQ(split_nul_records(std::string_view("a\0b\0", 4)), (std::vector<std::string_view>{"a", "b", ""}));
  EXPECT_EQ(split_git_fields_n("a  b c d", 3), (std::vector<std::string_view>{"a", "", "b c d"}));
  EXPECT_EQ(split_git_fields_n("a b", 5), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(split_git_fields(" a\t\tb\u00a0c\n"), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(split_git_fields(" \u3000 ").empty());
}

// Concurrent draws never repeat a number, and two applications in one
// process number their snapshots apart.
TEST(GitSnapshotGenerations, NumbersAreDistinctIncreasingAndPerApplication) {
  GitSnapshotGenerations shared;
  constexpr int kThreads = 4;
  constexpr int kDraws = 2000;
  std::vector<std::vector<std::uint64_t>> drawn(kThreads);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kDraws; ++i) drawn[t].push_back(shared.next());
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  std::set<std::uint64_t> all;
  for (const auto& numbers : drawn) {
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    all.insert(numbers.begin(), numbers.end());
  }
  EXPECT_EQ(all.size(), std::size_t{kThreads * kDraws});
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), std::uint64_t{kThreads * kDraws});

  test::FixtureRepo repo;
  repo.commit("a.txt", "a", "one");
  const auto context = [&] {
    const auto performance = std::make_shared<PerformanceRecorder>();
    GitContext git{std::make_shared<AuthorizedLocalRoots>(),
                   create_ssh_session_registry(nullptr, performance),
                   std::make_shared<GitRootCache>(),
                   {},
                   std::make_shared<GitSnapshotGenerations>(),
                   performance};
    authorize_local_root(*git.roots, repo.dir().string());
    return git;
  };
  const GitContext first = context();
  const GitContext second = context();
  const Place target = Place::local(repo.dir().string());
  const std::string folder = repo.dir().string();
  EXPECT_EQ(read_git_status(first, target, folder).generation, 1u);
  EXPECT_EQ(read_git_head(first, target, folder).generation, 2u);
  EXPECT_EQ(read_git_status(first, target, folder).generation, 3u);
  EXPECT_EQ(read_git_status(second, target, folder).generation, 1u);
}

std::string status_of(const test::FixtureRepo& repo) {
  return repo.git({"status", "--porcelain=v2", "--branch", "-z", "--show-stash"});
}

TEST(PorcelainStatus, RealRepositories) {
  {
    test::FixtureRepo unborn;
    unborn.write("x", "x");
    const LocalGitExecutor executor(unborn.dir());
    const GitStatusSnapshot s = parse_porcelain_v2_status(executor, status_of(unborn));
    EXPECT_EQ(s.head, std::nullopt);
    EXPECT_EQ(s.branch, "main");
    ASSERT_EQ(s.files.size(), 1u);
    EXPECT_EQ(s.files[0].path, test::canonical_text(unborn.dir()) + "/x");
  }
  {
    test::FixtureRepo sha256({"--object-format=sha256"});
    const std::string head = sha256.commit("a.txt", "a", "one");
    EXPECT_EQ(head.size(), 64u);
    sha256.git({"checkout", "-q", "--detach"});
    sha256.write("a.txt", "changed");
    sha256.git({"mv", "a.txt", "b.txt"});
    sha256.git({"stash", "-q"});
    sha256.git({"stash", "apply", "-q", "--index"});
    const GitStatusSnapshot s = parse_porcelain_v2_status(LocalGitExecutor(sha256.dir()), status_of(sha256));
    EXPECT_EQ(s.head, head);
    EXPECT_EQ(s.branch, std::nullopt);
    EXPECT_EQ(s.stash_count, 1u);
    ASSERT_EQ(s.files.size(), 1u);
    EXPECT_EQ(s.files[0].status, "RM");
    EXPECT_EQ(s.files[0].relative_path, "b.txt");
    EXPECT_EQ(s.files[0].old_relative_path, "a.txt");
  }
  {
    test::FixtureRepo library;
    library.commit("lib.txt", "v1", "lib");
    test::FixtureRepo app;
    app.commit("app.txt", "a", "app");
    app.git({"submodule", "add", "-q", library.dir().string(), "lib"});
    app.git({"commit", "-q", "-m", "sub"});
    app.write("lib/lib.txt", "v2");
    const GitStatusSnapshot s = parse_porcelain_v2_status(LocalGitExecutor(app.dir()), status_of(app));
    ASSERT_EQ(s.files.size(), 1u);
    EXPECT_TRUE(s.files[0].submodule);
    EXPECT_EQ(s.files[0].relative_path, "lib");
  }
}

}  // namespace
}  // namespace qv
