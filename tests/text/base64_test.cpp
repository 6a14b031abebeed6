#include "text/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::text {
namespace {

struct Vector {
  std::string bytes;
  std::string standard;
  std::string url;
};

// RFC 4648 section 10, plus bytes whose digits differ between the alphabets.
const std::vector<Vector> kVectors = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xFB\xFF", "+/8=", "-_8"},
    {std::string("\0\0\0\xFF", 4), "AAAA/w==", "AAAA_w"},
};

// The standard decoding written over the text itself.
std::optional<std::string> decoded_in_place(std::string text) {
  if (!base64_decode_in_place(text)) return std::nullopt;
  return text;
}

TEST(Base64, EncodesAndDecodesKnownVectors) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.standard);
    EXPECT_EQ(base64_encode(v.bytes), v.standard);
    EXPECT_EQ(base64_decode(v.standard), v.bytes);
    EXPECT_EQ(decoded_in_place(v.standard), v.bytes);
    EXPECT_EQ(base64url_encode(v.bytes), v.url);
    EXPECT_EQ(base64url_decode(v.url), v.bytes);
  }
}

TEST(Base64, RoundTripsEveryByteAtEveryPosition) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  for (std::size_t length = 0; length <= 5; ++length) {
    for (std::size_t start = 0; start + length <= all.size(); ++start) {
      const std::string bytes = all.substr(start, length);
      ASSERT_EQ(base64_decode(base64_encode(bytes)), bytes);
      ASSERT_EQ(decoded_in_place(base64_encode(bytes)), bytes);
      ASSERT_EQ(base64url_decode(base64url_encode(bytes)), bytes);
    }
  }
}

TEST(Base64, EncodingInPlaceFromTheTailMatchesEncoding) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b * 7 + 3));
  for (std::size_t length = 0; length <= all.size(); ++length) {
    const std::string bytes = all.substr(all.size() - length);
    const std::size_t size = base64_encoded_size(length);
    std::string buffer(size - length, '?');
    buffer += bytes;
    base64_encode_tail_in_place(buffer, length);
    ASSERT_EQ(buffer, base64_encode(bytes)) << length;
  }
  std::string unsized = "abc";
  EXPECT_THROW(base64_encode_tail_in_place(unsized, 3), std::invalid_argument);
}

TEST(Base64, AppendingPiecesOfThreeBytesMatchesEncodingTheWhole) {
  std::string all;
  for (int b = 0; b < 1000; ++b) all.push_back(static_cast<char>(b * 7 + 3));
  // Pieces long enough for the wide steps and short ones, with every tail.
  for (const std::size_t piece : {3u, 24u, 96u, 333u}) {
    for (const std::size_t length : {0u, 1u, 2u, 95u, 96u, 97u, 1000u}) {
      const std::string_view bytes = std::string_view(all).substr(0, length);
      std::string out = "prefix:";
      for (std::size_t at = 0; at < length; at += piece) base64_encode_append(out, bytes.substr(at, piece));
      ASSERT_EQ(out, "prefix:" + base64_encode(bytes)) << piece << " " << length;
    }
  }
}

TEST(Base64, StandardDecodeRefusesAnythingNotCanonical) {
  const std::vector<std::string> refused = {
      "Zg",         // padding missing
      "Zg=",        // padding incomplete
      "Zg===",      // too much padding
      "Z===",       // one digit cannot hold a byte
      "====",       // padding only
      "Zm9v====",   // a whole group of padding
      "Zg=a",       // padding inside
      "=Zg=",       // padding first
      "Zh==",       // unused bits set after one byte
      "Zm9=",       // unused bits set after two bytes
      "Zm 9",       // blank
      "Zm9v\n",     // line break
      "Zm9vYg==\r\n",
      "-_8=",       // URL-safe digits
  };
  for (const std::string& text : refused) {
    EXPECT_EQ(base64_decode(text), std::nullopt) << text;
    EXPECT_EQ(decoded_in_place(text), std::nullopt) << text;
  }
  EXPECT_EQ(base64_decode(std::string("Zm9\0", 4)), std::nullopt);
  EXPECT_EQ(decoded_in_place(std::string("Zm9\0", 4)), std::nullopt);
  // One stray character anywhere, in a whole group or in the last one.
  const std::string valid = "Zm9vYmFyYg==";
  for (std::size_t at = 0; at + 2 < valid.size(); ++at) {
    for (const char stray : {'*', '=', '-', '\x80', ' '}) {
      std::string text = valid;
      text[at] = stray;
      EXPECT_EQ(base64_decode(text), std::nullopt) << text;
      EXPECT_EQ(decoded_in_place(text), std::nullopt) << text;
    }
  }
}

