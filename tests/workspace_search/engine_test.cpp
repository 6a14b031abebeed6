#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "runtime/waits.h"
#include "search_fixture.h"
#include "workspace_search/engine.h"

namespace qv {
namespace {

using Kind = WorkspaceSearchEventKind;
using test::SearchTree;

std::set<std::string> relative_paths(const std::vector<WorkspaceSearchMatch>& matches) {
  std::set<std::string> out;
  for (const auto& match : matches) out.insert(match.relative_path);
  return out;
}

class LocalSearchEngine : public SearchTree {};

// The scheduling the kernel keeps for the calling thread: policy, nice value
// and time slice (struct sched_attr, first version).
struct Scheduling {
  std::uint32_t size, policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime, deadline, period;

  static Scheduling now() {
    Scheduling out{};
    EXPECT_EQ(::syscall(SYS_sched_getattr, 0, &out, sizeof out, 0), 0);
    return out;
  }
};

TEST_F(LocalSearchEngine, StreamsBatchesThenOneTerminalEvent) {
  std::string many;
  for (int i = 0; i < 40; ++i) many += "needle line\n";
  file("a/many.txt", many);
  file("b/one.txt", "x\nneedle\n");
  file("c/none.txt", "nothing here\n");
  auto job = this->job("needle");
  job.threads = 4;
  const WorkspaceSearchStats stats = run_local_workspace_search(job);

  const auto kinds = log_.kinds();
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds.front(), Kind::Started);
  EXPECT_EQ(log_.events.front().engine, std::string(kLocalEngineLabel));
  EXPECT_EQ(kinds.back(), Kind::Completed);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Kind::Completed), 1);
  for (std::size_t i = 1; i + 1 < kinds.size(); ++i) {
    EXPECT_TRUE(kinds[i] == Kind::Batch || kinds[i] == Kind::Progress);
  }
  // Every batch but the last holds at least 32 hits.
  std::vector<std::size_t> sizes;
  for (const auto& event : log_.events) {
    if (event.kind == Kind::Batch) sizes.push_back(event.matches.size());
  }
  for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_GE(sizes[i], 32u);

  const auto matches = log_.matches();
  EXPECT_EQ(matches.size(), 41u);
  EXPECT_EQ(relative_paths(matches), (std::set<std::string>{"a/many.txt", "b/one.txt"}));
  EXPECT_EQ(stats.files_scanned, 3u);
  EXPECT_EQ(stats.matches, 41u);
  EXPECT_FALSE(stats.limit_reached);
  const auto last = log_.last();
  EXPECT_EQ(last.stats, stats);
  EXPECT_EQ(last.generation, 7u);
  EXPECT_EQ(last.workspace_root, dir_.path().string());
  for (const auto& match : matches) {
    EXPECT_EQ(match.path, (root() / match.relative_path).string());
    EXPECT_EQ(match.source, WorkspaceEntrySource::Local);
  }
}

TEST_F(LocalSearchEngine, ResultLimitIsExactAndEndsPartial) {
  for (int i = 0; i < 6; ++i) file("f" + std::to_string(i) + ".txt", "hit hit\n");
  struct Case {
    std::uint64_t max_results;
    std::uint64_t expected;
    bool partial;
  };
  for (const Case c : {Case{12, 12, true}, Case{5, 5, true}, Case{0, 1, true}, Case{13, 12, false}}) {
    SCOPED_TRACE(c.max_results);
    log_.events.clear();
    WorkspaceSearchOptions options;
    options.max_results = c.max_results;
    auto job = this->job("hit", options);
    job.threads = 3;
    const auto stats = run_local_workspace_search(job);
    EXPECT_EQ(stats.matches, c.expected);
    EXPECT_EQ(log_.matches().size(), c.expected);
    EXPECT_EQ(stats.limit_reached, c.partial);
    EXPECT_EQ(stats.truncated, c.partial);
    const auto last = log_.last();
    EXPECT_EQ(last.kind, c.partial ? Kind::Partial : Kind::Completed);
    if (c.partial) {
      EXPECT_EQ(last.message, "O limite de resultados foi atingido; os resultados são parciais.");
    }
  }
}

