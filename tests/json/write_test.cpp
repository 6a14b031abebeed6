#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "json/parse.h"
#include "json/write.h"
#include "json/write_sorted.h"
#include "support/double_samples.h"
#include "text/base64.h"

namespace qv::json {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(Write, PrettyLayout) {
  const Json value = parse(R"({"b":[1,{"c":[]}],"a":{},"s":"x\"\\\n\u0001é"})");
  EXPECT_EQ(write_pretty(value),
            "{\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": []\n"
            "    }\n"
            "  ],\n"
            "  \"a\": {},\n"
            "  \"s\": \"x\\\"\\\\\\n\\u0001é\"\n"
            "}");
  EXPECT_EQ(write_compact(value), R"({"b":[1,{"c":[]}],"a":{},"s":"x\"\\\n\u0001é"})");
}

TEST(Write, FloatsInShortestForm) {
  const std::pair<double, std::string_view> cases[] = {
      {22.0, "22.0"},        {2.5, "2.5"},         {0.1, "0.1"},
      {1e16, "1e16"},        {1234e7, "12340000000.0"},
      {0.001234, "0.001234"}, {1e-7, "1e-7"},       {1.8446744073709552e19, "1.8446744073709552e19"},
      {-0.0, "-0.0"},        {1e300, "1e300"},     {123456789012345.6, "123456789012345.6"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_float(value), text) << value;
  EXPECT_EQ(write_compact(Json(std::nan(""))), "null");
}

// The layout of the shortest digits as std::to_chars gives them, for any
// double: integral values with ".0" up to 16 digits before the point, other
// values positional from 1e-5 up to 16 digits before the point, exponent
// form beyond.
std::string float_oracle(double value) {
  const auto [digits, point] = qv::test::oracle_shortest_digits(value);
  const int length = static_cast<int>(digits.size());
  std::string out = std::signbit(value) ? "-" : "";
  if (value == 0) return out + "0.0";
  if (point >= length && point <= 16) return out + digits + std::string(point - length, '0') + ".0";
  if (point > 0 && point <= 16) return out + digits.substr(0, point) + "." + digits.substr(point);
  if (point > -5 && point <= 0) return out + "0." + std::string(-point, '0') + digits;
  const std::string mantissa = length == 1 ? digits : digits.substr(0, 1) + "." + digits.substr(1);
  return out + mantissa + "e" + std::to_string(point - 1);
}

TEST(Write, FloatTextsMatchTheShortestDigitsLaidOut) {
  const std::vector<double> values = qv::test::sample_doubles(
      {0.0, -0.0, 0.1, -0.1, 1.0, -1.0, 1e15, 1e16, 1e17, -1e17, 1e21, 1e-5, 1e-4, 9999999999999998.0,
       1234567890123456.0, 0.1234567890123456, 0.12345678901234568, 12345678901234567.0, 1.7976931348623157e308,
       2.2250738585072014e-308, 4.9406564584124654e-324, 2.2250738585072009e-308, -4503599627370497.0});
  for (const double value : values) {
    ASSERT_EQ(format_float(value), float_oracle(value)) << std::hexfloat << value;
    std::string appended = "x";
    append_float(appended, value);
    ASSERT_EQ(appended, "x" + float_oracle(value)) << std::hexfloat << value;
  }
}

TEST(Write, InvalidUtf8IsReplaced) {
  EXPECT_EQ(write_compact(Json(std::string("a\xFFz"))), "\"a\xEF\xBF\xBDz\"");
}

// Plain text is copied whole; every byte that needs an escape or a
// replacement, wherever it stands, takes the escaping path.
TEST(Write, QuotedTextEscapesOnlyWhatJsonRequires) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"plain text ~ 123", "\"plain text ~ 123\""},
      {std::string("del\x7F"), std::string("\"del\x7F\"")},
      {"space\x20last\x1F", "\"space last\\u001f\""},
      {"\x01start", "\"\\u0001start\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir", "\"C:\\\\dir\""},
      {"tab\tnl\n", "\"tab\\tnl\\n\""},
      {"olá", "\"olá\""},
      {std::string("bad\xFF"), "\"bad\xEF\xBF\xBD\""},
      {std::string("\xC3\"x"), "\"\xEF\xBF\xBD\\\"x\""},
      // A plain start of several words, then text to check and escape.
      {"a plain start, olá \"q\"\n", "\"a plain start, olá \\\"q\\\"\\n\""},
      {std::string("a plain start \"q\" bad\xFF"), "\"a plain start \\\"q\\\" bad\xEF\xBF\xBD\""},
  };
  for (const auto& [text, quoted] : cases) {
    std::string out = "prefix:";
    append_quoted(out, text);
    EXPECT_EQ(out, "prefix:" + quoted) << text;
  }
}

