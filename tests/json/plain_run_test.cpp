// The scan for the end of a string's plain stretch tests sixteen bytes at a
// time; a miss lets a quote or control character through unescaped, a false
// hit only costs speed, so both kinds of byte are placed at every position
// of the blocks and of the tail, on backgrounds near the bytes looked for.
// The scan also tells whether the run it passed was all ASCII, which spares
// the UTF-8 check: a byte of 0x80 or more missed there would let invalid
// UTF-8 through.
#include "json/plain_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "json/parse.h"
#include "json/write.h"

namespace qv::json {
namespace {

struct Byte {
  char value;
  bool ends_run;
};

const std::vector<Byte> kBytes{
    {'"', true},     {'\\', true},    {'\0', true},    {'\x01', true},  {'\n', true},    {'\x1F', true},
    {' ', false},    {'!', false},    {'#', false},    {'[', false},    {']', false},    {'\x7F', false},
    {'\x80', false}, {'\xA2', false}, {'\xDC', false}, {'\x9F', false}, {'\xFF', false}, {'A', false},
};
// Neighbours that borrow or carry differently: ASCII, the lowest plain byte
// and bytes with the high bit set.
const std::vector<char> kBackgrounds{'A', ' ', '\xFF', '\x80'};

TEST(PlainRun, StopsAtTheFirstQuoteBackslashOrControlByteAnywhere) {
  for (const char background : kBackgrounds) {
    for (std::size_t size = 1; size <= 70; ++size) {
      for (std::size_t at = 0; at < size; ++at) {
        for (const Byte& byte : kBytes) {
          std::string text(size, background);
          text[at] = byte.value;
          for (std::size_t from = 0; from <= 3 && from <= size; ++from) {
            const std::size_t expected = byte.ends_run && at >= from ? at : size;
            const std::string_view passed = std::string_view(text).substr(from, expected - from);
            const bool expected_ascii =
                std::none_of(passed.begin(), passed.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
            bool ascii = true;
            ASSERT_EQ(end_of_plain_run(text, from, ascii), expected)
                << "background " << int(static_cast<unsigned char>(background)) << " size " << size << " byte "
                << int(static_cast<unsigned char>(byte.value)) << " at " << at << " from " << from;
            ASSERT_EQ(ascii, expected_ascii)
                << "background " << int(static_cast<unsigned char>(background)) << " size " << size << " byte "
                << int(static_cast<unsigned char>(byte.value)) << " at " << at << " from " << from;
            const std::string_view rest = std::string_view(text).substr(from);
            ASSERT_EQ(is_plain_ascii(rest), expected == size && expected_ascii)
                << "background " << int(static_cast<unsigned char>(background)) << " size " << size << " byte "
                << int(static_cast<unsigned char>(byte.value)) << " at " << at << " from " << from;
          }
        }
      }
    }
  }
}

// A run of ASCII skips the UTF-8 check: a bad sequence anywhere in a run,
// whichever block it falls in, is still refused, by reading and by writing.
TEST(PlainRun, InvalidUtf8IsCaughtWhereverTheRunHoldsIt) {
  for (std::size_t size = 1; size <= 40; ++size) {
    for (std::size_t at = 0; at < size; ++at) {
      std::string value(size, 'a');
      value[at] = '\xFF';
      EXPECT_THROW((void)parse("\"" + value + "\""), Error) << size << " " << at;
      EXPECT_FALSE(needs_no_escape(value)) << size << " " << at;
      value[at] = '\x7F';
      EXPECT_TRUE(needs_no_escape(value)) << size << " " << at;
      EXPECT_EQ(parse("\"" + value + "\"").get<std::string>(), value);
    }
  }
}

TEST(PlainRun, LongStringsWithEscapesAnywhereSurviveWritingAndReading) {
  // A prefix of 0 to 7 bytes moves the escaped byte, between multibyte
  // characters, through every position of an eight-byte word.
  const std::string filler =
      "abc\xC3\xA9"
      "defgh\xF0\x9F\x98\x80"
      "ijklmnopq";
  for (const Byte& byte : kBytes) {
    if (static_cast<unsigned char>(byte.value) >= 0x80) continue;  // not UTF-8 alone
    for (std::size_t shift = 0; shift < 8; ++shift) {
      const std::string value = std::string(shift, 'z') + filler + byte.value + filler + byte.value;
      const std::string written = write_compact(Json(value));
      EXPECT_EQ(parse(written).get<std::string>(), value) << written;
      if (byte.ends_run) {
        EXPECT_EQ(written.size(),
                  value.size() + 2 + 2 * (byte.value == '"' || byte.value == '\\' || byte.value == '\n' ? 1 : 5))
            << written;
      } else {
        EXPECT_EQ(written, "\"" + value + "\"");
      }
    }
  }
}

TEST(PlainRun, ARawControlCharacterInALongStringIsRefused) {
  for (std::size_t at = 0; at < 20; ++at) {
    std::string text = "\"" + std::string(40, 'x') + "\"";
    text[1 + at] = '\x05';
    EXPECT_THROW((void)parse(text), Error) << at;
  }
}

}  // namespace
}  // namespace qv::json
