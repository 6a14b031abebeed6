// The scans for the end of a string's plain stretch (and of its plain ASCII
// stretch) test eight bytes at a time; a miss lets a quote, a control
// character or an unchecked byte through as it is, a false hit only costs
// speed, so every kind of byte is placed at every position of the words and
// of the tail, on backgrounds near the bytes looked for.
#include "json/plain_run.h"

#include <gtest/gtest.h>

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
    for (std::size_t size = 1; size <= 27; ++size) {
      for (std::size_t at = 0; at < size; ++at) {
        for (const Byte& byte : kBytes) {
          std::string text(size, background);
          text[at] = byte.value;
          for (std::size_t from = 0; from <= 3 && from <= size; ++from) {
            const std::size_t expected = byte.ends_run && at >= from ? at : size;
            ASSERT_EQ(end_of_plain_run(text, from), expected)
                << "background " << int(static_cast<unsigned char>(background)) << " size " << size << " byte "
                << int(static_cast<unsigned char>(byte.value)) << " at " << at << " from " << from;
            // Past ASCII the run ends too: at the changed byte, or at a
            // background byte of 0x80 or more.
            std::size_t ascii = size;
            for (std::size_t i = from; i < size; ++i) {
              const auto c = static_cast<unsigned char>(text[i]);
              if ((i == at && byte.ends_run) || c >= 0x80) {
                ascii = i;
                break;
              }
            }
            ASSERT_EQ(end_of_plain_ascii_run(text, from), ascii)
                << "background " << int(static_cast<unsigned char>(background)) << " size " << size << " byte "
                << int(static_cast<unsigned char>(byte.value)) << " at " << at << " from " << from;
          }
        }
      }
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
