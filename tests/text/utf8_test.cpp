#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::text {
namespace {

// The well-formed sequences of RFC 3629, byte ranges as its grammar gives
// them: the oracle for the validator's word-at-a-time and two-byte paths.
std::size_t reference_sequence_length(std::string_view s, std::size_t i) {
  struct Form {
    unsigned char first_low, first_high, second_low, second_high;
    std::size_t length;
  };
  static constexpr Form kForms[] = {
      {0x00, 0x7F, 0, 0, 1},          {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
      {0xE1, 0xEC, 0x80, 0xBF, 3},    {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3},
      {0xF0, 0xF0, 0x90, 0xBF, 4},    {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
  };
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  for (const Form& form : kForms) {
    if (at(i) < form.first_low || at(i) > form.first_high) continue;
    if (form.length == 1) return 1;
    if (i + form.length > s.size() || at(i + 1) < form.second_low || at(i + 1) > form.second_high) return 0;
    for (std::size_t k = 2; k < form.length; ++k) {
      if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
    }
    return form.length;
  }
  return 0;
}

std::size_t reference_valid_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t length = reference_sequence_length(s, i);
    if (length == 0) return i;
    i += length;
  }
  return i;
}

// Every lead byte with every second byte, and the edges of the three- and
// four-byte forms, at every place of ASCII runs that cross the validator's
// 16- and 8-byte steps, alone and after other sequences.
TEST(ValidUtf8, PrefixEndsWhereTheFirstIllFormedSequenceStarts) {
  std::vector<std::string> sequences;
  for (int a = 0x80; a < 0x100; ++a) {
    sequences.push_back(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 0x100; b += 0x0F) sequences.push_back({static_cast<char>(a), static_cast<char>(b)});
  }
  for (const unsigned char lead : {0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5}) {
    for (const unsigned char second : {0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0}) {
      for (const unsigned char rest : {0x41, 0x80, 0xBF, 0xC0}) {
        sequences.push_back({static_cast<char>(lead), static_cast<char>(second), static_cast<char>(rest)});
        sequences.push_back(
            {static_cast<char>(lead), static_cast<char>(second), static_cast<char>(rest), static_cast<char>(rest)});
      }
    }
  }
  for (const std::string& sequence : sequences) {
    for (std::size_t before = 0; before <= 33; before += (before < 18 ? 1 : 15)) {
      for (const std::string& lead_in : {std::string(), std::string("\xC3\xA9")}) {
        for (const std::size_t after : {0u, 1u, 20u}) {
          const std::string text = std::string(before, 'a') + lead_in + sequence + std::string(after, 'z');
          ASSERT_EQ(valid_utf8_prefix(text), reference_valid_prefix(text)) << before << " " << text.size();
          ASSERT_EQ(is_valid_utf8(text), reference_valid_prefix(text) == text.size());
        }
      }
    }
  }
}

TEST(FirstScalars, CountsCharactersNotBytes) {
  struct Case {
    std::string input;
    std::size_t count;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"", 3, ""},
      {"abc", 0, ""},
      {"abc", 2, "ab"},
      {"abc", 5, "abc"},
      {"\u00E9\u00E9\u00E9", 2, "\u00E9\u00E9"},
      {"a\U0001F600b", 2, "a\U0001F600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " / " + std::to_string(c.count));
    EXPECT_EQ(first_scalars(c.input, c.count), c.prefix);
  }
}

// Long texts are counted a block at a time: every count, in texts whose
// characters of one to four bytes straddle the block edges, cuts where a
// walk byte by byte would.
TEST(FirstScalars, LongTextsCutAtTheSameCharacterAsAWalk) {
  const auto walk = [](std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
      if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
      if (seen++ == count) return text.substr(0, at);
    }
    return text;
  };
  // Characters of one, two, three and four bytes in turn.
  const char* const widths[] = {"a", "\u00E9", "\u20AC", "\U0001F600"};
  std::string mixed;
  for (int i = 0; i < 90; ++i) mixed += widths[i % 4];
  const std::vector<std::string> texts = {std::string(300, 'x'), mixed, std::string(63, 'y') + mixed,
                                          std::string(64, 'z') + "\u00E9" + std::string(200, 'w'),
                                          // A stray continuation byte after an ASCII stretch counts for nothing.
                                          std::string(40, 'a') + "\x80" + std::string(40, 'b')};
  for (const std::string& text : texts) {
    for (std::size_t count = 0; count <= text.size() + 1; ++count) {
      ASSERT_EQ(first_scalars(text, count), walk(text, count)) << text.size() << " bytes, count " << count;
    }
  }
}