// Plain texts are tested 32 and eight bytes at a time: a byte that needs an
// escape or is not ASCII is found wherever it lies, also in the bytes after
// the last whole block or word, and the bytes around the limits are told
// apart.
TEST(Write, NeedsNoEscapeFindsEveryByteThatIsNotPlainAscii) {
  const struct {
    unsigned char byte;
    bool plain;
  } bytes[] = {{0x00, false}, {0x1F, false}, {'"', false}, {'\\', false}, {0x80, false}, {0xC3, false},
               {0xFF, false}, {0x20, true},  {0x7F, true},  {'~', true},   {'!', true},   {'#', true}};
  for (const auto& b : bytes) {
    for (std::size_t length : {1u, 7u, 8u, 9u, 23u, 31u, 32u, 33u, 64u, 95u}) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string text(length, 'a');
        text[at] = static_cast<char>(b.byte);
        EXPECT_EQ(needs_no_escape(text), b.plain) << int(b.byte) << " at " << at << " of " << length;
        EXPECT_EQ(write_compact(Json(text)) == "\"" + text + "\"", b.plain) << int(b.byte) << " at " << at;
      }
    }
  }
  EXPECT_TRUE(needs_no_escape(""));
}

TEST(Write, RoundTripKeepsValues) {
  const std::string text = R"({"n":-5,"u":18446744073709551615,"f":0.30000000000000004,"t":true,"z":null})";
  EXPECT_EQ(write_compact(parse(text)), text);
}