// A file with matches keeps the walk's thread where it lay: once the thread
// has left a large branch without matches for a folder listed before it,
// it reads on in that folder, where one file in four matches, up to its
// first results instead of going back to the branch after a while.
TEST_F(LocalSearchEngine, ReadsOnWhereItFindsMatches) {
  for (int s = 0; s < 4; ++s) {
    for (int f = 0; f < 40; ++f) {
      file("h/s" + std::to_string(s) + "/m" + std::to_string(f) + ".txt", f % 4 == 0 ? "a needle\n" : "a pin\n");
    }
  }
  for (int b = 0; b < 6; ++b) {
    for (int c = 0; c < 5; ++c) {
      for (int f = 0; f < 40; ++f) {
        file("b" + std::to_string(b) + "/c" + std::to_string(c) + "/f" + std::to_string(f) + ".txt", "nothing\n");
      }
    }
  }
  test::listed_at(root() / "h", true);
  WorkspaceSearchOptions options;
  options.max_results = kSearchBatchSize;
  auto job = this->job("needle", options);
  job.threads = 1;
  const auto stats = run_local_workspace_search(job);
  EXPECT_TRUE(stats.limit_reached);
  // The 32 files it missed in a row in the branch, then at most every file
  // of the folder with the matches.
  EXPECT_LE(stats.files_scanned, 32u + 160u);
}

TEST_F(LocalSearchEngine, SizeBinaryAndEncodingTestsCountWhatTheySkip) {
  file("size/exact.txt", std::string(1023, 'a') + "Z");  // 1,024 bytes: searched
  file("size/over.txt", std::string(1024, 'a') + "Z");   // 1,025 bytes: too large
  WorkspaceSearchOptions small;
  small.max_file_size = 10;  // acts as 1,024
  small.case_mode = SearchCaseMode::Sensitive;
  small.include = {"size/**"};
  auto stats = run_local_workspace_search(job("Z", small));
  EXPECT_EQ(stats.files_scanned, 1u);
  EXPECT_EQ(stats.large_skipped, 1u);
  EXPECT_EQ(relative_paths(log_.matches()), (std::set<std::string>{"size/exact.txt"}));

  std::string nul_at_8191(8191, 'a');
  nul_at_8191 += '\0';
  nul_at_8191 += "Z";
  file("nul8191.txt", nul_at_8191);
  std::string nul_at_8192(8192, 'a');
  nul_at_8192 += '\0';
  nul_at_8192 += "Z";
  file("nul8192.txt", nul_at_8192);
  file("utf16.txt", std::string("\xFF\xFEZ\0", 4));
  file("latin1.txt", "caf\xE9 Z");
  file("bom.txt", "\xEF\xBB\xBFZ");
  // Broken sequences far from the hit, and inside what would be the hit.
  file("late_invalid.txt", std::string("Z ok\n") + std::string(20000, 'a') + "\xC3(");
  file("straddle.txt", "xZ\xE2\x82y\n");
  file("surrogate.txt", "Z \xED\xA0\x80\n");
  log_.events.clear();
  WorkspaceSearchOptions defaults;
  defaults.case_mode = SearchCaseMode::Sensitive;
  defaults.exclude = {"size/**"};
  stats = run_local_workspace_search(job("Z", defaults));
  EXPECT_EQ(stats.files_scanned, 2u);
  EXPECT_EQ(stats.binary_skipped, 6u);
  EXPECT_EQ(stats.large_skipped, 0u);
  EXPECT_EQ(relative_paths(log_.matches()), (std::set<std::string>{"nul8192.txt", "bom.txt"}));

  // The same files under a regex that spans the broken bytes, and one whose
  // only fixed part is in an invalid file: still nothing from them.
  for (const char* query : {"Z.*y", "Z[^\\n]*$", "\\w*Z"}) {
    SCOPED_TRACE(query);
    log_.events.clear();
    WorkspaceSearchOptions regex = defaults;
    regex.regex = true;
    stats = run_local_workspace_search(job(query, regex));
    EXPECT_EQ(stats.binary_skipped, 6u);
    for (const auto& match : log_.matches()) {
      EXPECT_TRUE(match.relative_path == "nul8192.txt" || match.relative_path == "bom.txt") << match.relative_path;
    }
  }
  for (const auto& match : log_.matches()) {
    if (match.relative_path == "bom.txt") {
      EXPECT_EQ(match.ranges[0].start_byte, 3u);  // the mark stays part of the text
      EXPECT_EQ(match.column, 2u);
    }
  }
}

TEST_F(LocalSearchEngine, BuffersReplaceTheirFilesOnDisk) {
  file("a.ts", "needle on disk\n");
  file("b.ts", "needle on disk\n");
  file("c.md", "needle\n");
  auto job = this->job("needle");
  const std::string r = root().string();
  job.buffers = {
      {r + "/a.ts", "edited needle\n", true},
      {r + "/b.ts", "saved needle\n", false},
      {r + "/c.md", "no match here\n", false},
      {r + "/new.ts", "needle in an unsaved file\n", true},
      {"/elsewhere/x.ts", "needle\n", true},
  };
  job.options.exclude = {"*.md"};
  const auto stats = run_local_workspace_search(job);
  const auto matches = log_.matches();
  ASSERT_EQ(matches.size(), 3u);
  EXPECT_EQ(matches[0].relative_path, "a.ts");
  EXPECT_EQ(matches[0].preview, "edited needle");
  EXPECT_EQ(matches[0].source, WorkspaceEntrySource::UnsavedBuffer);
  EXPECT_EQ(matches[1].relative_path, "b.ts");
  EXPECT_EQ(matches[1].source, WorkspaceEntrySource::Local);
  EXPECT_EQ(matches[2].relative_path, "new.ts");
  // Three buffers searched; c.md is excluded but still keeps its disk copy out.
  EXPECT_EQ(stats.files_scanned, 3u);
}

