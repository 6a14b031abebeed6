#include "text/unicode.h"

#include <gtest/gtest.h>
#include <unicode/uloc.h>

#include <string>
#include <vector>

namespace qv::text {
namespace {

struct CaseMapping {
  std::string input;
  std::string expected;
};

TEST(CaseMapping, UpperUsesFullMappings) {
  const std::vector<CaseMapping> cases = {
      {"", ""},
      {"stra\u00DFe", "STRASSE"},
      {"\uFB01ne", "FINE"},        // the fi ligature expands to two letters
      {"\u01C6", "\u01C4"},        // dz digraph to its upper form, not title case U+01C5
      {"\u0149", "\u02BCN"},       // apostrophe-n expands
      {"i \u0131", "I I"},         // dotted and dotless i, no Turkish rule
      {"\uA7B5 \U00010428", "\uA7B4 \U00010400"},  // recent letters, and outside the BMP
      {"a\xFF" "b", "A\xFF" "B"},   // an invalid byte passes through
  };
  for (const CaseMapping& c : cases) EXPECT_EQ(to_upper(c.input), c.expected) << c.input;
}

TEST(CaseMapping, LowerUsesFullMappingsAndFinalSigma) {
  const std::vector<CaseMapping> cases = {
      {"", ""},
      {"\u0130", "i\u0307"},  // capital I with dot: i + combining dot above
      {"\u039F\u0394\u039F\u03A3 \u03A3\u0391\u03A3", "\u03BF\u03B4\u03BF\u03C2 \u03C3\u03B1\u03C2"},  // final sigma
      {"\u00C0\u00C9\u00CE\u00D5\u00DC", "\u00E0\u00E9\u00EE\u00F5\u00FC"},
      {"\U00010400", "\U00010428"},
      {"\u1E9E", "\u00DF"},  // capital sharp s
  };
  for (const CaseMapping& c : cases) EXPECT_EQ(to_lower(c.input), c.expected) << c.input;
}

TEST(CaseMapping, AsciiLowerLeavesEveryOtherByte) {
  EXPECT_EQ(ascii_lower("Content-TYPE: \u00C0 \u0130 @[`{"), "content-type: \u00C0 \u0130 @[`{");
}

TEST(CaseMapping, IgnoresTheDefaultLocale) {
  // Turkish and Lithuanian rules would change these; the root rules must hold.
  const std::string saved = uloc_getDefault();
  for (const char* locale : {"tr_TR", "lt_LT"}) {
    UErrorCode status = U_ZERO_ERROR;
    uloc_setDefault(locale, &status);
    ASSERT_TRUE(U_SUCCESS(status));
    EXPECT_EQ(to_upper("i"), "I") << locale;
    EXPECT_EQ(to_lower("I"), "i") << locale;
    EXPECT_EQ(to_lower("\u00CC"), "\u00EC") << locale;
  }
  UErrorCode status = U_ZERO_ERROR;
  uloc_setDefault(saved.c_str(), &status);
}

TEST(WhiteSpace, FollowsTheUnicodeProperty) {
  for (const char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                           U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<std::uint32_t>(c);
  }
  // Zero-width and format characters look blank but are not White_Space, nor
  // are the C0 separators that some libraries treat as space.
  for (const char32_t c : {U'a', U'\0', U'\u001C', U'\u001F', U'\u180E', U'\u200B', U'\u2060', U'\uFEFF',
                           char32_t{0x110000}}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<std::uint32_t>(c);
  }
}

TEST(WhiteSpace, SplitsIntoWordsAtRunsOfWhiteSpace) {
  struct Case {
    std::string input;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" \t\n\u3000", {}},
      {"  um\ndois  ", {"um", "dois"}},
      {"a\u00A0\u2003b\u200Bc", {"a", "b\u200Bc"}},
      {"\u00E9t\u00E9 x", {"\u00E9t\u00E9", "x"}},
      // Invalid bytes belong to the word they stand in.
      {"x\xC0\xA0y \x80", {"x\xC0\xA0y", "\x80"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::vector<std::string_view> words = split_white_space(c.input);
    EXPECT_EQ(std::vector<std::string>(words.begin(), words.end()), c.words);
  }
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceAtEitherEnd) {
  struct Case {
    std::string input;
    std::string start;
    std::string end;
    std::string both;
  };
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {" \t\r\n", "", "", ""},
      {"  a b  ", "a b  ", "  a b", "a b"},
      {"\u3000\u00A0x y\u2029\u0085", "x y\u2029\u0085", "\u3000\u00A0x y", "x y"},
      {"\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},
      {"\u00E9 ", "\u00E9 ", "\u00E9", "\u00E9"},
      // An overlong encoding of a blank is invalid UTF-8, not white space.
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},
      // A lone continuation byte at the end stops trimming without reading past it.
      {" x\x80 ", "x\x80 ", " x\x80", "x\x80"},
      {"\xA0 ", "\xA0 ", "\xA0", "\xA0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(trim_start_white_space(c.input), c.start);
    EXPECT_EQ(trim_end_white_space(c.input), c.end);
    EXPECT_EQ(trim_white_space(c.input), c.both);
  }
}

}  // namespace
}  // namespace qv::text
