#include <gtest/gtest.h>

#include "errors/app_error.h"
#include "workspace_search/glob.h"
#include "workspace_search/ignore.h"

namespace qv {
namespace {

bool passes(const std::vector<std::string>& include, std::string_view path) {
  return path_passes_globs(path, build_search_glob_set(include, "include"), std::nullopt);
}

TEST(SearchGlobs, PatternsMatchWholeRelativePaths) {
  struct Case {
    const char* glob;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"src", "src", true},
      {"src", "a/src", false},
      {"src", "src/a.ts", false},
      {"src/**", "src/a.ts", true},
      {"src/**", "src/x/y/a.ts", true},
      {"src/**", "src", false},
      {"src/**", "lib/src/a.ts", false},
      {"*.ts", "a/b/c.ts", true},
      {"*.ts", "c.tsx", false},
      {"**/c.ts", "c.ts", true},
      {"**/c.ts", "a/b/c.ts", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "ab", false},
      {"a**b", "a/x/b", true},
      {"**", "anything/at/all", true},
      {"?.ts", "a.ts", true},
      {"?.ts", "ab.ts", false},
      {"?", "/", true},
      {"*.{ts}", "x/a.ts", true},
      {"{src}/**", "src/a", true},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]x", "dx", true},
      {"[^a-c]x", "ax", false},
      {"[]]", "]", true},
      {"[a-]", "-", true},
      {"a\\b", "a\\b", true},
      {"A.TS", "a.ts", false},
      {"é*", "éa", true},
      {"a,b", "a,b", false},  // the comma separates two patterns
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.glob) + " on " + c.path);
    EXPECT_EQ(passes({c.glob}, c.path), c.matches);
  }
}

TEST(SearchGlobs, ListsAreSplitAtCommasAndTrimmed) {
  EXPECT_FALSE(build_search_glob_set({}, "include"));
  EXPECT_TRUE(passes({" *.ts , *.md", "docs/**"}, "a/b.md"));
  EXPECT_TRUE(passes({" *.ts , *.md", "docs/**"}, "docs/x.png"));
  EXPECT_FALSE(passes({" *.ts , *.md", "docs/**"}, "x.png"));
  // Nothing but commas and blanks: a set that admits no file at all.
  const auto none = build_search_glob_set({" , ,, "}, "include");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->matches("a.ts"));
  EXPECT_FALSE(path_passes_globs("a.ts", none, std::nullopt));
  EXPECT_FALSE(path_passes_globs("a.ts", std::nullopt, build_search_glob_set({"*.ts"}, "exclude")));
}

TEST(SearchGlobs, BadPatternsNameThePieceAndTheFault) {
  struct Case {
    const char* glob;
    const char* label;
    const char* message;
  };
  const Case cases[] = {
      {"a,src/[ab", "include",
       "Glob de include invalido (src/[ab): error parsing glob 'src/[ab': unclosed character class; missing ']'"},
      // the list is split at commas first, so "{a,b" is the pieces "{a" and "b"
      {"{a,b", "exclude",
       "Glob de exclude invalido ({a): error parsing glob '{a': unclosed alternate group; missing '}' (maybe "
       "escape '{' with '[{]'?)"},
      {"a}", "include",
       "Glob de include invalido (a}): error parsing glob 'a}': unopened alternate group; missing '{' (maybe escape "
       "'}' with '[}]'?)"},
      {"{{b}}", "include", "Glob de include invalido ({{b}}): error parsing glob '{{b}}': nested alternate groups are not allowed"},
      {"[z-a]", "include", "Glob de include invalido ([z-a]): error parsing glob '[z-a]': invalid range; 'z' > 'a'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.glob);
    try {
      (void)build_search_glob_set({c.glob}, c.label);
      ADD_FAILURE() << "accepted";
    } catch (const AppError& error) {
      EXPECT_EQ(error.kind, AppErrorKind::Validation);
      EXPECT_EQ(error.message, c.message);
    }
  }
}

TEST(SearchGlobs, BraceAlternativesInOnePattern) {
  // Inside one pattern (an ignore file line, a piece without commas of its
  // own) braces list alternatives.
  const auto regex = [](std::string_view glob) {
    return *search::Regex::compile("^(?:" + search::glob_to_regex(glob, {}) + ")$", {.dotall = true}, nullptr);
  };
  EXPECT_TRUE(regex("*.{ts,tsx}").matches("x/a.tsx"));
  EXPECT_FALSE(regex("*.{ts,tsx}").matches("x/a.js"));
  EXPECT_TRUE(regex("{src,lib}/**").matches("lib/a"));
  EXPECT_TRUE(regex("a{,b}c").matches("abc"));
  EXPECT_THROW(search::glob_to_regex("{a,{b,c}}", {}), search::GlobError);
}

TEST(IgnoreRules, GitSyntax) {
  using search::IgnoreMatch;
  std::size_t bad = 0;
  const auto rules = search::IgnoreRules::parse(
      "# comment\n"
      "*.log\n"
      "!keep.log\n"
      "/root-only.txt\n"
      "build/\n"
      "docs/*.md\n"
      "deep/**\n"
      "**/gen/*.c\n"
      "\\#hash\n"
      "\\!bang\n"
      "trailing   \r\n"
      "space\\ \n"
      "bad[\n",
      &bad);
  EXPECT_EQ(bad, 1u);
  struct Case {
    const char* path;
    bool is_dir;
    IgnoreMatch expected;
  };
  const Case cases[] = {
      {"a.log", false, IgnoreMatch::Ignore},
      {"x/y/a.log", false, IgnoreMatch::Ignore},
      {"x/keep.log", false, IgnoreMatch::Whitelist},
      {"root-only.txt", false, IgnoreMatch::Ignore},
      {"x/root-only.txt", false, IgnoreMatch::None},
      {"build", true, IgnoreMatch::Ignore},
      {"x/build", true, IgnoreMatch::Ignore},
      {"build", false, IgnoreMatch::None},
      {"docs/a.md", false, IgnoreMatch::Ignore},
      {"docs/x/a.md", false, IgnoreMatch::None},
      {"x/docs/a.md", false, IgnoreMatch::None},
      {"deep", true, IgnoreMatch::None},
      {"deep/a/b", false, IgnoreMatch::Ignore},
      {"gen/a.c", false, IgnoreMatch::Ignore},
      {"x/gen/a.c", false, IgnoreMatch::Ignore},
      {"#hash", false, IgnoreMatch::Ignore},
      {"!bang", false, IgnoreMatch::Ignore},
      {"trailing", false, IgnoreMatch::Ignore},
      {"space ", false, IgnoreMatch::Ignore},
      {"comment", false, IgnoreMatch::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string_view path = c.path;
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    EXPECT_EQ(rules.matched(path, name, c.is_dir), c.expected);
  }
}

}  // namespace
}  // namespace qv