TEST(Write, PiecesJoinToTheCompactTextAndLendOnlyLongPlainRuns) {
  const std::size_t lent = CompactPieces::kLentStringBytes;
  const std::string plain(lent, 'A');
  struct Case {
    std::string label;
    Json value;
    std::size_t lent_strings;
  };
  const std::vector<Case> cases{
      {"small values", parse(R"({"a":[1,"x",null],"b":{}})"), 0},
      {"a long plain string alone", Json(plain), 1},
      {"one byte short of lending", Json(std::string(lent - 1, 'A')), 0},
      {"long strings among values", Json::array({Json(plain), 7, Json::object({{"k", plain}}), "end"}), 2},
      // A document carried inside a string: its long runs are lent, its
      // escapes copied.
      {"a long run before a quote", Json(plain + "\""), 1},
      {"a long run before a control character", Json(plain + "\n"), 1},
      {"long runs around escapes", Json("\"" + plain + "\\" + plain + "\t"), 2},
      {"a long string of short runs between escapes", Json(repeat("ab\"", lent)), 0},
      {"a long string with invalid UTF-8", Json(plain + "\xFF"), 0},
      {"a long string with UTF-8 beyond ASCII", Json(plain + "\xC3\xA9" + plain), 1},
      // A cut cell: ASCII up to a mark of a few characters beyond it.
      {"a long ASCII text ending beyond ASCII", Json(plain + "\xE2\x80\xA6 (valor truncado)"), 1},
      {"UTF-8 beyond ASCII ahead of the first escape", Json("\xC3\xA9" + plain + "\"" + plain), 2},
      {"invalid UTF-8 ahead of the first escape", Json("\xFF" + plain + "\""), 0},
      {"invalid UTF-8 past the first escape", Json(plain + "\"" + plain + "\xFF"), 0},
      {"invalid UTF-8 in the block of the first escape", Json(plain + "\xFF\""), 0},
      {"an empty object", Json::object(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const CompactPieces pieces(c.value);
    std::string joined;
    std::size_t borrowed = 0;
    for (const std::string_view piece : pieces.pieces()) {
      joined += piece;
      // A lent piece lies inside the value's own string.
      if (piece.size() >= lent && piece.front() != '"') ++borrowed;
    }
    EXPECT_EQ(joined, write_compact(c.value));
    EXPECT_EQ(borrowed, c.lent_strings);
  }
  const Json value = Json::object({{"contentBase64", plain}});
  const std::vector<std::string_view> pieces = CompactPieces(value).pieces();
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[1].data(), value["contentBase64"].get_ref<const std::string&>().data());
}

TEST(Write, PartsInOrderJoinToTheCompactText) {
  const std::string plain(CompactPieces::kLentStringBytes * 2, 'A');
  Json rows = Json::array();
  for (int i = 0; i < 40; ++i) {
    rows.push_back(Json::array({i, plain + "\xE2\x80\xA6", "q\"" + std::to_string(i), nullptr,
                                Json::object({{"k", plain}, {"e", "\n"}})}));
  }
  const Json value = Json::object({{"id", 3}, {"ok", Json::object({{"rows", rows}, {"truncated", false}})}});
  struct Case {
    std::string label;
    Json value;
    std::size_t batch_bytes;
    bool several_parts;
  };
  const std::vector<Case> cases{
      {"a small value in one part", parse(R"({"a":[1,"x",null],"b":{}})"), 1 << 20, false},
      {"a long value in one part", value, std::size_t{1} << 30, false},
      {"a long value in parts", value, 64 * 1024, true},
      {"a part for every element", value, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string joined;
    std::size_t parts = 0;
    std::size_t lasts = 0;
    CompactPieces::in_batches(c.value, c.batch_bytes, [&](CompactPieces&& part, bool last) {
      EXPECT_EQ(lasts, 0u) << "a part came after the last";
      ++parts;
      lasts += last ? 1 : 0;
      for (const std::string_view piece : part.pieces()) joined += piece;
    });
    EXPECT_EQ(joined, write_compact(c.value));
    EXPECT_EQ(lasts, 1u);
    EXPECT_EQ(parts > 1, c.several_parts);
  }
}

TEST(Write, PartsLaidOutInHandedBackBuffersHoldOnlyTheirOwnText) {
  std::vector<std::uint8_t> bytes(300'000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  const Json value = Json::object({{"id", 9}, {"ok", Json::object({{"status", 200}, {"bodyBase64", base64_bytes(bytes)},
                                                                     {"note", std::string(20'000, 'n')}})}});
  // A writer hands each part's buffer back once written; what the buffer
  // held before must not show in the next part laid out in it.
  std::vector<std::string> returned;
  std::set<const char*> handed;
  std::string joined;
  std::size_t parts = 0;
  std::size_t reused = 0;
  CompactPieces::in_batches(
      value, 4096,
      [&](CompactPieces&& part, bool) {
        ++parts;
        const std::vector<std::string_view> pieces = part.pieces();
        for (const std::string_view piece : pieces) joined += piece;
        if (handed.contains(pieces.front().data())) ++reused;
        returned.push_back(std::move(part).take_text());
      },
      [&] {
        std::string text = std::move(returned.empty() ? std::string("stale \"text\" of an earlier line")
                                                      : returned.back());
        if (!returned.empty()) returned.pop_back();
        text += "left over";
        handed.insert(text.data());
        return text;
      });
  EXPECT_EQ(joined, write_compact(value));
  EXPECT_GT(parts, 50u);
  EXPECT_GT(reused, parts / 2) << "the parts were laid out in fresh buffers";
}

TEST(Write, PrewrittenTextGoesOutAsItStandsAndReadsBackAsItsTree) {
  const std::string plain(CompactPieces::kLentStringBytes, 'A');
  const Json value = Json::object({{"id", 3},
                                   {"rows", prewritten(R"([["a\"b",null],["\u0001"]])")},
                                   {"map", prewritten(R"({"b":1,"a":[2]})")},
                                   {"long", prewritten("[\"" + plain + "\"]")},
                                   {"bytes", Json::binary({1, 2})}});
  const std::string compact = std::string(R"({"id":3,"rows":[["a\"b",null],["\u0001"]],"map":{"b":1,"a":[2]},)") +
                              R"("long":[")" + plain + R"("],"bytes":null})";
  EXPECT_EQ(write_compact(value), compact);
  // Read back, it is the tree that text is of; a binary value that is not
  // prewritten stays as it was.
  const Json tree = expand_prewritten(value);
  EXPECT_EQ(tree["rows"], parse(R"([["a\"b",null],["\u0001"]])"));
  EXPECT_TRUE(tree["bytes"].is_binary());
  EXPECT_EQ(write_compact(tree), compact);
  // The writers that lay text out anew read it first.
  EXPECT_EQ(write_pretty(value), write_pretty(tree));
  std::string sorted;
  append_compact_sorted(sorted, value);
  EXPECT_NE(sorted.find(R"("map":{"a":[2],"b":1})"), std::string::npos) << sorted;

  // A long one is lent from the value, whole or in parts.
  std::string joined;
  std::size_t borrowed = 0;
  const CompactPieces pieces(value);
  for (const std::string_view piece : pieces.pieces()) {
    joined += piece;
    borrowed += piece.data() == reinterpret_cast<const char*>(value["long"].get_binary().data()) ? 1 : 0;
  }
  EXPECT_EQ(joined, compact);
  EXPECT_EQ(borrowed, 1u);
  joined.clear();
  CompactPieces::in_batches(value, 16, [&](CompactPieces&& part, bool) {
    for (const std::string_view piece : part.pieces()) joined += piece;
  });
  EXPECT_EQ(joined, compact);
}


TEST(Write, Base64BytesAreWrittenAsTheirTextAndLaidOutInPartsOfTheirRoom) {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 100'000; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 131 + i / 7));
  for (const std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{2}, bytes.size()}) {
    SCOPED_TRACE(length);
    const std::vector<std::uint8_t> given(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
    const std::string digits = text::base64_encode(std::string_view(reinterpret_cast<const char*>(given.data()), length));
    const Json as_text = Json::object({{"status", 200}, {"bodyBase64", digits}, {"z", "q\"x"}});
    // The bytes held in the value, and lent to it.
    const std::string_view view(reinterpret_cast<const char*>(given.data()), given.size());
    for (const Json& bytes_value : {base64_bytes(given), lent_base64_bytes(view)}) {
      const Json value = Json::object({{"status", 200}, {"bodyBase64", bytes_value}, {"z", "q\"x"}});
      EXPECT_EQ(write_compact(value), write_compact(as_text));
      EXPECT_EQ(write_pretty(value), write_pretty(as_text));
      std::string sorted, sorted_text;
      append_compact_sorted(sorted, value);
      append_compact_sorted(sorted_text, as_text);
      EXPECT_EQ(sorted, sorted_text);
      // Written after text already in the buffer, which stays as it was.
      std::string sized = "settle(";
      append_compact_sized(sized, value);
      EXPECT_EQ(sized, "settle(" + write_compact(as_text));
      std::string whole;
      const CompactPieces pieces(value);
      for (const std::string_view piece : pieces.pieces()) whole += piece;
      EXPECT_EQ(whole, write_compact(as_text));
      EXPECT_EQ(expand_prewritten(value), as_text);
      // In parts, none holds more than its room, and the parts' digits are the
      // digits of the whole, whatever the room leaves of a group of three.
      for (const std::size_t batch_bytes : {std::size_t{1}, std::size_t{4}, std::size_t{1001}, std::size_t{4096}}) {
        std::string joined;
        std::size_t largest = 0;
        CompactPieces::in_batches(value, batch_bytes, [&](CompactPieces&& part, bool) {
          std::size_t size = 0;
          for (const std::string_view piece : part.pieces()) size += piece.size();
          for (const std::string_view piece : part.pieces()) joined += piece;
          largest = std::max(largest, size);
        });
        EXPECT_EQ(joined, write_compact(as_text)) << batch_bytes;
        // A part closes once its room is filled; a key or a digit group more
        // may go past it.
        EXPECT_LE(largest, std::max<std::size_t>(batch_bytes, 4) + 32) << batch_bytes;
      }
    }
  }
  EXPECT_FALSE(is_base64_bytes(prewritten("1")));
  EXPECT_FALSE(is_prewritten(base64_bytes({1})));
  EXPECT_FALSE(is_prewritten(lent_base64_bytes("1")));
}

TEST(Write, LentBytesTakenOverNoLongerDependOnTheirLender) {
  std::vector<std::uint8_t> lender = {'q', 'v', 0, 0xFF, '\n'};
  const std::string_view view(reinterpret_cast<const char*>(lender.data()), lender.size());
  const Json lent = Json::array({1, Json::object({{"b", lent_base64_bytes(view)}})});
  const std::string before = write_compact(lent);
  const Json taken = take_lent_bytes(lent);
  std::fill(lender.begin(), lender.end(), 'X');
  EXPECT_NE(write_compact(lent), before);
  EXPECT_EQ(write_compact(taken), before);
  EXPECT_TRUE(is_base64_bytes(taken[1]["b"]));
  EXPECT_EQ(take_lent_bytes(Json::object({{"n", 1}})), Json::object({{"n", 1}}));
}

}  // namespace
}  // namespace qv::json
