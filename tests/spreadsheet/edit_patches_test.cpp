// Decoding the editor's edit operations, in the words the UI sees.
#include "spreadsheet/edit/edit_patches.h"

#include <gtest/gtest.h>

#include "json/command_args.h"
#include "json/parse.h"

namespace qv {
namespace {

constexpr const char* kCommand = "local_write_spreadsheet";

// The patches of `arguments` (a JSON object text), or the rejection text.
std::variant<SpreadsheetPatches, std::string> decode(const std::string& arguments) {
  const Json payload = Json::parse(arguments);
  try {
    return json::CommandArgs(kCommand, payload).get<SpreadsheetPatches>("patches");
  } catch (const json::ShellRejection& rejection) {
    return rejection.text();
  }
}

std::string refusal(const std::string& patches) {
  auto decoded = decode(R"({"patches":)" + patches + "}");
  if (auto* text = std::get_if<std::string>(&decoded)) return *text;
  return "decoded";
}

std::string invalid(const std::string& reason) {
  return std::string("invalid args `patches` for command `") + kCommand + "`: " + reason;
}

TEST(SpreadsheetPatchDecoding, EveryKindDecodesFromItsObjectForm) {
  const auto decoded = decode(R"({"patches":[
    {"op":"setCell","sheetId":"sheet-1","sheetName":"A","row":3,"column":2,
     "cell":{"value":5,"valueType":"number","computedValue":null,"style":{"bold":true}},"extra":[1,2]},
    {"op":"insertRows","sheetId":"s","sheetName":"A","index":1,"count":2},
    {"op":"deleteColumns","sheetId":"s","sheetName":"A","index":0,"count":1},
    {"op":"resizeRow","sheetId":"s","sheetName":"A","index":4,"size":20.5},
    {"op":"resizeColumn","sheetId":"s","sheetName":"A","index":4,"size":20},
    {"op":"addSheet","sheetId":"novo","name":"  Nova  ","index":9,"sheetName":"ignorado"},
    {"op":"removeSheet","sheetId":"s","sheetName":"A"},
    {"op":"renameSheet","sheetId":"s","sheetName":"A","name":"B"},
    {"op":"reorderSheet","sheetId":"s","sheetName":"A","index":0},
    {"op":"merge","sheetId":"s","sheetName":"A","range":{"startRow":0,"startColumn":0,"endRow":1,"endColumn":1}},
    {"op":"unmerge","sheetId":"s","sheetName":"A","range":[0,0,1,1]},
    {"op":"freeze","sheetId":"s","sheetName":"A","rows":1,"columns":0},
    {"op":"setFilter","sheetId":"s","sheetName":"A"},
    {"op":"setFilter","sheetId":"s","sheetName":"A","range":null},
    {"op":"setFilter","sheetId":"s","sheetName":"A","range":{"startRow":0,"startColumn":0,"endRow":9,"endColumn":2}}
  ]})");
  ASSERT_TRUE(std::holds_alternative<SpreadsheetPatches>(decoded)) << std::get<std::string>(decoded);
  const auto& patches = std::get<SpreadsheetPatches>(decoded);
  ASSERT_EQ(patches.size(), 15u);
  using P = SpreadsheetPatch;
  const auto& set = std::get<P::SetCell>(patches[0].value);
  EXPECT_EQ(set.sheet_id, "sheet-1");
  EXPECT_EQ(set.row, 3u);
  EXPECT_EQ(set.column, 2u);
  ASSERT_NE(set.cell, nullptr);
  EXPECT_EQ(set.cell->value, Json(5));
  EXPECT_FALSE(set.cell->formula);
  EXPECT_EQ(set.cell->style->bold, std::optional<bool>(true));
  EXPECT_EQ(std::get<P::InsertRows>(patches[1].value).count, 2u);
  EXPECT_TRUE(std::holds_alternative<P::DeleteColumns>(patches[2].value));
  EXPECT_EQ(std::get<P::ResizeRow>(patches[3].value).size, 20.5);
  EXPECT_EQ(std::get<P::ResizeColumn>(patches[4].value).size, 20.0);
  EXPECT_EQ(std::get<P::AddSheet>(patches[5].value).name, "  Nova  ");
  EXPECT_EQ(patch_sheet_name(patches[5]), "");
  EXPECT_EQ(std::get<P::Unmerge>(patches[10].value).range, (SpreadsheetRange{0, 0, 1, 1}));
  EXPECT_FALSE(std::get<P::SetFilter>(patches[12].value).range);
  EXPECT_FALSE(std::get<P::SetFilter>(patches[13].value).range);
  EXPECT_EQ(std::get<P::SetFilter>(patches[14].value).range, (SpreadsheetRange{0, 0, 9, 2}));
}

