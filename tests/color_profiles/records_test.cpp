#include "color_profiles/records.h"

#include <gtest/gtest.h>

#include "json/decode.h"
#include "json/error.h"
#include "json/write.h"

namespace qv {
namespace {

template <class T>
std::string refusal(std::string_view text) {
  try {
    json::decode_text<T>(text);
  } catch (const json::Error& error) {
    return error.reason();
  }
  return "accepted";
}

template <class T>
std::string round_trip(std::string_view text) {
  return json::write_compact(json::encode(json::decode_text<T>(text)));
}

constexpr std::string_view kProfileHead =
    R"("id":"a","schemaVersion":1,"name":"n","profileVersion":"1","createdAt":"c","updatedAt":"u","baseProfile":"b")";

std::string profile(std::string_view tail) { return "{" + std::string(kProfileHead) + std::string(tail) + "}"; }

TEST(ColorRecords, StoredProfileFillsDefaultsDropsUnknownMembersAndSortsTokens) {
  const std::string text = profile(
      R"(,"colors":{"dark":{"b.x":"#fff","B.y":"#000","a.z":"red","a.z":"blue"}},"Colors":5,"extra":[1,{"x":2}])");
  EXPECT_EQ(round_trip<ColorProfile>(text),
            R"({"id":"a","schemaVersion":1,"name":"n","description":null,"author":null,"profileVersion":"1",)"
            R"("createdAt":"c","updatedAt":"u","baseProfile":"b","colors":{"light":{},"dark":{"B.y":"#000",)"
            R"("a.z":"blue","b.x":"#fff"}},"isNative":false})");
  // null and absent read alike.
  EXPECT_EQ(round_trip<ColorProfile>(profile(R"(,"description":null,"colors":{})")),
            round_trip<ColorProfile>(profile(R"(,"colors":{})")));
}

TEST(ColorRecords, RefusalsNameTheFirstFault) {
  struct Case {
    std::string text;
    std::string reason;
  };
  const Case profiles[] = {
      {profile(""), "missing field `colors`"},
      {profile(R"(,"colors":null)"), "invalid type: null, expected struct ColorModeColors"},
      {profile(R"(,"colors":{"light":{"a.b":1}})"), "invalid type: integer `1`, expected a string"},
      {profile(R"(,"colors":{"light":[]})"), "invalid type: sequence, expected a map"},
      {profile(R"(,"colors":{},"isNative":"yes")"), "invalid type: string \"yes\", expected a boolean"},
      {profile(R"(,"colors":{},"name":"again")"), "duplicate field `name`"},
      {profile(R"(,"colors":{},"description":7)"), "invalid type: integer `7`, expected a string"},
      {R"({"id":"a","schemaVersion":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"a","schemaVersion":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"id":"a","schemaVersion":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"schemaVersion":1})", "missing field `id`"},
      {"5", "invalid type: integer `5`, expected struct ColorProfile"},
  };
  for (const Case& c : profiles) EXPECT_EQ(refusal<ColorProfile>(c.text), c.reason) << c.text;

  EXPECT_EQ(refusal<ColorProfileState>(R"({"schemaVersion":1,"profiles":{},"activeProfileId":"x","updatedAt":"u"})"),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(refusal<ColorProfileState>(R"({"schemaVersion":1,"profiles":[]})"), "missing field `activeProfileId`");
  EXPECT_EQ(refusal<ColorProfileExportFile>(
                R"({"type":"t","schemaVersion":1,"name":"n","profileVersion":"1","baseProfile":"b"})"),
            "missing field `colors`");
  EXPECT_EQ(refusal<ColorProfileInput>(R"({"colors":{}})"), "missing field `name`");
}

TEST(ColorRecords, InputWithoutColorsHasEmptyMaps) {
  const auto input = json::decode_text<ColorProfileInput>(R"({"name":"Tema","description":null})");
  EXPECT_EQ(input.colors, ColorModeColors{});
  EXPECT_FALSE(input.description);
}

TEST(ColorRecords, StateKeepsItsVersionAndWritesAbsentPreviousAsNull) {
  const std::string text = R"({"schemaVersion":4294967295,"profiles":[],"activeProfileId":"x","updatedAt":"u"})";
  EXPECT_EQ(round_trip<ColorProfileState>(text),
            R"({"schemaVersion":4294967295,"profiles":[],"activeProfileId":"x","previousProfileId":null,"updatedAt":"u"})");
}

TEST(ColorRecords, RemovalByIdIsExactAndRemovesEveryMatch) {
  auto make = [](std::string id, std::string name) {
    ColorProfile p;
    p.id = std::move(id);
    p.name = std::move(name);
    return p;
  };
  std::vector<ColorProfile> profiles{make("a", "1"), make("B", "2"), make("a", "3"), make("c", "4")};
  EXPECT_EQ(remove_color_profiles_by_id(profiles, "b"), 0u);
  EXPECT_EQ(profiles.size(), 4u);
  EXPECT_EQ(remove_color_profiles_by_id(profiles, "a"), 2u);
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0].name, "2");
  EXPECT_EQ(profiles[1].name, "4");
}

}  // namespace
}  // namespace qv
