#include "text_encoding/text_encoding.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "errors/app_error.h"

namespace qv {
namespace {

using namespace std::string_literals;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t k = 0; k < times; ++k) out.append(unit);
  return out;
}

// `length` letters with `controls` form feeds spread among them.
std::string letters_with_form_feeds(std::size_t length, std::size_t controls) {
  std::string out(length, 'x');
  for (std::size_t k = 0; k < controls; ++k) out[k * (length / controls)] = '\f';
  return out;
}

std::optional<AppError> error_of(auto&& call) {
  try {
    call();
  } catch (const AppError& error) {
    return error;
  }
  return std::nullopt;
}

const AppError kInvalidUtf8AfterMark = validation_error("O arquivo não está em texto UTF-8 válido.");
const AppError kNotUtf8OrUtf16 = validation_error("O arquivo não está em texto UTF-8 ou UTF-16 válido.");
const AppError kIncompleteUtf16 = validation_error("O arquivo possui uma sequência UTF-16 incompleta.");
const AppError kInvalidUtf16 = validation_error("O arquivo não está em texto UTF-16 válido.");
const AppError kBinary = binary_file_error();

TEST(DecodeTextBytes, DetectsEncodingAndStripsMark) {
  struct Case {
    const char* name;
    std::string input;
    std::string text;
    TextEncoding encoding;
  };
  const std::vector<Case> cases = {
      {"empty", "", "", TextEncoding::Utf8},
      {"plain utf-8", "olá\r\n", "olá\r\n", TextEncoding::Utf8},
      {"utf-8 mark only", bytes({0xEF, 0xBB, 0xBF}), "", TextEncoding::Utf8Bom},
      {"utf-8 mark and text", bytes({0xEF, 0xBB, 0xBF, 'h', 'i'}), "hi", TextEncoding::Utf8Bom},
      {"utf-16le mark only", bytes({0xFF, 0xFE}), "", TextEncoding::Utf16LeBom},
      {"utf-16be mark only", bytes({0xFE, 0xFF}), "", TextEncoding::Utf16BeBom},
      {"utf-16le mark, pair", bytes({0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE, 'a', 0}), "😀a", TextEncoding::Utf16LeBom},
      {"utf-16be mark, pair", bytes({0xFE, 0xFF, 0xD8, 0x3D, 0xDE, 0x00, 0, 0xE9}), "😀é", TextEncoding::Utf16BeBom},
      {"utf-16le by zero bytes", bytes({0x61, 0x00, 0x62, 0x00}), "ab", TextEncoding::Utf16Le},
      {"utf-16be by zero bytes", bytes({0x00, 0x61, 0x00, 0x62}), "ab", TextEncoding::Utf16Be},
      // 3 of 5 odd bytes are zero: exactly the 60% that still counts as UTF-16.
      {"utf-16le at 60% zeros", bytes({'a', 0, 'b', 0, 'c', 0, 0x41, 0x42, 0x43, 0x44}), "abc\u4241\u4443",
       TextEncoding::Utf16Le},
      // A mark inside the text is content, not a second mark.
      {"utf-8 double mark", bytes({0xEF, 0xBB, 0xBF, 0xEF, 0xBB, 0xBF}), "\uFEFF", TextEncoding::Utf8Bom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedText decoded = decode_text_bytes(c.input);
    EXPECT_EQ(decoded.text, c.text);
    EXPECT_EQ(decoded.encoding, c.encoding);
  }
}

TEST(DecodeTextBytes, RefusesWithTheMatchingError) {
  struct Case {
    const char* name;
    std::string input;
    AppError error;
  };
  const std::vector<Case> cases = {
      {"odd length holding a NUL is utf-8 with a NUL", bytes({0x61, 0x00, 0x62}), kBinary},
      {"one byte after the utf-16 mark", bytes({0xFF, 0xFE, 0x41}), kIncompleteUtf16},
      {"unpaired high surrogate", bytes({0xFF, 0xFE, 0x00, 0xD8, 0x41, 0x00}), kInvalidUtf16},
      {"unpaired low surrogate", bytes({0xFE, 0xFF, 0xDC, 0x00}), kInvalidUtf16},
      {"high surrogate at the end", bytes({0xFE, 0xFF, 0x00, 0x41, 0xD8, 0x00}), kInvalidUtf16},
      {"invalid utf-8 after the mark", bytes({0xEF, 0xBB, 0xBF, 0xFF}), kInvalidUtf8AfterMark},
      {"invalid utf-8 after the mark, zeros follow", bytes({0xEF, 0xBB, 0xBF, 0xFF, 0x00, 0x00}),
       kInvalidUtf8AfterMark},
      {"lone continuation byte", bytes({0x80}), kNotUtf8OrUtf16},
      {"invalid utf-8 with a zero byte", bytes({0x80, 0x00, 0x80}), kBinary},
      {"NUL after the utf-8 mark", bytes({0xEF, 0xBB, 0xBF, 'a', 0x00}), kBinary},
      {"NUL in utf-16", bytes({0xFF, 0xFE, 0x00, 0x00}), kBinary},
      // An invalid sequence anywhere is reported ahead of binary content.
      {"NUL then unpaired surrogate", bytes({0xFF, 0xFE, 0x00, 0x00, 0x00, 0xD8}), kInvalidUtf16},
      // Chosen as UTF-16 by its zero bytes, the error stays a UTF-16 one.
      // Nine of ten odd bytes and one of ten even bytes (the 10% still allowed) are zero.
      {"unmarked utf-16 with a lone surrogate", repeat(bytes({'a', 0}), 9) + bytes({0x00, 0xDC}), kInvalidUtf16},
      // 2 of 5 odd bytes zero is below 60%: read as UTF-8, which holds NULs.
      {"below 60% zeros is utf-8", bytes({'a', 0, 'b', 0, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46}), kBinary},
      // The zero-byte scan of invalid UTF-8 covers exactly the first 8000 bytes.
      {"zero at byte 7999 of invalid utf-8", "\x80" + std::string(7998, 'a') + '\0', kBinary},
      {"zero at byte 8000 of invalid utf-8", "\x80" + std::string(7999, 'a') + '\0', kNotUtf8OrUtf16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = error_of([&] { decode_text_bytes(c.input); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, c.error) << debug_string(*error);
  }
}

TEST(LooksLikeText, CountsControlCharactersAgainstTheLimit) {
  struct Case {
    const char* name;
    std::string text;
    bool text_expected;
  };
  const std::vector<Case> cases = {
      {"50 chars, one form feed (limit 1)", letters_with_form_feeds(50, 1), true},
      {"150 chars, two form feeds (limit 1)", letters_with_form_feeds(150, 2), false},
      {"200 chars, two form feeds (limit 2)", letters_with_form_feeds(200, 2), true},
      {"tab, line feed and carriage return never count", repeat("\t\n\r", 500), true},
      {"two DELs", "ab\x7F\x7F", false},
      {"two U+0085", "ab\u0085\u0085", false},
      {"U+009F is the last control", "ab\u009F\u009F", false},
      {"U+00A0 is not a control", "ab\u00A0\u00A0", true},
      {"8000 chars, 80 controls", letters_with_form_feeds(8000, 80), true},
      {"8000 chars, 81 controls", letters_with_form_feeds(8000, 81), false},
      {"controls after the 8000th char are not seen", std::string(8000, 'x') + std::string(500, '\f'), true},
      {"NUL early", "a\0b"s, false},
      {"NUL after the 8000th char is not seen", std::string(8000, 'x') + '\0', true},
      {"NUL at the 8000th char", std::string(7999, 'x') + '\0', false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(looks_like_text(c.text), c.text_expected);
  }
}

TEST(DecodeTextBytes, AppliesTheBinaryTestToEveryForm) {
  // The same form feeds decide the same way whether the file is UTF-8 or UTF-16.
  const std::string text = letters_with_form_feeds(150, 2);
  std::string utf16le = "\xFF\xFE";
  for (const char c : text) utf16le += std::string{c, '\0'};
  for (const std::string& input : {text, "\xEF\xBB\xBF" + text, utf16le}) {
    const auto error = error_of([&] { decode_text_bytes(input); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, kBinary);
  }
}

TEST(DecodeTextBytes, KeepsNulBeyondTheJudgedCharacters) {
  const std::string input = std::string(8000, 'x') + '\0' + "tail";
  const DecodedText decoded = decode_text_bytes(input);
  EXPECT_EQ(decoded.text, input);
  EXPECT_EQ(decoded.encoding, TextEncoding::Utf8);
}

TEST(DecodeUtf16Bytes, JoinsPairsInTheGivenByteOrder) {
  EXPECT_EQ(decode_utf16_bytes(bytes({0x3D, 0xD8, 0x00, 0xDE, 0xAC, 0x20}), true), "😀€");
  EXPECT_EQ(decode_utf16_bytes(bytes({0xD8, 0x3D, 0xDE, 0x00, 0x20, 0xAC}), false), "😀€");
  EXPECT_EQ(error_of([] { decode_utf16_bytes(bytes({0x41, 0x00, 0x42}), true); }), kIncompleteUtf16);
  EXPECT_EQ(error_of([] { decode_utf16_bytes(bytes({0x00, 0xDC, 0x00, 0xD8}), true); }), kInvalidUtf16);
}

TEST(EncodeTextBytes, WritesInTheCurrentFilesEncoding) {
  struct Case {
    const char* name;
    std::string current;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"new file is plain utf-8", "", "é\n", bytes({0xC3, 0xA9, '\n'})},
      {"utf-8", "old", "é", bytes({0xC3, 0xA9})},
      {"utf-8 with mark", bytes({0xEF, 0xBB, 0xBF, 'a'}), "é", bytes({0xEF, 0xBB, 0xBF, 0xC3, 0xA9})},
      {"utf-16be with mark", bytes({0xFE, 0xFF, 0x00, 'a'}), "é", bytes({0xFE, 0xFF, 0x00, 0xE9})},
      {"utf-16le without mark", bytes({0x61, 0x00, 0x62, 0x00}), "é", bytes({0xE9, 0x00})},
      {"utf-16le with mark, pair low byte first", bytes({0xFF, 0xFE}), "😀",
       bytes({0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE})},
      {"utf-16be without mark keeps line endings", bytes({0x00, 0x61, 0x00, 0x62}), "a\r\n",
       bytes({0x00, 'a', 0x00, '\r', 0x00, '\n'})},
      {"text's own mark over a marked file", bytes({0xEF, 0xBB, 0xBF}), "\uFEFFx",
       bytes({0xEF, 0xBB, 0xBF, 0xEF, 0xBB, 0xBF, 'x'})},
      {"empty text", bytes({0xFE, 0xFF, 0x00, 'a'}), "", bytes({0xFE, 0xFF})},
      {"invalid utf-8 in text becomes U+FFFD in utf-16", bytes({0xFF, 0xFE}), "a\xC3",
       bytes({0xFF, 0xFE, 'a', 0x00, 0xFD, 0xFF})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_text_bytes(c.current, c.text), c.expected);
  }
}

TEST(EncodeTextBytes, RefusesToOverwriteWhatDoesNotDecode) {
  EXPECT_EQ(error_of([] { encode_text_bytes(bytes({0x00, 0x01, 0x02}), "text"); }), kBinary);
  EXPECT_EQ(error_of([] { encode_text_bytes(bytes({0xFF, 0xFE, 0x41}), "text"); }), kIncompleteUtf16);
  EXPECT_EQ(error_of([] { encode_text_bytes(bytes({0x80}), "text"); }), kNotUtf8OrUtf16);
}

TEST(EncodeTextBytes, RoundTripsThroughDecodeInEveryEncoding) {
  // Mostly ASCII so that the unmarked UTF-16 forms are still recognised.
  const std::string text = "first line\r\nsecond \uFEFF line: ß € 😀 \U0010FFFF end\n";
  const std::vector<std::pair<TextEncoding, std::string>> files = {
      {TextEncoding::Utf8, "a"},
      {TextEncoding::Utf8Bom, bytes({0xEF, 0xBB, 0xBF})},
      {TextEncoding::Utf16LeBom, bytes({0xFF, 0xFE})},
      {TextEncoding::Utf16BeBom, bytes({0xFE, 0xFF})},
      {TextEncoding::Utf16Le, bytes({'a', 0, 'b', 0})},
      {TextEncoding::Utf16Be, bytes({0, 'a', 0, 'b'})},
  };
  for (const auto& [encoding, current] : files) {
    SCOPED_TRACE(static_cast<int>(encoding));
    ASSERT_EQ(decode_text_bytes(current).encoding, encoding);
    const std::string written = encode_text_bytes(current, text);
    EXPECT_EQ(decode_text_bytes(written), (DecodedText{text, encoding}));
  }
}

}  // namespace
}  // namespace qv