TEST_F(LocalSearchEngine, LinksOutsideTheRootAreCountedOnlyWhenFollowed) {
  test::TempDir outside;
  test::put(outside / "secret.txt", "needle\n");
  test::put(outside / "dir/inner.txt", "needle\n");
  file("in.txt", "needle\n");
  std::filesystem::create_symlink(outside / "secret.txt", dir_.path() / "link.txt");
  std::filesystem::create_symlink(outside / "dir", dir_.path() / "linkdir");
  std::filesystem::create_symlink(dir_.path() / "in.txt", dir_.path() / "inside-link.txt");

  auto stats = run_local_workspace_search(job("needle"));
  EXPECT_EQ(stats.files_skipped, 0u);
  EXPECT_EQ(relative_paths(log_.matches()), (std::set<std::string>{"in.txt"}));

  log_.events.clear();
  WorkspaceSearchOptions follow;
  follow.follow_symlinks = true;
  stats = run_local_workspace_search(job("needle", follow));
  EXPECT_EQ(stats.files_skipped, 2u);
  EXPECT_EQ(relative_paths(log_.matches()), (std::set<std::string>{"in.txt", "inside-link.txt"}));
}

TEST_F(LocalSearchEngine, EmptyFolderEndsWithNoMatch) {
  const auto stats = run_local_workspace_search(job("anything"));
  EXPECT_EQ(log_.kinds(), (std::vector<Kind>{Kind::Started, Kind::NoMatch}));
  EXPECT_EQ(stats.files_scanned + stats.files_skipped + stats.binary_skipped + stats.large_skipped + stats.matches, 0u);
}

TEST_F(LocalSearchEngine, CancelledBeforeStartStillSendsStartedThenCanceled) {
  file("a.txt", "needle\n");
  auto job = this->job("needle");
  job.buffers = {{root().string() + "/a.txt", "needle\n", true}};
  job.token.cancel();
  const auto stats = run_local_workspace_search(job);
  EXPECT_EQ(log_.kinds(), (std::vector<Kind>{Kind::Started, Kind::Canceled}));
  EXPECT_EQ(stats.files_scanned, 0u);
  EXPECT_TRUE(log_.last().stats);
}

TEST_F(LocalSearchEngine, CancelDuringTheWalkEndsWithCanceledAndHoldsBackPending) {
  for (int i = 0; i < 3000; ++i) file("d" + std::to_string(i % 30) + "/f" + std::to_string(i) + ".txt", "needle\n");
  auto job = this->job("needle");
  job.threads = 2;
  std::atomic<bool> cancelled{false};
  const SearchEventSink inner = job.emit;
  job.emit = [&](const WorkspaceSearchEvent& event) {
    inner(event);
    if (event.kind == Kind::Batch && !cancelled.exchange(true)) job.token.cancel();
  };
  const auto stats = run_local_workspace_search(job);
  const auto kinds = log_.kinds();
  EXPECT_EQ(kinds.back(), Kind::Canceled);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Kind::Canceled), 1);
  EXPECT_LT(stats.files_scanned, 3000u);
  // Matches counted but not yet sent stay undelivered (fewer than one batch).
  EXPECT_LT(stats.matches - log_.matches().size(), 32u);
}

TEST_F(LocalSearchEngine, ProgressIsThrottled) {
  for (int i = 0; i < 50; ++i) file("f" + std::to_string(i) + ".txt", "x\n");
  override_wait(kSearchProgressInterval.name, std::chrono::milliseconds(0));
  auto job = this->job("x");
  job.threads = 1;
  run_local_workspace_search(job);
  override_wait(kSearchProgressInterval.name, std::nullopt);
  std::size_t progress = 0;
  for (const auto& event : log_.events) {
    if (event.kind != Kind::Progress) continue;
    ++progress;
    ASSERT_TRUE(event.stats);
    EXPECT_TRUE(event.matches.empty());
  }
  EXPECT_EQ(progress, 50u);  // one per searched file once the pause is zero

  log_.events.clear();
  override_wait(kSearchProgressInterval.name, std::chrono::hours(1));
  run_local_workspace_search(job);
  override_wait(kSearchProgressInterval.name, std::nullopt);
  const auto kinds = log_.kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Kind::Progress), 0);
}

