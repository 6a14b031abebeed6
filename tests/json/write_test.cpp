#include <gtest/gtest.h>

#include <cmath>

#include "json/parse.h"
#include "json/write.h"

namespace qv::json {
namespace {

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

TEST(Write, InvalidUtf8IsReplaced) {
  EXPECT_EQ(write_compact(Json(std::string("a\xFFz"))), "\"a\xEF\xBF\xBDz\"");
}

TEST(Write, RoundTripKeepsValues) {
  const std::string text = R"({"n":-5,"u":18446744073709551615,"f":0.30000000000000004,"t":true,"z":null})";
  EXPECT_EQ(write_compact(parse(text)), text);
}

}  // namespace
}  // namespace qv::json
