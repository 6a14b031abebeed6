// The walker and the matcher against ripgrep on the same tree, wherever the
// two define the same thing: the set of files listed, and the set of match
// spans found, for each combination of options below.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <tuple>

#include "json/json.h"
#include "search_fixture.h"
#include "support/services.h"
#include "workspace_search/engine.h"
#include "workspace_search/file_list.h"

namespace qv {
namespace {

using test::put;

bool have_ripgrep() { return std::system("rg --version >/dev/null 2>&1") == 0; }

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Sets variables for the life of the object and puts the old values back.
class ScopedEnv {
 public:
  void set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first, it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first);
      }
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

struct Variant {
  const char* name;
  bool ignore_files = true;
  bool global = true;
  bool hidden = false;
  bool follow = false;
  std::vector<std::string> include;
  std::vector<std::string> exclude;
};

std::string rg_flags(const Variant& v) {
  std::string flags = " --no-config --no-require-git --no-messages";
  if (!v.ignore_files) flags += " --no-ignore";
  if (!v.global) flags += " --no-ignore-global";
  if (v.hidden) flags += " --hidden";
  if (v.follow) flags += " --follow";
  for (const auto& glob : v.include) flags += " -g '" + glob + "'";
  for (const auto& glob : v.exclude) flags += " -g '!" + glob + "'";
  return flags;
}

WorkspaceSearchOptions options_of(const Variant& v) {
  WorkspaceSearchOptions options;
  options.use_ignore_files = v.ignore_files;
  options.use_global_ignore_files = v.global;
  options.search_hidden = v.hidden;
  options.follow_symlinks = v.follow;
  options.include = v.include;
  options.exclude = v.exclude;
  options.max_results = 100000;
  return options;
}

class RipgrepAgreement : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_ripgrep()) {
      if (test::running_in_ci()) FAIL() << "ripgrep (rg) is not installed";
      GTEST_SKIP() << "ripgrep (rg) is not installed";
    }
    const auto base = std::filesystem::canonical(dir_.path());
    outer_ = base / "outer";
    root_ = outer_ / "work";
    env_.set("HOME", (base / "home").string());
    env_.set("XDG_CONFIG_HOME", (base / "config").string());
    build_tree(base);
  }

  void build_tree(const std::filesystem::path& base) {
    // Global excludes named by core.excludesFile in ~/.gitconfig.
    put(base / "home/.gitconfig", "[user]\n\tname = x\n[core]\n\texcludesFile = ~/global-ignore\n");
    put(base / "home/global-ignore", "*.tmp\n/only-top.cfg\n");
    // The folder above the root is a repository with its own rules.
    std::filesystem::create_directories(outer_ / ".git/info");
    put(outer_ / ".git/info/exclude", "excluded-by-info.txt\n");
    put(outer_ / ".gitignore", "*.bak\nwork/parent-anchored.txt\n!keep.bak\n");
    put(root_ / ".gitignore",
        "# rules of the root\n"
        "/build/\n"
        "logs/\n"
        "*.log\n"
        "!important.log\n"
        "docs/**/draft-*.md\n"
        "**/cache/*.dat\n"
        "gen/**\n"
        "!.keep\n"
        "space\\ name.txt\n"
        "\\#literal.txt\n");
    put(root_ / ".ignore", "!wanted.tmp\nsecret/\n");
    put(root_ / "src/.gitignore", "!*.log\nlocal-only.txt\n");
    put(root_ / "src/.ignore", "ignored-by-dot-ignore.ts\n");
    // A nested repository: rules of the folders above it stop at its root.
    std::filesystem::create_directories(root_ / "vendor/lib/.git");
    put(root_ / "vendor/lib/.gitignore", "*.o\n");

    std::mt19937 random(12345);
    const char* words[] = {"foo", "Foo", "FOO", "bar", "baz", "foobar", "needle", "Needle", "ação", "Ação",
                           "naïve", "x1", "y22", "foo_bar", "bar-baz", "κόσμος", "ΚΌΣΜΟΣ", "tab\tfoo", "é"};
    const auto text = [&](int lines) {
      std::string out;
      for (int l = 0; l < lines; ++l) {
        const int n = static_cast<int>(random() % 8);
        for (int w = 0; w < n; ++w) {
          if (w) out += ' ';
          out += words[random() % std::size(words)];
        }
        out += (random() % 5 == 0) ? "\r\n" : "\n";
      }
      return out;
    };
    const char* files[] = {
        "a.txt", "b.md", "src/main.ts", "src/util/x.ts", "src/app.log", "src/local-only.txt",
        "src/ignored-by-dot-ignore.ts", "build/out.txt", "sub/build/kept.txt", "logs/a.txt", "x/logs/b.txt",
        "server.log", "important.log", "docs/a/draft-1.md", "docs/a/final.md", "docs/draft-2.md", "a/cache/x.dat",
        "cache/y.dat", "gen/a/b.c", "keep.bak", "old.bak", "parent-anchored.txt", "excluded-by-info.txt", "w.tmp",
        "wanted.tmp", "only-top.cfg", "deeper/only-top.cfg", "secret/s.txt", ".hidden.txt", ".config/c.txt",
        ".keep", "space name.txt", "#literal.txt", "vendor/lib/a.o", "vendor/lib/b.c", "vendor/lib/c.log",
        "vendor/lib/old.bak", "ünï/cödé.txt", "bin/data.bin"};
    for (const char* name : files) put(root_ / name, text(20 + static_cast<int>(random() % 40)));
    put(root_ / "bin/data.bin", std::string("\0\0binary foo\n", 13));
    put(root_ / "empty.txt", "");
    std::filesystem::create_symlink(root_ / "a.txt", root_ / "link-to-a.txt");
    std::filesystem::create_symlink(root_ / "src", root_ / "link-to-src");
    std::filesystem::create_symlink(root_, root_ / "src/util/loop");
  }

  std::set<std::string> rg_files(const Variant& v) {
    const std::string out = run("cd '" + root_.string() + "' && rg --files" + rg_flags(v) + " 2>/dev/null");
    std::set<std::string> files;
    std::size_t start = 0;
    while (start < out.size()) {
      const std::size_t end = out.find('\n', start);
      files.insert(out.substr(start, end - start));
      start = end + 1;
    }
    return files;
  }

  using Span = std::tuple<std::string, std::uint64_t, std::uint64_t>;

  std::set<Span> rg_matches(const Variant& v, const std::string& flags, const std::string& pattern) {
    const std::string out =
        run("cd '" + root_.string() + "' && rg --json" + rg_flags(v) + " " + flags + " -e '" + pattern + "' 2>/dev/null");
    std::set<Span> spans;
    std::size_t start = 0;
    while (start < out.size()) {
      const std::size_t end = out.find('\n', start);
      const Json message = Json::parse(out.substr(start, end - start));
      start = end + 1;
      if (message["type"] != "match") continue;
      const auto& data = message["data"];
      const std::uint64_t line = data["absolute_offset"].get<std::uint64_t>();
      for (const auto& sub : data["submatches"]) {
        spans.emplace(data["path"]["text"].get<std::string>(), line + sub["start"].get<std::uint64_t>(),
                      line + sub["end"].get<std::uint64_t>());
      }
    }
    return spans;
  }

  std::set<Span> our_matches(const Variant& v, const std::string& query, WorkspaceSearchOptions options) {
    test::EventLog log;
    LocalSearchJob job;
    job.emit = log.sink();
    job.root = root_;
    job.query = query;
    job.options = std::move(options);
    job.threads = 4;
    const auto stats = run_local_workspace_search(job);
    EXPECT_FALSE(stats.limit_reached);
    std::set<Span> spans;
    for (const auto& match : log.matches()) {
      spans.emplace(match.relative_path, match.ranges[0].start_byte, match.ranges[0].end_byte);
    }
    return spans;
  }

  test::TempDir dir_;
  ScopedEnv env_;
  std::filesystem::path outer_;
  std::filesystem::path root_;
};

