#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.h"
#include "remote_search/collector.h"
#include "remote_search/grep_lines.h"

namespace qv {
namespace {

std::string rg_match(const std::string& path, std::uint64_t line, const std::string& text, std::uint64_t start,
                     std::uint64_t end, std::uint64_t absolute = 0) {
  Json record{{"type", "match"},
              {"data",
               {{"path", {{"text", path}}},
                {"lines", {{"text", text + "\n"}}},
                {"line_number", line},
                {"absolute_offset", absolute},
                {"submatches", Json::array({Json{{"match", {{"text", "x"}}}, {"start", start}, {"end", end}}})}}}};
  return record.dump() + "\n";
}

class Collector : public ::testing::Test {
 protected:
  RemoteSearchCollector make(RemoteSearchEngine mode, std::uint64_t limit = 100, WorkspaceSearchOptions options = {},
                             std::string query = "foo") {
    return new_remote_search_collector([this](const WorkspaceSearchEvent& event) { events_.push_back(event); },
                                       "r1", 7, WorkspaceSearchIdentity{"ctx", "/srv/app", "q1"}, mode,
                                       std::move(query), std::move(options), limit, {"/srv/app/open.txt"});
  }
  std::vector<WorkspaceSearchMatch> all_matches() const {
    std::vector<WorkspaceSearchMatch> out;
    for (const auto& event : events_) {
      EXPECT_EQ(event.kind, WorkspaceSearchEventKind::Batch);
      EXPECT_EQ(event.generation, 7u);
      out.insert(out.end(), event.matches.begin(), event.matches.end());
    }
    return out;
  }
  std::vector<WorkspaceSearchEvent> events_;
};

TEST_F(Collector, RgRecordsSplitAnywhereGiveTheSameMatches) {
  const std::string output = rg_match("./src/a.txt", 3, "héllo wörld", 7, 13, 100) +
                             R"({"type":"summary","data":{}})" "\n" + rg_match("src/b.txt", 1, "foo", 0, 3);
  std::vector<WorkspaceSearchMatch> whole;
  {
    auto collector = make(RemoteSearchEngine::Ripgrep);
    push_remote_output(collector, output);
    finish_remote_output(collector);
    whole = all_matches();
    events_.clear();
  }
  ASSERT_EQ(whole.size(), 2u);
  const WorkspaceSearchMatch& first = whole[0];
  EXPECT_EQ(first.path, "/srv/app/src/a.txt");
  EXPECT_EQ(first.relative_path, "src/a.txt");
  EXPECT_EQ(first.line, 3u);
  EXPECT_EQ(first.preview, "héllo wörld");
  ASSERT_EQ(first.ranges.size(), 1u);
  EXPECT_EQ(first.ranges[0], (SearchMatchRange{3, 7, 3, 12, 107, 113}));
  EXPECT_EQ(first.column, 7u);
  EXPECT_EQ(first.source, WorkspaceEntrySource::Remote);

  // One byte at a time (through the middle of every character), and with
  // CRLF endings and no final newline.
  for (const bool crlf : {false, true}) {
    std::string variant = output;
    if (crlf) {
      std::string with_cr;
      for (char c : output) {
        if (c == '\n') with_cr += '\r';
        with_cr += c;
      }
      variant = with_cr.substr(0, with_cr.size() - 2);
    }
    auto collector = make(RemoteSearchEngine::Ripgrep);
    for (char c : variant) push_remote_output(collector, std::string_view(&c, 1));
    finish_remote_output(collector);
    const auto again = all_matches();
    ASSERT_EQ(again.size(), 2u) << crlf;
    EXPECT_EQ(again[0].ranges, whole[0].ranges);
    EXPECT_EQ(again[1].path, whole[1].path);
    events_.clear();
  }
}

TEST_F(Collector, DropsRecordsOutsideTheRootOrFilteredOut) {
  WorkspaceSearchOptions options;
  options.include = {"*.txt"};
  options.exclude = {"*.min.txt"};
  auto collector = make(RemoteSearchEngine::Ripgrep, 100, options);
  for (const std::string path : {"../etc/passwd.txt", "/etc/passwd.txt", "a.min.txt", "x.js", ".cache/x.txt",
                                 "src/.tmp/y.txt", "open.txt", "src/notes.txt"}) {
    push_remote_output(collector, rg_match(path, 1, "foo", 0, 3));
  }
  push_remote_output(collector, "not json\n{\"type\":\"match\",\"data\":{\"path\":{\"bytes\":\"AA==\"}}}\n");
  finish_remote_output(collector);
  const auto matches = all_matches();
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].relative_path, "src/notes.txt");
  EXPECT_EQ(collector.stats.matches, 1u);
}

