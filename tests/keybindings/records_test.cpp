#include "keybindings/records.h"

#include <gtest/gtest.h>

#include "json/decode.h"
#include "json/error.h"
#include "json/write.h"

namespace qv {
namespace {

template <class T>
std::string outcome(std::string_view text) {
  try {
    return json::write_compact(json::encode(json::decode_text<T>(text)));
  } catch (const json::Error& error) {
    return "refused: " + error.reason();
  }
}

TEST(KeybindingRecords, OverridesReadAndWriteBack) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"scope":{"kind":"user"},"commandId":"a.b"})", R"({"scope":{"kind":"user"},"commandId":"a.b","binding":null})"},
      {R"({"binding":"F5","commandId":"a","scope":{"workspaceId":"w","kind":"workspace"},"x":[{}]})",
       R"({"scope":{"kind":"workspace","workspaceId":"w"},"commandId":"a","binding":"F5"})"},
      {R"({"scope":{"kind":"user","workspaceId":"dropped","other":1},"commandId":"a","binding":null})",
       R"({"scope":{"kind":"user"},"commandId":"a","binding":null})"},
      {R"({"scope":{"kind":"User"},"commandId":"a"})", "refused: unknown variant `User`, expected `user` or `workspace`"},
      {R"({"scope":{"kind":"WORKSPACE","workspaceId":"w"},"commandId":"a"})",
       "refused: unknown variant `WORKSPACE`, expected `user` or `workspace`"},
      {R"({"scope":"user","commandId":"a"})",
       "refused: invalid type: string \"user\", expected internally tagged enum KeybindingScope"},
      {R"({"scope":{"kind":1},"commandId":"a"})", "refused: invalid type: integer `1`, expected variant identifier"},
      {R"({"scope":{},"commandId":"a"})", "refused: missing field `kind`"},
      {R"({"scope":{"kind":"workspace"},"commandId":"a"})", "refused: missing field `workspaceId`"},
      {R"({"scope":{"kind":"workspace","workspaceId":null},"commandId":"a"})",
       "refused: invalid type: null, expected a string"},
      {R"({"scope":{"kind":"user","kind":"user"},"commandId":"a"})", "refused: duplicate field `kind`"},
      {R"({"scope":{"kind":"user"},"commandId":"a","commandId":"a"})", "refused: duplicate field `commandId`"},
      {R"({"scope":{"kind":"user"},"commandId":null})", "refused: invalid type: null, expected a string"},
      {R"({"scope":{"kind":"user"},"commandId":"a","binding":5})", "refused: invalid type: integer `5`, expected a string"},
      {R"({"binding":"F5"})", "refused: missing field `scope`"},
      {R"({"scope":{"kind":"user"}})", "refused: missing field `commandId`"},
      {"[]", "refused: invalid length 0, expected struct KeybindingOverride with 3 elements"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(outcome<KeybindingOverride>(text), expected) << text;
}

TEST(KeybindingRecords, StateFile) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"schemaVersion":1,"revision":18446744073709551615,"bindings":[],"readOnlyReason":"x"})",
       R"({"schemaVersion":1,"revision":18446744073709551615,"bindings":[]})"},
      {R"({"schemaVersion":1,"revision":-1,"bindings":[]})", "refused: invalid value: integer `-1`, expected u64"},
      {R"({"schemaVersion":1,"revision":1.0,"bindings":[]})", "refused: invalid type: floating point `1.0`, expected u64"},
      {R"({"schemaVersion":1,"revision":18446744073709551616,"bindings":[]})",
       "refused: invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"schemaVersion":4294967296,"revision":0,"bindings":[]})",
       "refused: invalid value: integer `4294967296`, expected u32"},
      {R"({"schemaVersion":1,"revision":0,"bindings":null})", "refused: invalid type: null, expected a sequence"},
      {R"({"schemaVersion":1,"revision":0,"bindings":[1]})",
       "refused: invalid type: integer `1`, expected struct KeybindingOverride"},
      {R"({"revision":0})", "refused: missing field `schemaVersion`"},
      {R"({"schemaVersion":1,"bindings":[]})", "refused: missing field `revision`"},
      {"[1,2]", "refused: invalid length 2, expected struct KeybindingData with 3 elements"},
      {"\"x\"", "refused: invalid type: string \"x\", expected struct KeybindingData"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(outcome<KeybindingData>(text), expected) << text;
}

TEST(KeybindingRecords, ImportMode) {
  EXPECT_EQ(json::decode_value<KeybindingImportMode>(Json("merge")), KeybindingImportMode::Merge);
  EXPECT_EQ(json::decode_value<KeybindingImportMode>(Json("replace")), KeybindingImportMode::Replace);
  EXPECT_EQ(outcome<KeybindingImportMode>("\"Merge\""), "refused: unknown variant `Merge`, expected `merge` or `replace`");
}

TEST(KeybindingRecords, PrettyAndCompactLayouts) {
  KeybindingData data{1, 3, {{KeybindingScope::workspace("w\x01\"\u00e9/\x7f"), "a", std::nullopt}}};
  EXPECT_EQ(json::write_pretty(json::encode(data)),
            "{\n  \"schemaVersion\": 1,\n  \"revision\": 3,\n  \"bindings\": [\n    {\n      \"scope\": {\n"
            "        \"kind\": \"workspace\",\n        \"workspaceId\": \"w\\u0001\\\"\u00e9/\x7f\"\n      },\n"
            "      \"commandId\": \"a\",\n      \"binding\": null\n    }\n  ]\n}");
  const KeybindingSnapshot snapshot{1, 0, std::nullopt, {}};
  EXPECT_EQ(json::write_compact(json::encode(snapshot)),
            R"({"schemaVersion":1,"revision":0,"readOnlyReason":null,"bindings":[]})");
}

}  // namespace
}  // namespace qv