TEST_F(LocalSearchEngine, BadInputsFailBeforeAnyEvent) {
  struct Case {
    std::string query;
    WorkspaceSearchOptions options;
    std::string message;
  };
  WorkspaceSearchOptions bad_include;
  bad_include.include = {"src/[a"};
  WorkspaceSearchOptions bad_exclude;
  bad_exclude.exclude = {"{x"};
  WorkspaceSearchOptions lookahead;
  lookahead.regex = true;
  const Case cases[] = {
      {"", {}, "Digite um termo para pesquisar."},
      {"a(?=b)", lookahead, "Regex invalida: look-around, including look-ahead and look-behind, is not supported"},
      {"x", bad_include,
       "Glob de include invalido (src/[a): error parsing glob 'src/[a': unclosed character class; missing ']'"},
      {"x", bad_exclude,
       "Glob de exclude invalido ({x): error parsing glob '{x': unclosed alternate group; missing '}' (maybe escape "
       "'{' with '[{]'?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      run_local_workspace_search(job(c.query, c.options));
      ADD_FAILURE() << "ran";
    } catch (const AppError& error) {
      EXPECT_EQ(error.message, c.message);
    }
    EXPECT_TRUE(log_.events.empty());
  }
  auto gone = job("x");
  gone.root = dir_.path() / "missing";
  try {
    run_local_workspace_search(gone);
    ADD_FAILURE() << "ran";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::Internal);
  }
}

TEST_F(LocalSearchEngine, WalkErrorsAreCountedAsSkipped) {
  file("ok.txt", "needle\n");
  file("dir/a.txt", "needle\n");
  std::filesystem::create_symlink(dir_.path() / "missing.txt", dir_.path() / "dangling.txt");
  std::filesystem::create_symlink(dir_.path(), dir_.path() / "dir" / "loop");
  WorkspaceSearchOptions follow;
  follow.follow_symlinks = true;
  const auto stats = run_local_workspace_search(job("needle", follow));
  EXPECT_EQ(stats.files_skipped, 2u);  // the broken link and the loop
  EXPECT_EQ(stats.matches, 2u);
  EXPECT_EQ(log_.last().kind, Kind::Completed);
}

// The ignore files above the root are read while the walk's threads start,
// on the thread that then sends: one it cannot parse is still counted, its
// lines that did parse still apply, and the search answers, whether one
// thread walks or several.
TEST_F(LocalSearchEngine, AnIgnoreFileAboveTheRootThatCannotBeParsedIsCountedAndTheSearchAnswers) {
  file(".ignore", "*.log\n[z-a]\n");
  file("tree/a.txt", "needle\n");
  file("tree/b.log", "needle\n");
  file("tree/d/c.txt", "needle\n");
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    log_.events.clear();
    WorkspaceSearchOptions options;
    options.use_global_ignore_files = false;
    auto job = this->job("needle", options);
    job.root = root() / "tree";
    job.threads = threads;
    const auto stats = run_local_workspace_search(job);
    EXPECT_EQ(stats.files_skipped, 1u);  // the ignore file
    EXPECT_EQ(stats.matches, 2u);
    EXPECT_EQ(relative_paths(log_.matches()), (std::set<std::string>{"a.txt", "d/c.txt"}));
    EXPECT_EQ(log_.last().kind, Kind::Completed);
  }
}

// The engine runs on a thread lent by the pool: whatever scheduling it asks
// for while its walk runs, the thread has its own back once the search ends,
// also when the search ends early.
TEST_F(LocalSearchEngine, GivesTheThreadItsSchedulingBack) {
  std::string many;
  for (int i = 0; i < 40; ++i) many += "needle line\n";
  file("a/many.txt", many);
  struct Case {
    const char* name;
    std::uint64_t max_results;
  };
  for (const Case& c : {Case{"to the end", 10000}, Case{"stopped at the limit", 3}}) {
    SCOPED_TRACE(c.name);
    const Scheduling before = Scheduling::now();
    std::uint64_t slice_while_sending = 0;
    auto job = this->job("needle");
    job.options.max_results = c.max_results;
    job.threads = 2;
    const auto sink = job.emit;
    job.emit = [&](const WorkspaceSearchEvent& event) {
      if (event.kind == Kind::Batch) slice_while_sending = Scheduling::now().runtime;
      sink(event);
    };
    run_local_workspace_search(job);
    const Scheduling after = Scheduling::now();
    EXPECT_EQ(after.policy, before.policy);
    EXPECT_EQ(after.nice, before.nice);
    EXPECT_EQ(after.runtime, before.runtime);
    // Kernels with a slice per task report the short one the sender asked for.
    EXPECT_LE(slice_while_sending, before.runtime);
  }
}

}  // namespace
}  // namespace qv