TEST_F(Collector, SendsBatchesOf32AndCountsFilesOnce) {
  for (const std::size_t total : {32u, 33u}) {
    events_.clear();
    auto collector = make(RemoteSearchEngine::Ripgrep);
    for (std::size_t i = 0; i < total; ++i) push_remote_output(collector, rg_match("a.txt", i + 1, "foo", 0, 3));
    const std::size_t while_streaming = events_.size();
    finish_remote_output(collector);
    EXPECT_EQ(while_streaming, 1u) << total;
    EXPECT_EQ(events_.size(), total == 32 ? 1u : 2u);
    EXPECT_EQ(events_.back().matches.size(), total == 32 ? 32u : 1u);
    EXPECT_EQ(collector.stats.files_scanned, 1u);
    EXPECT_EQ(collector.stats.matches, total);
  }
}

TEST_F(Collector, StopsAcceptingAtTheLimitAndAsksTheCommandToStop) {
  struct Case {
    std::size_t lines;
    bool trailing_record;
    bool limit_reached;
  };
  for (const Case c : {Case{8, false, true}, Case{5, false, false}, Case{5, true, true}}) {
    events_.clear();
    auto collector = make(RemoteSearchEngine::Ripgrep, 5);
    int stop_requests = 0;
    collector.on_limit_reached = [&] { ++stop_requests; };
    for (std::size_t i = 0; i < c.lines; ++i) push_remote_output(collector, rg_match("a.txt", i + 1, "foo", 0, 3));
    if (c.trailing_record) push_remote_output(collector, "{\"type\":\"summary\"}\n");
    finish_remote_output(collector);
    EXPECT_EQ(collector.stats.matches, 5u);
    EXPECT_EQ(collector.stats.limit_reached, c.limit_reached) << c.lines;
    EXPECT_EQ(stop_requests, c.limit_reached ? 1 : 0);
    EXPECT_EQ(all_matches().size(), 5u);
  }
}

TEST_F(Collector, ReadsGrepRecords) {
  using namespace std::string_literals;
  struct Case {
    RemoteSearchEngine mode;
    std::string record;
    std::optional<std::uint32_t> line_number;
    std::string relative;
    std::uint32_t column;
  };
  const std::vector<Case> cases = {
      {RemoteSearchEngine::GitGrep, "src/a.txt\0" "12\0x := foo"s, 12, "src/a.txt", 6},
      {RemoteSearchEngine::GitGrep, "src/a.txt\0+7\0foo"s, 7, "src/a.txt", 1},
      {RemoteSearchEngine::GitGrep, "src/a.txt\0-7\0foo"s, std::nullopt, "", 0},
      {RemoteSearchEngine::GitGrep, "src/a.txt\0foo"s, std::nullopt, "", 0},
      {RemoteSearchEngine::GitGrep, "src/a.txt\0" "99999999999\0foo"s, std::nullopt, "", 0},
      {RemoteSearchEngine::GitGrep, "src/a.txt\0" "3\0bar"s, std::nullopt, "", 0},
      {RemoteSearchEngine::GitGrep, "../x\0" "3\0foo"s, std::nullopt, "", 0},
      {RemoteSearchEngine::GitGrep, "src/a.txt:12:foo", std::nullopt, "", 0},
      {RemoteSearchEngine::FindGrep, "././src/a.txt\0" "3:a:foo"s, 3, "src/a.txt", 3},
      // A name is taken whole: its colons, backslashes and line breaks are
      // its own, never a separator.
      {RemoteSearchEngine::FindGrep, "./colon:1:fake.txt\0" "2:foo"s, 2, "colon:1:fake.txt", 1},
      {RemoteSearchEngine::FindGrep, "./back\\slash.txt\0" "1:foo"s, 1, "back\\slash.txt", 1},
      {RemoteSearchEngine::FindGrep, "./new\nline.txt\0" "1:foo"s, 1, "new\nline.txt", 1},
      {RemoteSearchEngine::GitGrep, "new\nline.txt\0" "4\0 foo"s, 4, "new\nline.txt", 2},
  };
  for (const Case& c : cases) {
    // Whole, and one byte at a time.
    for (const bool bytewise : {false, true}) {
      events_.clear();
      auto collector = make(c.mode);
      const std::string output = c.record + "\n";
      if (bytewise) {
        for (char byte : output) push_remote_output(collector, std::string_view(&byte, 1));
      } else {
        push_remote_output(collector, output);
      }
      finish_remote_output(collector);
      const auto matches = all_matches();
      ASSERT_EQ(matches.size(), c.line_number ? 1u : 0u) << c.record;
      if (!c.line_number) continue;
      EXPECT_EQ(matches[0].line, *c.line_number) << c.record;
      EXPECT_EQ(matches[0].relative_path, c.relative);
      EXPECT_EQ(matches[0].path, "/srv/app/" + c.relative);
      EXPECT_EQ(matches[0].column, c.column) << c.record;
      EXPECT_TRUE(matches[0].ranges.empty());
    }
  }

  // A name holding line breaks does not end its record; the record after it
  // is read on its own.
  events_.clear();
  auto collector = make(RemoteSearchEngine::FindGrep);
  push_remote_output(collector, "./a\nb.txt\0" "1:foo\n./c.txt\0" "2:foo\n"s);
  finish_remote_output(collector);
  const auto matches = all_matches();
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].relative_path, "a\nb.txt");
  EXPECT_EQ(matches[1].relative_path, "c.txt");
  EXPECT_EQ(matches[1].line, 2u);
}

