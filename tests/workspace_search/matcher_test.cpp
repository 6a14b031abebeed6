#include <gtest/gtest.h>

#include "errors/app_error.h"
#include "text/digest.h"
#include "workspace_search/matcher.h"

namespace qv {
namespace {

WorkspaceSearchOptions opts(bool regex = false, SearchCaseMode mode = SearchCaseMode::Smart, bool whole_word = false,
                            bool multiline = false) {
  WorkspaceSearchOptions options;
  options.regex = regex;
  options.case_mode = mode;
  options.whole_word = whole_word;
  options.multiline = multiline;
  return options;
}

// [startByte, endByte) of every hit.
std::vector<std::pair<std::uint64_t, std::uint64_t>> spans(std::string_view query, const WorkspaceSearchOptions& options,
                                                           std::string_view text) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& match : search_text_matches("/r/a.txt", "a.txt", text, WorkspaceEntrySource::Local, query, options)) {
    out.emplace_back(match.ranges[0].start_byte, match.ranges[0].end_byte);
  }
  return out;
}

using Spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

TEST(SearchMatcher, QueryModesFindWhatTheyShould) {
  struct Case {
    const char* query;
    WorkspaceSearchOptions options;
    const char* text;
    Spans expected;
  };
  const Case cases[] = {
      // smart case
      {"foo", opts(), "FOO Foo foo", {{0, 3}, {4, 7}, {8, 11}}},
      {"Foo", opts(), "FOO Foo foo", {{4, 7}}},
      {"\\d+", opts(true), "a1 b22", {{1, 2}, {4, 6}}},
      {"\\D+", opts(true), "ab1", {{0, 2}}},
      {"x", opts(false, SearchCaseMode::Sensitive), "xX", {{0, 1}}},
      {"X", opts(false, SearchCaseMode::Insensitive), "xX", {{0, 1}, {1, 2}}},
      {"ÉCOLE", opts(), "école ÉCOLE", {{7, 13}}},
      {"école", opts(), "école ÉCOLE", {{0, 6}, {7, 13}}},
      // literal mode escapes metacharacters
      {"a.b", opts(), "axb a.b", {{4, 7}}},
      {"(x)", opts(), "x (x)", {{2, 5}}},
      {"$1\\", opts(), "a$1\\b", {{1, 4}}},
      // whole word, with Unicode word characters
      {"foo", opts(false, SearchCaseMode::Smart, true), "foobar foo_x foo", {{13, 16}}},
      {"-x", opts(false, SearchCaseMode::Smart, true), "a -x b-x", {{6, 8}}},
      {"ção", opts(false, SearchCaseMode::Smart, true), "açãoção ção", {{12, 17}}},
      // lines
      {"a.b", opts(true), "xa\nbx", {}},
      {"a\\nb", opts(true), "xa\nbx", {{1, 4}}},
      {"a.b", opts(true, SearchCaseMode::Smart, false, true), "xa\nbx", {{1, 4}}},
      {"x$", opts(true), "x\r\nx\n", {{3, 4}}},
      {"x\\r?$", opts(true), "x\r\nx\n", {{0, 2}, {3, 4}}},
      {"^b", opts(true), "ab\nba", {{3, 4}}},
      // a query of blanks is searched for
      {"  ", opts(), "a  b", {{1, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " in " + c.text);
    EXPECT_EQ(spans(c.query, c.options, c.text), c.expected);
  }
}

TEST(SearchMatcher, RequiredLiteralIsReadConservatively) {
  struct Case {
    const char* query;
    bool regex;
    bool caseless;
    std::optional<std::string> literal;  // nothing: no literal
    bool literal_caseless;
  };
  const Case cases[] = {
      {"needle", false, false, "needle", false},
      {"a.b(c)", false, false, "a.b(c)", false},
      {"ação", false, false, "ação", false},
      {"ação", false, true, "a", true},  // other scripts fold in their own ways
      {"Task", false, true, "Ta", true},  // k and s have non-ASCII case partners
      {"_id_9", false, true, "_id_9", true},
      {"12-34", false, true, "12-34", false},  // nothing with case: a plain search
      {"\\w+_id_\\d{3}", true, false, "_id_", false},
      {"ab?cd", true, false, "cd", false},
      {"abc*d", true, false, "ab", false},
      {"abcd+e", true, false, "abcd", false},
      {"ab{0}cd", true, false, "cd", false},
      {"abc{0,2}de", true, false, "ab", false},
      {"x{ab", true, false, "ab", false},
      {"a\\.bc", true, false, "a.bc", false},
      {"(foo)+barbaz", true, false, "barbaz", false},
      {"[)|(]abc", true, false, "abc", false},
      {"ab(c|d)ef", true, false, "ab", false},
      {"foo|barbaz", true, false, std::nullopt, false},
      {"(?i)foo", true, false, std::nullopt, false},
      {"(?:fo)o", true, false, "o", false},
      {"(*UCP)foo", true, false, std::nullopt, false},
      {"\\Qa.b\\E", true, false, std::nullopt, false},
      {"\\d+\\s*", true, false, std::nullopt, false},
      // escapes that give a character by its code or a set end a run and
      // take all of their characters with them
      {"\\x41", true, true, std::nullopt, false},
      {"ab\\x41cd", true, false, "ab", false},
      {"\\x{212a}elvin", true, true, "elvin", true},
      {"\\o{101}xy", true, false, "xy", false},
      {"\\0101", true, false, "1", false},  // "\010", then "1"
      {"\\N{U+41}xyz", true, false, "xyz", false},
      {"\\cAbc", true, false, "bc", false},
      {"\\p{Lu}ab", true, false, "ab", false},
      {"\\pLab", true, false, "ab", false},
      {"[\\c]ab]cd", true, false, "cd", false},
      // "\E" alone is nothing: the quantifier after it acts on the "b"
      {"a\\Eb", true, false, "ab", false},
      {"ab\\E?c", true, false, "a", false},
      {"x{ 2 }yz", true, false, "yz", false},
      {"(a\\c)b)cd", true, false, "cd", false},
      // escapes not read here leave the pattern without a literal
      {"abc\\1", true, false, std::nullopt, false},
      {"abc\\u0041", true, false, std::nullopt, false},
      {"abc(?#x)?", true, false, std::nullopt, false},
      {"abc[\\Q]\\E]", true, false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto found = search::required_literal(c.query, c.regex, c.caseless);
    ASSERT_EQ(found.has_value(), c.literal.has_value());
    if (!found) continue;
    EXPECT_EQ(found->bytes, *c.literal);
    EXPECT_EQ(found->caseless, c.literal_caseless);
  }

  const search::RequiredLiteral caseless{"_iD", true};
  EXPECT_EQ(caseless.find_in("x_Id _ID"), 1u);
  EXPECT_EQ(caseless.find_in("x_Id _ID", 2), 5u);
  EXPECT_EQ(caseless.find_in("x_Id _IX"), 1u);
  EXPECT_EQ(caseless.find_in("_I"), std::string_view::npos);
  const search::RequiredLiteral letters{"ab", true};
  EXPECT_EQ(letters.find_in("xaAB"), 2u);
  EXPECT_EQ(letters.find_in("Ab"), 0u);
  EXPECT_EQ(letters.find_in("b a"), std::string_view::npos);
}

// Caseless candidates are looked for a stretch of text at a time: hits
// before, across and after such stretches, in either case, are all found.
TEST(SearchMatcher, CaselessLiteralIsFoundAnywhereInALongText) {
  const std::string qs(10000, 'q');
  struct Case {
    std::string needle;
    std::string text;
    std::size_t from;
    std::size_t expected;
  };
  const Case cases[] = {
      {"quux", qs + "QUUX", 0, 10000},
      {"quux", qs + "QUUX", 9000, 10000},
      {"quux", qs.substr(0, 4094) + "uUx", 0, 4093},
      {"quux", std::string(5000, 'Q') + "quux", 0, 5000},
      {"quux", std::string(5000, 'Q') + "quux", 5001, std::string_view::npos},
      {"quux", qs, 0, std::string_view::npos},
      {"quux", qs + "QUU", 0, std::string_view::npos},
      {"_id", std::string(4096, 'a') + "_ID", 0, 4096},
      {"_id", std::string(4095, 'a') + "_iD", 0, 4095},
      {"x_id", std::string(9000, '_') + "X_Id", 0, 9000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.needle + " from " + std::to_string(c.from) + " in " + std::to_string(c.text.size()) + " bytes");
    EXPECT_EQ((search::RequiredLiteral{c.needle, true}.find_in(c.text, c.from)), c.expected);
  }
}

// Skipping the regex where the literal is missing must never change what is
// found: every query here is run with and without that shortcut.
TEST(SearchMatcher, RequiredLiteralNeverHidesAMatch) {
  struct Case {
    const char* query;
    WorkspaceSearchOptions options;
    const char* text;
  };
  const Case cases[] = {
      {"kelvin", opts(), "\u212Aelvin"},  // the Kelvin sign folds to k
      {"ask", opts(), "a\u017F\u212A"},    // the long s to s
      {"user_id", opts(), "USER_ID user_id User_Id"},
      {"\\w+_id_\\d{3}", opts(true), "order_id_12 user_id_123 ORDER_ID_999\nx_id_1234"},
      {"ab?c", opts(true), "ac abc abbc"},
      {"a{0}bc", opts(true), "bc abc"},
      {"fo+bar", opts(true, SearchCaseMode::Insensitive), "FOOBAR fobar foo bar"},
      {"x\\.y", opts(true), "x.y xzy"},
      {"id_\\d", opts(true, SearchCaseMode::Smart, true), "id_1 aid_2 id_3b"},
      {"a.b", opts(true, SearchCaseMode::Smart, false, true), "a\nb a\nb"},
      {"needle", opts(false, SearchCaseMode::Sensitive), "needle Needle needleneedle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " in " + c.text);
    SearchMatcher gated = build_search_matcher(c.query, c.options);
    ASSERT_TRUE(gated.literal.has_value());
    SearchMatcher plain = gated;
    plain.literal.reset();
    const auto run = [&](const SearchMatcher& matcher) {
      WorkspaceSearchStats stats;
      std::vector<WorkspaceSearchMatch> found;
      collect_text_matches("/r/x", "x", c.text, WorkspaceEntrySource::Local, matcher, c.options, stats, found);
      Spans out;
      for (const auto& match : found) out.emplace_back(match.ranges[0].start_byte, match.ranges[0].end_byte);
      return out;
    };
    const Spans expected = run(plain);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(run(gated), expected);
  }
}

// Patterns whose literal was once read wrongly: each finds these spans,
// gated or not.
TEST(SearchMatcher, RequiredLiteralKeepsMatchesOfEscapesAndFolding) {
  struct Case {
    const char* query;
    WorkspaceSearchOptions options;
    const char* text;
    Spans expected;
  };
  const Case cases[] = {
      // a character by its code, in the default (smart) mode: no capital
      // letter typed, so both cases match
      {"\\x41", opts(true), "A a", {{0, 1}, {2, 3}}},
      {"\\x{41}", opts(true), "A a", {{0, 1}, {2, 3}}},
      {"\\x41", opts(true, SearchCaseMode::Sensitive), "A a", {{0, 1}}},
      {"\\x61", opts(true, SearchCaseMode::Insensitive), "A", {{0, 1}}},
      {"\\o{101}", opts(true), "A a", {{0, 1}, {2, 3}}},
      {"\\0101", opts(true), "\b1", {{0, 2}}},
      {"\\N{U+41}", opts(true), "aA", {{1, 2}}},  // the "U" makes it case-sensitive
      {"\\cA", opts(true), "\x01", {{0, 1}}},
      // Unicode case folding reached through an escape
      {"\\x6b", opts(true), "\u212A", {{0, 3}}},
      {"\\x{212a}e", opts(true), "\u212Ae Ke ke", {{0, 4}, {5, 7}, {8, 10}}},
      // sets
      {"\\pL", opts(true), "x", {{0, 1}}},
      {"\\p{Lu}", opts(true), "A", {{0, 1}}},
      {"[\\c]ab]", opts(true), "a", {{0, 1}}},
      // "\E" outside a quote is nothing; the quantifier acts on the "b"
      {"ab\\E?", opts(true), "a", {{0, 1}}},
      {"ab\\E*c", opts(true), "ac", {{0, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " in " + c.text);
    EXPECT_EQ(spans(c.query, c.options, c.text), c.expected);
    SearchMatcher plain = build_search_matcher(c.query, c.options);
    plain.literal.reset();
    WorkspaceSearchStats stats;
    std::vector<WorkspaceSearchMatch> found;
    collect_text_matches("/r/x", "x", c.text, WorkspaceEntrySource::Local, plain, c.options, stats, found);
    EXPECT_EQ(found.size(), c.expected.size());
  }
}

TEST(SearchMatcher, BadQueriesAreRefusedWithTheirTexts) {
  struct Case {
    const char* query;
    bool regex;
    const char* message_part;  // empty: accepted
  };
  const Case cases[] = {
      {"", false, "Digite um termo para pesquisar."},
      {"", true, "Digite um termo para pesquisar."},
      {"(a", true, "Regex invalida: missing closing parenthesis"},
      {"a(?=b)", true, "Regex invalida: look-around"},
      {"a(?!b)", true, "Regex invalida: look-around"},
      {"(?<=a)b", true, "Regex invalida: look-around"},
      {"(?<!a)b", true, "Regex invalida: look-around"},
      {"(*pla:a)b", true, "Regex invalida: look-around"},
      {"a\\Kb", true, "Regex invalida: look-around"},
      {"(a)\\1", true, "Regex invalida: backreferences are not supported"},
      {"(?<n>a)\\k<n>", true, "Regex invalida: backreferences are not supported"},
      {"(?P<n>a)(?P=n)", true, "Regex invalida: backreferences are not supported"},
      {"(a)\\g1", true, "Regex invalida: backreferences are not supported"},
      {"(a|(?R))", true, "Regex invalida: recursion"},
      {"(a)(?(1)b|c)", true, "Regex invalida: recursion"},
      {"(*SKIP)a", true, "Regex invalida: recursion"},
      // the same characters where they carry no such meaning
      {"a(?=b)", false, ""},
      {"\\(?=b", true, ""},
      {"[(?=]", true, ""},
      {"[]\\1]", true, ""},
      {"\\Q(?=\\1\\E", true, ""},
      {"(?:a)(?i)b(?<name>c)", true, ""},
      {"\\x{41}\\p{L}", true, ""},
      // escapes the engine does not know
      {"\\u0041", true, "Regex invalida: PCRE2 does not support"},
      {"\\N{LATIN SMALL LETTER A}", true, "Regex invalida: PCRE2 does not support"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    try {
      validate_search_query(c.query, opts(c.regex));
      EXPECT_STREQ(c.message_part, "");
    } catch (const AppError& error) {
      EXPECT_EQ(error.kind, AppErrorKind::Validation);
      EXPECT_FALSE(error.suggestion);
      ASSERT_STRNE(c.message_part, "") << error.message;
      EXPECT_EQ(error.message.rfind(c.message_part, 0), 0u) << error.message;
    }
  }
}

TEST(SearchMatcher, RecordsCarryLinesColumnsContextAndHash) {
  const std::string text = "one\r\ntwo éa\nthree\nfour\n";
  auto options = opts();
  options.context_lines = 10;  // bounded to 5
  const auto matches = search_text_matches("/r/x.txt", "x.txt", text, WorkspaceEntrySource::UnsavedBuffer, "a", options);
  ASSERT_EQ(matches.size(), 1u);
  const auto& m = matches[0];
  EXPECT_EQ(m.path, "/r/x.txt");
  EXPECT_EQ(m.relative_path, "x.txt");
  EXPECT_EQ(m.line, 2u);
  EXPECT_EQ(m.column, 6u);  // "two é" is five characters
  EXPECT_EQ(m.preview, "two éa");
  EXPECT_EQ(m.context_before, std::vector<std::string>{"one"});
  EXPECT_EQ(m.context_after, (std::vector<std::string>{"three", "four"}));
  EXPECT_EQ(m.ranges[0], (SearchMatchRange{2, 6, 2, 7, 11, 12}));
  EXPECT_EQ(m.source, WorkspaceEntrySource::UnsavedBuffer);
  EXPECT_EQ(m.snapshot_hash, text::sha256_hex(text));

  const auto first = search_text_matches("/r/x", "x", "éa", WorkspaceEntrySource::Local, "a", opts());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].column, 2u);
  EXPECT_EQ(first[0].ranges[0].start_byte, 2u);
  EXPECT_TRUE(first[0].context_before.empty());

  // A match over two lines is reported at its start.
  const auto spanning = search_text_matches("/r/x", "x", "ab\ncd", WorkspaceEntrySource::Local, "b\\nc", opts(true));
  ASSERT_EQ(spanning.size(), 1u);
  EXPECT_EQ(spanning[0].ranges[0], (SearchMatchRange{1, 2, 2, 2, 1, 4}));
}

TEST(SearchMatcher, EmptyMatchesAndTheLimit) {
  const auto dollar = search_text_matches("/r/x", "x", "abc\n", WorkspaceEntrySource::Local, "$", opts(true));
  ASSERT_EQ(dollar.size(), 2u);
  EXPECT_EQ(dollar[0].line, 1u);
  EXPECT_EQ(dollar[0].column, 4u);
  EXPECT_EQ(dollar[0].preview, "abc");
  EXPECT_EQ(dollar[1].line, 2u);
  EXPECT_EQ(dollar[1].column, 1u);
  EXPECT_EQ(dollar[1].preview, "");
  EXPECT_EQ(dollar[1].context_before, std::vector<std::string>{"abc"});
  EXPECT_TRUE(dollar[1].context_after.empty());

  // An empty match right after a match is not reported again.
  EXPECT_EQ(spans("a*", opts(true), "baaac"), (Spans{{0, 0}, {1, 4}, {5, 5}}));
  EXPECT_EQ(spans("x*", opts(true), "é"), (Spans{{0, 0}, {2, 2}}));

  auto options = opts(true);
  options.max_results = 3;
  WorkspaceSearchStats stats;
  std::vector<WorkspaceSearchMatch> pending;
  collect_text_matches("/r/x", "x", "a a a a a", WorkspaceEntrySource::Local, build_search_matcher("a", options),
                       options, stats, pending);
  EXPECT_EQ(pending.size(), 3u);
  EXPECT_EQ(stats.matches, 3u);

  options.max_results = 0;  // acts as 1
  EXPECT_EQ(search_text_matches("/r/x", "x", "", WorkspaceEntrySource::Local, "x*", options).size(), 1u);
  options.max_results = 250000;  // acts as 100,000
  EXPECT_EQ(effective_result_limit(options), 100000u);
}

TEST(SearchMatcher, BuffersTakePartOnlyUnderTheRoot) {
  EXPECT_EQ(buffer_path_in_root("/no/such/root", "/no/such/root/a.ts"), std::filesystem::path("/no/such/root/a.ts"));
  EXPECT_EQ(buffer_path_in_root("/no/such/root", "/no/such/root/x/../a.ts"), std::filesystem::path("/no/such/root/a.ts"));
  EXPECT_FALSE(buffer_path_in_root("/no/such/root", "/no/such/rootless/a.ts"));
  EXPECT_FALSE(buffer_path_in_root("/no/such/root", "/no/such/root/../other.ts"));
  EXPECT_FALSE(buffer_path_in_root("/no/such/root", "root/a.ts"));
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\a"), "C:\\a");
}

}  // namespace
}  // namespace qv