TEST(SpreadsheetPatchDecoding, PositionalFormTakesTheFieldsInOrder) {
  const auto decoded = decode(R"({"patches":[["freeze","s","A",2,1],["removeSheet","s","A"]]})");
  ASSERT_TRUE(std::holds_alternative<SpreadsheetPatches>(decoded)) << std::get<std::string>(decoded);
  const auto& freeze = std::get<SpreadsheetPatch::Freeze>(std::get<SpreadsheetPatches>(decoded)[0].value);
  EXPECT_EQ(freeze.rows, 2u);
  EXPECT_EQ(freeze.columns, 1u);
  EXPECT_EQ(refusal(R"([["freeze","s","A",2]])"),
            invalid("invalid length 3, expected struct variant SpreadsheetPatch::Freeze with 4 elements"));
}

TEST(SpreadsheetPatchDecoding, RefusalsNameTheFirstFault) {
  const std::string tags =
      "one of `setCell`, `insertRows`, `deleteRows`, `insertColumns`, `deleteColumns`, `resizeRow`, "
      "`resizeColumn`, `addSheet`, `removeSheet`, `renameSheet`, `reorderSheet`, `merge`, `unmerge`, `freeze`, "
      "`setFilter`";
  const std::string cell = R"("cell":{"value":1,"valueType":"number","computedValue":null})";
  struct Case {
    const char* what;
    std::string patches;
    std::string reason;
  };
  const Case cases[] = {
      {"not an array", "null", "invalid type: null, expected a sequence"},
      {"an element of another type", "[3]",
       "invalid type: integer `3`, expected internally tagged enum SpreadsheetPatch"},
      {"no op", R"([{"sheetId":"s"}])", "missing field `op`"},
      {"op not a string", R"([{"op":1}])", "invalid type: integer `1`, expected variant identifier"},
      {"op in other letter case", R"([{"op":"SetCell"}])", "unknown variant `SetCell`, expected " + tags},
      {"missing sheetId", R"([{"op":"freeze","sheetName":"A","rows":1,"columns":1}])", "missing field `sheetId`"},
      {"RemoveSheet without sheetName", R"([{"op":"removeSheet","sheetId":"s"}])", "missing field `sheetName`"},
      {"AddSheet without name", R"([{"op":"addSheet","sheetId":"s","index":0,"sheetName":"A"}])",
       "missing field `name`"},
      {"row written as 3.0", R"([{"op":"setCell","sheetId":"s","sheetName":"A","row":3.0,"column":0,)" + cell + "}]",
       "invalid type: floating point `3.0`, expected u64"},
      {"negative row", R"([{"op":"setCell","sheetId":"s","sheetName":"A","row":-1,"column":0,)" + cell + "}]",
       "invalid value: integer `-1`, expected u64"},
      {"wrong type before missing field", R"([{"op":"setCell","sheetId":"s","row":"1","column":0,)" + cell + "}]",
       "invalid type: string \"1\", expected u64"},
      {"the key that sorts first",
       R"([{"op":"setCell","sheetId":"s","sheetName":"A","row":"1","column":"0",)" + cell + "}]",
       "invalid type: string \"0\", expected u64"},
      {"size as text", R"([{"op":"resizeRow","sheetId":"s","sheetName":"A","index":1,"size":"20"}])",
       "invalid type: string \"20\", expected f64"},
      {"null range in merge", R"([{"op":"merge","sheetId":"s","sheetName":"A","range":null}])",
       "invalid type: null, expected struct SpreadsheetRange"},
      {"cell without computedValue",
       R"([{"op":"setCell","sheetId":"s","sheetName":"A","row":1,"column":0,"cell":{"value":1,"valueType":"n"}}])",
       "missing field `computedValue`"},
      {"sheet name not text", R"([{"op":"freeze","sheetId":"s","sheetName":false,"rows":1,"columns":1}])",
       "invalid type: boolean `false`, expected a string"},
      {"the third patch is malformed",
       R"([{"op":"freeze","sheetId":"s","sheetName":"A","rows":1,"columns":1},{"op":"removeSheet","sheetId":"s","sheetName":"A"},{"op":"freeze","sheetId":"s","sheetName":"A","rows":1}])",
       "missing field `columns`"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.patches), invalid(c.reason)) << c.what;
  EXPECT_EQ(std::get<std::string>(decode("{}")),
            invalid("command local_write_spreadsheet missing required key patches"));
}

TEST(SpreadsheetPatchDecoding, EmptyListAndFarRowsDecode) {
  EXPECT_EQ(refusal("[]"), "decoded");
  EXPECT_EQ(
      refusal(
          R"([{"op":"setCell","sheetId":"s","sheetName":"A","row":18446744073709551615,"column":0,"cell":{"value":1,"valueType":"n","computedValue":null}}])"),
      "decoded");
}

}  // namespace
}  // namespace qv
