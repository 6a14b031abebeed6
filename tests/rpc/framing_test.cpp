// The three framings: whole messages out of bytes that arrive in any pieces,
// the limits and malformed headers refused, and what the encoders write.
#include "rpc/framing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qv::rpc {
namespace {

using namespace std::string_literals;

struct Outcome {
  std::vector<std::string> messages;
  std::optional<FrameFault> fault;

  bool operator==(const Outcome&) const = default;
};

std::string describe(const Outcome& outcome) {
  std::string out = "[";
  for (const auto& message : outcome.messages) out += "\"" + message + "\" ";
  out += "]";
  if (outcome.fault) out += " fault " + std::to_string(static_cast<int>(*outcome.fault));
  return out;
}

// Feeds `pieces` one after the other, taking every message after each, then
// ends the stream.
Outcome decode(Framing framing, std::size_t max, const std::vector<std::string_view>& pieces) {
  Outcome out;
  const auto decoder = make_decoder(framing, max);
  try {
    for (const std::string_view piece : pieces) {
      decoder->feed(piece);
      while (auto message = decoder->next()) out.messages.push_back(std::move(*message));
    }
    if (auto last = decoder->finish()) out.messages.push_back(std::move(*last));
  } catch (const FrameError& failure) {
    out.fault = failure.fault();
  }
  return out;
}

std::string header_of_size(std::size_t size, std::string_view ending) {
  std::string header = "Content-Length: 2\r\nX-Pad: ";
  header.append(size - header.size() - ending.size(), 'p');
  header.append(ending);
  return header;
}

struct DecodeCase {
  std::string name;
  Framing framing;
  std::size_t max;
  std::string input;
  Outcome expected;
};

std::vector<DecodeCase> decode_cases() {
  constexpr std::size_t kMax = kDefaultMaxMessageBytes;
  const auto nul = Framing::NulTerminated;
  const auto cl = Framing::ContentLength;
  const auto lines = Framing::Lines;
  return {
      {"nul: several messages in one chunk", nul, kMax, "{\"a\":1}\0{}\0[]\0"s, {{"{\"a\":1}", "{}", "[]"}, {}}},
      {"nul: empty stream", nul, kMax, "", {{}, {}}},
      {"nul: message at the limit", nul, 4, "abcd\0"s, {{"abcd"}, {}}},
      {"nul: message over the limit", nul, 4, "abcde\0"s, {{}, FrameFault::TooLarge}},
      {"nul: over the limit before its end arrives", nul, 4, "ok\0abcdefgh"s, {{"ok"}, FrameFault::TooLarge}},
      {"nul: stream ends inside a message", nul, kMax, "ab\0cd"s, {{"ab"}, FrameFault::EndInsideBody}},

      {"lines: line feeds and carriage returns", lines, kMax, "a\nb\r\n\nc", {{"a", "b", "", "c"}, {}}},
      {"lines: a lone carriage return stays", lines, kMax, "a\rb\n", {{"a\rb"}, {}}},
      {"lines: line at the limit with its carriage return", lines, 3, "abc\r\nxyz", {{"abc", "xyz"}, {}}},
      {"lines: line over the limit", lines, 3, "abcd\n", {{}, FrameFault::TooLarge}},
      {"lines: unended line over the limit", lines, 3, "ab\nabcdef", {{"ab"}, FrameFault::TooLarge}},

      {"content-length: two frames in one chunk", cl, kMax,
       "Content-Length: 2\r\n\r\n{}Content-Length: 7\r\n\r\n{\"a\":1}", {{"{}", "{\"a\":1}"}, {}}},
      {"content-length: name in any letter case, no space", cl, kMax, "content-LENGTH:2\r\n\r\n{}", {{"{}"}, {}}},
      {"content-length: plus sign, zeros and white space", cl, kMax, "Content-Length: \t +007 \t\r\n\r\n\"abcde\"",
       {{"\"abcde\""}, {}}},
      {"content-length: other fields around it", cl, kMax,
       "Content-Type: application/json\r\nContent-Length: 2\r\nX-Note: a:b\r\n\r\n{}", {{"{}"}, {}}},
      {"content-length: first readable value decides", cl, kMax,
       "Content-Length: 2x\r\nContent-Length: -1\r\nContent-Length: 1e1\r\nContent-Length: 2.0\r\n"
       "Content-Length: +\r\nContent-Length:\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
       {{"{}"}, {}}},
      {"content-length: space before the colon", cl, kMax, "Content-Length : 2\r\n\r\n{}",
       {{}, FrameFault::MissingLength}},
      {"content-length: space before the name", cl, kMax, " Content-Length: 2\r\n\r\n{}",
       {{}, FrameFault::MissingLength}},
      {"content-length: value past 64 bits", cl, kMax, "Content-Length: 18446744073709551616\r\n\r\n{}",
       {{}, FrameFault::MissingLength}},
      {"content-length: no length line", cl, kMax, "Content-Type: x\r\nnonsense\r\n\r\n{}",
       {{}, FrameFault::MissingLength}},
      {"content-length: body at the limit", cl, 8, "Content-Length: 8\r\n\r\n12345678", {{"12345678"}, {}}},
      {"content-length: body over the limit", cl, 8, "Content-Length: 9\r\n\r\n123456789",
       {{}, FrameFault::TooLarge}},
      {"content-length: largest 64-bit length", cl, kMax, "Content-Length: 18446744073709551615\r\n\r\n",
       {{}, FrameFault::TooLarge}},
      {"content-length: zero length is an empty message", cl, kMax, "Content-Length: 0\r\n\r\n", {{""}, {}}},
      {"content-length: header not UTF-8", cl, kMax, "Content-Length: 2\r\nX: \xff\xfe\r\n\r\n{}",
       {{}, FrameFault::HeaderNotUtf8}},
      {"content-length: header of exactly the limit", cl, kMax, header_of_size(kMaxHeaderBytes, "\r\n\r\n") + "{}",
       {{"{}"}, {}}},
      {"content-length: header one byte over the limit", cl, kMax,
       header_of_size(kMaxHeaderBytes + 1, "\r\n\r\n") + "{}", {{}, FrameFault::HeaderTooLong}},
      {"content-length: bare line feeds never end a header", cl, kMax, header_of_size(kMaxHeaderBytes, "\n\n") + "{}",
       {{}, FrameFault::HeaderTooLong}},
      {"content-length: stream ends inside a header", cl, kMax, "Content-Length: 2\r\n",
       {{}, FrameFault::EndInsideHeader}},
      {"content-length: stream ends inside a body", cl, kMax, "Content-Length: 2\r\n\r\n{}Content-Length: 5\r\n\r\nab",
       {{"{}"}, FrameFault::EndInsideBody}},
      {"content-length: empty stream", cl, kMax, "", {{}, {}}},
  };
}

TEST(Framing, DecodesTheSameWhereverTheBytesAreSplit) {
  for (const DecodeCase& c : decode_cases()) {
    SCOPED_TRACE(c.name);
    const std::string_view input = c.input;
    // One chunk.
    const Outcome whole = decode(c.framing, c.max, {input});
    EXPECT_EQ(whole, c.expected) << describe(whole);
    // Byte by byte.
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < input.size(); ++i) bytes.push_back(input.substr(i, 1));
    const Outcome single = decode(c.framing, c.max, bytes);
    EXPECT_EQ(single, c.expected) << describe(single);
    // Two pieces, split at every byte.
    for (std::size_t at = 0; at <= input.size(); ++at) {
      const Outcome split = decode(c.framing, c.max, {input.substr(0, at), input.substr(at)});
      if (split != c.expected) {
        ADD_FAILURE() << "split at " << at << ": " << describe(split);
        break;
      }
    }
  }
}