// Written over itself, a text of many groups comes out as the bytes it
// encodes, however its length ends.
TEST(Base64, DecodesLongTextsInPlace) {
  for (const std::size_t length : {std::size_t{3} << 16, (std::size_t{3} << 16) + 1, (std::size_t{3} << 16) + 2}) {
    std::string bytes(length, '\0');
    for (std::size_t k = 0; k < length; ++k) bytes[k] = static_cast<char>((k * 131 + k / 257) & 0xFF);
    std::string text = base64_encode(bytes);
    ASSERT_TRUE(base64_decode_in_place(text)) << length;
    EXPECT_EQ(text, bytes) << length;
  }
}

// OpenSSL's encoder as the oracle for texts long enough for the 32-digit
// steps: every length around a step's and a text's end, each way of
// encoding and decoding.
std::string openssl_base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string pseudo_random_bytes(std::size_t length, std::uint32_t seed) {
  std::string bytes(length, '\0');
  for (char& b : bytes) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<char>(seed >> 24);
  }
  return bytes;
}

TEST(Base64, LongTextsMatchOpenSsl) {
  std::vector<std::size_t> lengths;
  for (std::size_t length = 0; length <= 400; ++length) lengths.push_back(length);
  for (const std::size_t length : {4093u, 4096u, 4099u, 100'000u, 100'001u, 100'002u}) lengths.push_back(length);
  for (const std::size_t length : lengths) {
    SCOPED_TRACE(length);
    const std::string bytes = pseudo_random_bytes(length, static_cast<std::uint32_t>(length));
    const std::string expected = openssl_base64(bytes);
    ASSERT_EQ(base64_encode(bytes), expected);
    std::string buffer(expected.size() - length, '?');
    buffer += bytes;
    base64_encode_tail_in_place(buffer, length);
    ASSERT_EQ(buffer, expected);
    ASSERT_EQ(base64_decode(expected), bytes);
    ASSERT_EQ(decoded_in_place(expected), bytes);
  }
}

// Each of the 256 byte values at every place of a long text: a digit keeps
// the text valid and decodes as OpenSSL decodes it, anything else refuses it.
TEST(Base64, EveryByteValueIsJudgedAtEveryPlaceOfALongText) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string valid = openssl_base64(pseudo_random_bytes(96, 7));  // 128 digits, no padding
  ASSERT_EQ(valid.size(), 128u);
  for (std::size_t at = 0; at < valid.size(); ++at) {
    for (int value = 0; value < 256; ++value) {
      std::string text = valid;
      text[at] = static_cast<char>(value);
      const bool digit = alphabet.find(static_cast<char>(value)) != std::string::npos;
      const std::optional<std::string> decoded = base64_decode(text);
      ASSERT_EQ(decoded.has_value(), digit) << at << " " << value;
      ASSERT_EQ(decoded_in_place(text), decoded) << at << " " << value;
      if (!digit) continue;
      std::string expected(96, '\0');
      ASSERT_EQ(EVP_DecodeBlock(reinterpret_cast<unsigned char*>(expected.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size())),
                96);
      ASSERT_EQ(*decoded, expected) << at << " " << value;
    }
  }
}

TEST(Base64, UrlDecodeRefusesAnythingNotCanonical) {
  const std::vector<std::string> refused = {
      "Zg==",  // no padding in this form
      "Zm8=",
      "Z",     // one digit cannot hold a byte
      "Zm9vY",
      "Zh",    // unused bits set
      "Zm9",
      "+/8",   // standard digits
      "Zm 9",
      "Zm9v\n",
  };
  for (const std::string& text : refused) EXPECT_EQ(base64url_decode(text), std::nullopt) << text;
}

}  // namespace
}  // namespace qv::text