TEST(RemoteCommandLines, QuoteEveryValueAndKeepTheQueryAfterTheOptionEnd) {
  WorkspaceSearchOptions defaults;
  EXPECT_EQ(build_remote_find_grep_command("/srv/app", "foo", defaults),
            "cd -- '/srv/app' && grep -rn -I --null --exclude-dir='.git' --exclude-dir='node_modules' "
            "--exclude-dir='target' --exclude-dir='dist' --exclude-dir='build' --exclude-dir='vendor' -F -i -e "
            "'foo' -- .");
  EXPECT_EQ(build_remote_git_grep_command("/srv/app", "foo", defaults),
            "cd -- '/srv/app' && git grep -n -I -z -F -i -e 'foo' --");
  const std::string rg = build_remote_rg_command("/srv/app", "foo", defaults);
  EXPECT_TRUE(rg.starts_with("cd -- '/srv/app' || exit 126; quorvalent_rg=")) << rg;
  EXPECT_TRUE(rg.ends_with(" || { printf '%s\\n' 'quorvalent: rg not found' >&2; exit 127; }; \"$quorvalent_rg\" "
                           "--json --line-number --column --color=never --max-filesize=1048576 --fixed-strings "
                           "--smart-case -- 'foo' ."))
      << rg;

  WorkspaceSearchOptions many;
  many.regex = true;
  many.case_mode = SearchCaseMode::Sensitive;
  many.multiline = true;
  many.search_hidden = true;
  many.use_ignore_files = false;
  many.include = {"*.ts"};
  many.exclude = {"dist/**"};
  EXPECT_TRUE(build_remote_rg_command("/r", "-x'$(id)", many)
                  .ends_with("--max-filesize=1048576 --case-sensitive --multiline --multiline-dotall --hidden "
                             "--no-ignore -g '*.ts' -g '!dist/**' -- '-x'\\''$(id)' ."));

  for (const auto& [size, flag] : std::vector<std::pair<std::uint64_t, std::string>>{
           {0, "--max-filesize=1024 "}, {10ull << 30, "--max-filesize=52428800 "}}) {
    WorkspaceSearchOptions options;
    options.max_file_size = size;
    EXPECT_NE(build_remote_rg_command("/r", "q", options).find(flag), std::string::npos) << size;
  }
  // Smart case: an upper-case letter anywhere in the query turns -i off.
  for (const auto& [query, insensitive] : std::vector<std::pair<std::string, bool>>{
           {"Foo", false}, {"é", true}, {"É", false}, {"123", true}}) {
    EXPECT_EQ(build_remote_git_grep_command("/r", query, defaults).find(" -i ") != std::string::npos, insensitive)
        << query;
  }
}

TEST(RemoteResultLimit, ZeroCountsAsOneAndTheCapIs100000) {
  for (const auto& [asked, limit] :
       std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}, {1, 1}, {250000, 100000}, {500, 500}}) {
    WorkspaceSearchOptions options;
    options.max_results = asked;
    EXPECT_EQ(remote_result_limit(options), limit) << asked;
  }
}

}  // namespace
}  // namespace qv