const Variant kVariants[] = {
    {"defaults"},
    {"no ignore files", false},
    {"no global ignore", true, false},
    {"hidden", true, true, true},
    {"follow links", true, true, false, true},
    {"hidden, no ignore, follow", false, true, true, true},
    // ripgrep's globs outrank its ignore rules while ours filter what the
    // walk yields; with the ignore rules and hidden skipping off the two agree.
    {"include and exclude", false, true, true, false, {"*.ts", "*.txt"}, {"*.md", "logs/**"}},
    {"include folder", false, true, true, false, {"src/**"}, {}},
};

TEST_F(RipgrepAgreement, FileListsMatch) {
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    std::set<std::string> ours;
    for (const auto& entry : list_local_workspace_files(root_, options_of(v), 3)) {
      EXPECT_TRUE(ours.insert(entry.relative_path).second) << "listed twice: " << entry.relative_path;
    }
    const auto expected = rg_files(v);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(ours, expected);
  }
}

TEST_F(RipgrepAgreement, MatchSetsMatch) {
  struct Query {
    const char* name;
    std::string query;
    bool regex;
    SearchCaseMode mode;
    bool whole_word;
    std::string rg_flags;
    std::string rg_pattern;
  };
  const Query queries[] = {
      {"literal", "foo", false, SearchCaseMode::Sensitive, false, "-s -F", "foo"},
      {"smart case, lower", "needle", false, SearchCaseMode::Smart, false, "-S -F", "needle"},
      {"smart case, upper", "Foo", false, SearchCaseMode::Smart, false, "-S -F", "Foo"},
      {"insensitive unicode", "ação", false, SearchCaseMode::Insensitive, false, "-i -F", "ação"},
      {"insensitive greek", "κόσμος", false, SearchCaseMode::Insensitive, false, "-i -F", "κόσμος"},
      {"regex", "fo+\\w*|\\d+", true, SearchCaseMode::Sensitive, false, "-s", "fo+\\w*|\\d+"},
      {"regex anchors", "^bar|baz$", true, SearchCaseMode::Sensitive, false, "-s", "^bar|baz$"},
      {"regex class", "[[:alpha:]]+-[a-z]+", true, SearchCaseMode::Sensitive, false, "-s", "[[:alpha:]]+-[a-z]+"},
      {"whole word", "bar", false, SearchCaseMode::Sensitive, true, "-s -w -F", "bar"},
      {"whole word unicode", "é", false, SearchCaseMode::Sensitive, true, "-s -w -F", "é"},
      {"whole word regex", "foo\\w*", true, SearchCaseMode::Insensitive, true, "-i -w", "foo\\w*"},
  };
  const Variant variants[] = {kVariants[0], kVariants[5], kVariants[6]};
  for (const Variant& v : variants) {
    for (const Query& q : queries) {
      SCOPED_TRACE(std::string(v.name) + " / " + q.name);
      auto options = options_of(v);
      options.regex = q.regex;
      options.case_mode = q.mode;
      options.whole_word = q.whole_word;
      const auto expected = rg_matches(v, q.rg_flags, q.rg_pattern);
      EXPECT_FALSE(expected.empty());
      EXPECT_EQ(our_matches(v, q.query, options), expected);
    }
  }
}

}  // namespace
}  // namespace qv
