#include "json/parse.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qv::json {
namespace {

struct Refusal {
  std::string_view text;
  std::string_view message;
};

// Every refusal carries the reader's own wording and the place where it
// stopped reading.
TEST(StrictParse, RefusesMalformedInputWithReaderTextAndPosition) {
  const Refusal cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"{\n  \"a\": trux\n}", "expected ident at line 2 column 11"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
  };
  for (const Refusal& refusal : cases) {
    try {
      parse(refusal.text);
      ADD_FAILURE() << "accepted: " << refusal.text;
    } catch (const Error& error) {
      EXPECT_EQ(error.what(), refusal.message) << "input: " << refusal.text;
    }
  }
}

TEST(StrictParse, NestingIsLimited) {
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_NO_THROW(parse(deep_ok));
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  try {
    parse(too_deep);
    FAIL();
  } catch (const Error& error) {
    EXPECT_EQ(error.reason(), "recursion limit exceeded");
  }
  // Far deeper input must fail cleanly, not exhaust the stack.
  EXPECT_THROW(parse(std::string(1'000'000, '[')), Error);
}

TEST(StrictParse, NumbersKeepTheirKind) {
  const Json value = parse("[0, 18446744073709551615, 18446744073709551616, -1, -9223372036854775808, -0, 22.0, 1e2]");
  EXPECT_TRUE(value[0].is_number_unsigned());
  EXPECT_EQ(value[1].get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_TRUE(value[2].is_number_float());
  EXPECT_TRUE(value[3].is_number_integer());
  EXPECT_EQ(value[4].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(value[5].is_number_float());  // -0 reads as floating point
  EXPECT_TRUE(value[6].is_number_float());
  EXPECT_TRUE(value[7].is_number_float());
}

TEST(StrictParse, StringsAndTrailingBlanks) {
  const Json value = parse(" {\"k\": \"\\u00e9\\ud83d\\ude00\\n\\/\"} \r\n\t ");
  EXPECT_EQ(value["k"].get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80\n/");
}

// A long run followed by escapes (a document carried inside a string) is
// read into one buffer no larger than the string as written, not one doubled
// when the first escape after the run is appended.
TEST(StrictParse, LongStringsWithEscapesDecodeIntoOneBuffer) {
  const std::string run(1 << 20, 'x');
  struct Case {
    std::string label;
    std::string written;  // between the quotes
    std::string decoded;
  };
  const std::vector<Case> cases{
      {"escaped quote after the run", run + "\\\"}", run + "\"}"},
      {"escapes on both sides", "\\\"" + run + "\\n\\u00e9", "\"" + run + "\n\xC3\xA9"},
      {"escaped backslashes before the closing quote", run + "\\\\\\\\", run + "\\\\"},
      {"an escaped quote inside, then the run", "a\\\"b" + run, "a\"b" + run},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Json value = parse("[\"" + c.written + "\", \"after\"]");
    const std::string& text = value[0].get_ref<const std::string&>();
    EXPECT_EQ(text, c.decoded);
    EXPECT_LE(text.capacity(), c.written.size());
    EXPECT_EQ(value[1], "after");
  }
}

// Strings are scanned a word at a time: whatever the byte that ends a run
// and wherever it falls in a word, it is seen where it is.
TEST(StrictParse, EveryStopByteIsSeenAtEveryPlaceInAWord) {
  struct Stop {
    std::string written;
    std::optional<std::string> decoded;  // nothing: refused
  };
  const std::vector<Stop> stops{
      {"\\\"", "\""},
      {"\\\\", "\\"},
      {"\\n", "\n"},
      {std::string(1, '\x01'), std::nullopt},
      {std::string(1, '\x1F'), std::nullopt},
      {std::string(1, '\0'), std::nullopt},
      {" ", " "},
      {"\x7F", "\x7F"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"!#[]", "!#[]"},
  };
  for (std::size_t before = 0; before < 18; ++before) {
    for (const Stop& stop : stops) {
      const std::string head(before, 'a');
      const std::string text = "\"" + head + stop.written + "bbbbbbbbb\"";
      SCOPED_TRACE(testing::Message() << before << " bytes before " << stop.written.size() << " stop bytes");
      if (stop.decoded) {
        EXPECT_EQ(parse(text), Json(head + *stop.decoded + "bbbbbbbbb"));
      } else {
        EXPECT_THROW(parse(text), Error);
      }
    }
    // The closing quote itself at every place.
    EXPECT_EQ(parse("[\"" + std::string(before, 'q') + "\",1]")[0], Json(std::string(before, 'q')));
  }
}

// Strings with escapes are sized at their first escape from where the
// closing quote lies; escaped quotes and runs of backslashes before it must
// not end the string early or late.
TEST(StrictParse, EscapedStringsOfAnyLengthReadBackWhole) {
  const std::string long_run(100000, 'x');
  struct Case {
    std::string text;
    std::string value;
  };
  const Case cases[] = {
      {R"("\\")", "\\"},
      {R"("\\\\\"")", "\\\\\""},
      {R"("\"\\\" , \"")", "\"\\\" , \""},
      {R"("a\\\\")", "a\\\\"},
      {"\"" + long_run + "\\n" + long_run + "\\\"q\\\\\"", long_run + "\n" + long_run + "\"q\\"},
      {"\"\\u00e9" + long_run + "\"", "\xC3\xA9" + long_run},
  };
  for (const Case& c : cases) {
    const Json value = parse("[" + c.text + ", \"after\"]");
    EXPECT_EQ(value[0].get<std::string>(), c.value) << c.text.substr(0, 40);
    EXPECT_EQ(value[1].get<std::string>(), "after");
  }
  // Without its closing quote the string is still refused where it ends.
  try {
    parse("\"\\n" + long_run + "\\\"");
    ADD_FAILURE() << "an unterminated string was accepted";
  } catch (const Error& error) {
    EXPECT_EQ(error.reason(), "EOF while parsing a string");
  }
}

TEST(StrictParse, DuplicateKeysKeepFirstPlaceAndLastValueAndAreReported) {
  const Document document = parse_document("{\"a\": 1, \"b\": {\"c\": 1, \"c\" : 2}, \"a\": 3}");
  EXPECT_EQ(document.value.dump(), R"({"a":3,"b":{"c":2}})");
  ASSERT_EQ(document.duplicates.size(), 2u);
  EXPECT_EQ(document.duplicates[0].key, "c");
  EXPECT_EQ(document.duplicates[0].object, Path{std::string("b")});
  EXPECT_EQ(document.duplicates[1].key, "a");
  EXPECT_TRUE(document.duplicates[1].object.empty());
}

TEST(StrictParse, ManyKeysStillFindDuplicates) {
  std::string text = "{";
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k5\":0}";
  const Document document = parse_document(text);
  EXPECT_EQ(document.value.size(), 100u);
  EXPECT_EQ(document.value["k5"].get<int>(), 0);
  ASSERT_EQ(document.duplicates.size(), 1u);
}

// Reading an object costs time in proportion to its size: half a million
// members keep their order and values, and a key repeated at the very end is
// still found, with the place where it stood. (Read with a scan of the keys
// before each new one, this object alone outlasts the area's time limit.)
TEST(StrictParse, LargeObjectKeepsOrderAndFindsALateDuplicate) {
  constexpr std::size_t kKeys = 500'000;
  std::string members;
  for (std::size_t i = 0; i < kKeys; ++i) {
    if (i > 0) members += ',';
    members += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }

  const Json value = parse("{" + members + "}");
  ASSERT_EQ(value.size(), kKeys);
  std::size_t misplaced = 0;
  std::size_t i = 0;
  for (auto it = value.begin(); it != value.end(); ++it, ++i) {
    if (it.key() != "k" + std::to_string(i) || it.value() != i) ++misplaced;
  }
  EXPECT_EQ(misplaced, 0u);

  const std::string repeated = "{" + members + ",\"k7\" :-1}";
  const Document document = parse_document(repeated);
  EXPECT_EQ(document.value.size(), kKeys);
  EXPECT_EQ(std::next(document.value.begin(), 7).key(), "k7");
  EXPECT_EQ(document.value["k7"], -1);
  EXPECT_EQ(document.value["k8"], 8u);
  ASSERT_EQ(document.duplicates.size(), 1u);
  EXPECT_EQ(document.duplicates[0].key, "k7");
  EXPECT_TRUE(document.duplicates[0].object.empty());
  EXPECT_EQ(document.duplicates[0].offset, repeated.size() - 4) << "at the colon after the repeated key";
}

TEST(Locate, FindsNestedValues) {
  const std::string text = "{\"a\": [1, {\"b\" : \"xy\"}], \"a\": 2}";
  const Span span = locate(text, Path{std::string("a")});
  EXPECT_EQ(text.substr(span.start, span.end - span.start), "2");
  const Span nested = locate("{\"a\": [1, {\"b\" : \"xy\"}]}", Path{std::string("a"), std::size_t{1}, std::string("b")});
  EXPECT_EQ(nested.start, 17u);
  EXPECT_EQ(nested.end, 21u);
  EXPECT_EQ(nested.key_end, 15u);
}

}  // namespace
}  // namespace qv::json