TEST(Framing, EncodesMessagesItsDecoderGivesBack) {
  const struct {
    std::string name;
    Framing framing;
    std::size_t max;
    std::string message;
    std::optional<std::string> written;  // none: refused
    std::optional<FrameFault> fault;
  } cases[] = {
      {"content-length header", Framing::ContentLength, kDefaultMaxMessageBytes, "{\"a\":1}",
       "Content-Length: 7\r\n\r\n{\"a\":1}", {}},
      {"content-length at the limit", Framing::ContentLength, 4, "1234", "Content-Length: 4\r\n\r\n1234", {}},
      {"content-length over the limit", Framing::ContentLength, 4, "12345", {}, FrameFault::TooLarge},
      {"nul terminator", Framing::NulTerminated, kDefaultMaxMessageBytes, "{}", "{}\0"s, {}},
      {"nul inside the message", Framing::NulTerminated, kDefaultMaxMessageBytes, "a\0b"s, {}, FrameFault::Unframeable},
      {"nul over the limit", Framing::NulTerminated, 1, "{}", {}, FrameFault::TooLarge},
      {"line feed", Framing::Lines, kDefaultMaxMessageBytes, "{\"id\":5}", "{\"id\":5}\n", {}},
      {"line feed inside the message", Framing::Lines, kDefaultMaxMessageBytes, "a\nb", {}, FrameFault::Unframeable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "kept";
    try {
      encode(c.framing, out, c.message, c.max);
      ASSERT_TRUE(c.written);
      EXPECT_EQ(out, "kept" + *c.written);
      const Outcome back = decode(c.framing, c.max, {std::string_view(out).substr(4)});
      EXPECT_EQ(back, (Outcome{{c.message}, {}})) << describe(back);
    } catch (const FrameError& failure) {
      EXPECT_EQ(failure.fault(), c.fault);
      EXPECT_EQ(out, "kept");
    }
    // Framed where it lies: the same frame or the same refusal, with the
    // message untouched by a refusal; a framing with a header is left to
    // encode().
    std::string in_place = c.message;
    if (c.framing == Framing::ContentLength) {
      EXPECT_FALSE(terminate_in_place(c.framing, in_place, c.max));
      EXPECT_EQ(in_place, c.message);
      continue;
    }
    try {
      EXPECT_TRUE(terminate_in_place(c.framing, in_place, c.max));
      ASSERT_TRUE(c.written);
      EXPECT_EQ(in_place, *c.written);
    } catch (const FrameError& failure) {
      EXPECT_FALSE(c.written);
      EXPECT_EQ(failure.fault(), c.fault);
      EXPECT_EQ(in_place, c.message);
    }
  }
}

TEST(Framing, LargeBodyArrivingInPiecesComesOutWhole) {
  std::string body(3 * 1024 * 1024 + 17, 'x');
  body.front() = '"';
  body.back() = '"';
  std::string stream;
  encode(Framing::ContentLength, stream, body);
  encode(Framing::ContentLength, stream, "{}");
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at < stream.size(); at += 65536) pieces.push_back(std::string_view(stream).substr(at, 65536));
  const Outcome out = decode(Framing::ContentLength, kDefaultMaxMessageBytes, pieces);
  ASSERT_EQ(out.messages.size(), 2u);
  EXPECT_EQ(out.messages[0], body);
  EXPECT_EQ(out.messages[1], "{}");
  EXPECT_FALSE(out.fault);
}

}  // namespace
}  // namespace qv::rpc
