#include "json/tagged.h"

#include <gtest/gtest.h>

#include "json/forms.h"

namespace {

struct Figure {
  struct Dot {
    friend bool operator==(const Dot&, const Dot&) = default;
  };
  struct Circle {
    std::uint32_t radius = 0;
    std::string label = "c";
    friend bool operator==(const Circle&, const Circle&) = default;
  };
  std::variant<Dot, Circle> value;
  friend bool operator==(const Figure&, const Figure&) = default;
};

struct Drawing {
  std::string name;
  Figure figure;
};

}  // namespace

template <>
struct qv::json::Codec<Figure> : qv::json::Tagged<Figure> {
  static constexpr std::string_view name = "Figure";
  static constexpr std::string_view tag = "shape";
  static constexpr auto variants = std::tuple{Variant<Figure::Dot>{"dot", "Dot"},
                                              Variant{"circle", "Circle",
                                                      std::tuple{Field{"radius", &Figure::Circle::radius},
                                                                 Field{"label", &Figure::Circle::label, kDefaulted}}}};
};

template <>
struct qv::json::Codec<Drawing> : qv::json::Record<Drawing> {
  static constexpr std::string_view name = "Drawing";
  static constexpr auto fields = std::tuple{Field{"name", &Drawing::name}, Field{"figure", &Drawing::figure}};
};

namespace qv::json {
namespace {

std::string outcome(std::string_view text) {
  try {
    return encode_compact(decode_text<Drawing>(text));
  } catch (const Error& error) {
    return error.what();
  }
}

// Text failures are placed where the serde reader stops: the tag's own
// failures at the tag, a failure among the variant's fields after the whole
// tagged value (which the reader reads first), one of the enclosing record
// at its member.
TEST(DecodeTagged, ReadsAsTheSerdeReaderDoes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"name":"a","figure":{"radius":2,"shape":"circle","x":[1]}})",
       R"({"name":"a","figure":{"shape":"circle","radius":2,"label":"c"}})"},
      {R"({"name":"a","figure":{"shape":"dot","radius":"ignored"}})", R"({"name":"a","figure":{"shape":"dot"}})"},
      {R"({"name":"a","figure":["circle",3,"r"]})",
       R"({"name":"a","figure":{"shape":"circle","radius":3,"label":"r"}})"},
      {R"({"name":"a","figure":{"radius":2}})", "missing field `shape` at line 1 column 33"},
      {R"({"name":"a","figure":{"shape":"Circle"}})",
       "unknown variant `Circle`, expected `dot` or `circle` at line 1 column 38"},
      {R"({"name":"a","figure":{"shape":7}})",
       "invalid type: integer `7`, expected variant identifier at line 1 column 31"},
      {R"({"name":"a","figure":{"shape":"dot","shape":"dot"}})", "duplicate field `shape` at line 1 column 43"},
      {R"({"name":"a","figure":{"shape":"circle","radius":-1,"label":"x"}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 63"},
      {R"({"name":"a","figure":{"shape":"circle","radius":1,"radius":2}})",
       "duplicate field `radius` at line 1 column 61"},
      {R"({"name":"a","figure":["circle"]})",
       "invalid length 0, expected struct variant Figure::Circle with 2 elements at line 1 column 31"},
      {R"({"name":"a","figure":["circle",1,"r",2]})",
       "invalid length 3, expected 2 elements in sequence at line 1 column 39"},
      {R"({"name":"a","figure":[]})", "missing field `shape` at line 1 column 23"},
      {R"({"name":"a","figure":null})",
       "invalid type: null, expected internally tagged enum Figure at line 1 column 25"},
      {R"({"name":5,"figure":{"shape":"dot"}})", "invalid type: integer `5`, expected a string at line 1 column 9"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(outcome(text), expected) << text;
}

TEST(DecodeTagged, ParsedValuesGiveTheSameWordsWithoutPlace) {
  try {
    decode_value<Figure>(Json::parse(R"({"shape":"circle","radius":1.5})"));
    FAIL();
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "invalid type: floating point `1.5`, expected u32");
  }
  EXPECT_EQ(decode_tree<Figure>(Tree::parse(R"({"radius":9,"shape":"circle"})")), (Figure{Figure::Circle{9, "c"}}));
}

}  // namespace
}  // namespace qv::json