TEST(ControlCharacters, C0DelAndC1CountOthersDoNot) {
  const std::vector<std::string> controls{"a\tb", "\n", std::string(1, '\0'), "\x7f", "a\u0085", "\u009f"};
  for (const std::string& text : controls) {
    EXPECT_TRUE(has_control_character(text)) << text;
  }
  // U+00A0 and U+0100 start with C2 and C4 but are no controls.
  for (const std::string& text : std::vector<std::string>{"", "plain", "a\u00a0b", "\u0100", "ç \u2028"}) {
    EXPECT_FALSE(has_control_character(text)) << text;
  }
}

TEST(IncompleteUtf8Tail, HoldsOnlyTheStartOfACharacter) {
  struct Case {
    std::string bytes;
    std::size_t tail;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"abc", 0},
      {"a\xC3", 1},              // first of two bytes
      {"a\xC3\xA9", 0},          // é complete
      {"\xE2\x82", 2},           // two of the three bytes of €
      {"\xE2\x82\xAC", 0},       // € complete
      {"x\xF0\x9F\x98", 3},      // three of the four bytes of an emoji
      {"x\xF0\x9F\x98\x80", 0},  // emoji complete
      {"\x80\x80\x80\x80", 0},   // stray continuation bytes are not held
  };
  for (const Case& c : cases) EXPECT_EQ(incomplete_utf8_tail(c.bytes), c.tail) << testing::PrintToString(c.bytes);
}

// Text cut into pieces at every width and offset comes out whole, with
// every piece valid on its own; only what is still held at the end is not.
TEST(HoldBackIncompleteUtf8, PiecesCutAnywhereDecodeWhole) {
  const std::string text = "aé€😀b\xF0\x9F\x8E\x89é";
  for (std::size_t width = 1; width <= 5; ++width) {
    for (std::size_t offset = 0; offset < width; ++offset) {
      std::string held;
      std::string out;
      std::size_t at = 0;
      std::size_t next = offset == 0 ? width : offset;
      while (at < text.size()) {
        std::string piece = text.substr(at, next);
        at += piece.size();
        next = width;
        hold_back_incomplete_utf8(piece, held);
        EXPECT_TRUE(is_valid_utf8(piece)) << "width " << width << " offset " << offset;
        out += piece;
      }
      EXPECT_TRUE(held.empty());
      EXPECT_EQ(out, text) << "width " << width << " offset " << offset;
    }
  }
  // A character never finished stays held for its owner to show.
  std::string piece = "ok\xE2\x82";
  std::string held;
  hold_back_incomplete_utf8(piece, held);
  EXPECT_EQ(piece, "ok");
  EXPECT_EQ(held, "\xE2\x82");
}

// Pieces cut at every width and offset are judged as the whole text is:
// characters cut between pieces, ill-formed bytes on either side of a cut,
// and a text that ends inside a character.
TEST(Utf8Validator, PiecesCutAnywhereAreJudgedAsTheWhole) {
  const std::string texts[] = {
      "aé€😀b\xF0\x9F\x8E\x89é",
      "ab\xE2\x82",           // ends inside a character
      "a\xE2\x82z€",          // a character broken by an ASCII byte
      "\xC0\xAF€",            // an overlong form
      "€\xED\xA0\x80",        // a surrogate
      "😀\x80😀",              // a lone continuation byte
      "\xF4\x90\x80\x80",     // past U+10FFFF
      "",
  };
  for (const std::string& text : texts) {
    for (std::size_t width = 1; width <= 5; ++width) {
      for (std::size_t offset = 0; offset < width; ++offset) {
        Utf8Validator validator;
        std::size_t at = 0;
        std::size_t next = offset == 0 ? width : offset;
        while (at < text.size()) {
          const std::string piece = text.substr(at, next);
          at += piece.size();
          next = width;
          validator.add(piece);
        }
        EXPECT_EQ(validator.valid(), is_valid_utf8(text))
            << testing::PrintToString(text) << " width " << width << " offset " << offset;
      }
    }
  }
}

}  // namespace
}  // namespace qv::text
