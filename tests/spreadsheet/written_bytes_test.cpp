// The exact bytes the XLSX writer produces for fixed inputs (entry times
// aside). The other
// tests check what readers see of a saved file; these catch any change to
// what is written at all (element order, attributes, deflate settings,
// entries copied or rewritten), which a refactoring of the writer must not
// make.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "package_builder.h"
#include "patch_builders.h"
#include "spreadsheet/write/blank_workbook.h"
#include "spreadsheet/write/xlsx_writer.h"
#include "text/digest.h"

namespace qv {
namespace {

using P = SpreadsheetPatch;

std::uint32_t le(const std::string& bytes, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes.at(at + i));
  return value;
}

// The digest of an archive with its entries' modification times blanked:
// the archive library stamps each entry it writes with the time of day,
// and nothing else in the bytes may vary.
std::string timeless_digest(std::string bytes) {
  const std::size_t end = bytes.size() - 22;
  EXPECT_EQ(le(bytes, end, 4), 0x06054b50u) << "an archive without a comment";
  std::size_t entry = le(bytes, end + 16, 4);
  for (std::uint32_t i = 0, count = le(bytes, end + 10, 2); i < count; ++i) {
    EXPECT_EQ(le(bytes, entry, 4), 0x02014b50u);
    bytes.replace(entry + 12, 4, 4, '\0');
    const std::size_t local = le(bytes, entry + 42, 4);
    EXPECT_EQ(le(bytes, local, 4), 0x04034b50u);
    bytes.replace(local + 10, 4, 4, '\0');
    entry += 46 + le(bytes, entry + 28, 2) + le(bytes, entry + 30, 2) + le(bytes, entry + 32, 2);
  }
  return text::sha256_hex(bytes);
}

std::string styles_part() {
  return std::string("<?xml version=\"1.0\"?><styleSheet xmlns=\"") + test::kMainNs +
         "\"><fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
         "<fills count=\"1\"><fill><patternFill patternType=\"none\"/></fill></fills>"
         "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
         "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
         "<cellXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/></cellXfs>"
         "</styleSheet>";
}

// Two sheets with shared strings, a shared formula, merges, column records
// and a table; each concern of the writer has something to change.
std::string fixture() {
  const std::string first = test::worksheet(
      "<sheetData>"
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\"><v>10</v></c>"
      "<c r=\"C1\"><f t=\"shared\" ref=\"C1:C3\" si=\"0\">B1*2</f><v>20</v></c></row>"
      "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>1</v></c><c r=\"B2\"><v>3</v></c>"
      "<c r=\"C2\"><f t=\"shared\" si=\"0\"/><v>6</v></c></row>"
      "<row r=\"3\" ht=\"30\" customHeight=\"1\"><c r=\"B3\"><v>4</v></c>"
      "<c r=\"C3\"><f t=\"shared\" si=\"0\"/><v>8</v></c>"
      "<c r=\"E3\" t=\"inlineStr\"><is><t>solto</t></is></c></row>"
      "<row r=\"6\"><c r=\"A6\"><f>SUM(B1:B3)</f><v>17</v></c></row>"
      "</sheetData><mergeCells count=\"1\"><mergeCell ref=\"A4:B5\"/></mergeCells>"
      "<tableParts count=\"1\"><tablePart r:id=\"rIdT\"/></tableParts>",
      "<dimension ref=\"A1:E6\"/><cols><col min=\"2\" max=\"3\" width=\"12\" customWidth=\"1\"/></cols>");
  const std::string table = std::string("<?xml version=\"1.0\"?><table xmlns=\"") + test::kMainNs +
                            "\" id=\"1\" name=\"T1\" displayName=\"T1\" ref=\"A1:C3\"><tableColumns count=\"3\">"
                            "<tableColumn id=\"1\" name=\"Nome\"/><tableColumn id=\"2\" name=\"Valor\"/>"
                            "<tableColumn id=\"3\" name=\"Dobro\"/></tableColumns></table>";
  const std::string table_rels =
      "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rIdT\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/table\" "
      "Target=\"../tables/table1.xml\"/></Relationships>";
  const std::string second =
      test::worksheet("<sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>2</v></c></row></sheetData>");
  return test::xlsx({{"Dados", first, "", {{"xl/worksheets/_rels/sheet1.xml.rels", table_rels},
                                          {"xl/tables/table1.xml", table}}},
                     {"Outra", second, "", {}}},
                    test::shared_strings({"<t>Nome</t>", "<t>Valor</t>", "<t>fica</t>"}), styles_part());
}

SpreadsheetPatches every_kind_of_edit() {
  SpreadsheetCellStyle style;
  style.font_family = "Arial";
  style.font_size = 14;
  style.bold = true;
  style.fill_color = "#ffcc00";
  style.horizontal_align = "center";
  style.wrap = true;
  style.number_format = "0.00";
  SpreadsheetPatches patches;
  patches.push_back(test::cell_patch("Dados", 0, 1, 12.5, std::nullopt, style));
  patches.push_back(test::cell_patch("Dados", 1, 0, "novo texto"));
  patches.push_back(test::cell_patch("Dados", 7, 4, "", std::string("B1+B2")));
  patches.push_back({P::InsertRows{"x", "Dados", 1, 2}});
  patches.push_back({P::DeleteColumns{"x", "Dados", 3, 1}});
  patches.push_back({P::InsertColumns{"x", "Dados", 0, 1}});
  patches.push_back({P::DeleteRows{"x", "Dados", 9, 1}});
  patches.push_back({P::Merge{"x", "Dados", {10, 1, 11, 2}}});
  patches.push_back({P::Unmerge{"x", "Dados", {5, 1, 6, 2}}});
  patches.push_back({P::Freeze{"x", "Dados", 1, 1}});
  patches.push_back({P::SetFilter{"x", "Dados", SpreadsheetRange{0, 0, 4, 3}}});
  patches.push_back({P::ResizeRow{"x", "Dados", 2, 40}});
  patches.push_back({P::ResizeColumn{"x", "Dados", 4, 90}});
  patches.push_back({P::AddSheet{"novo", "Nova", 1}});
  patches.push_back(test::cell_patch("Nova", 0, 0, "na nova", std::nullopt, std::nullopt, "novo"));
  patches.push_back({P::RenameSheet{"x", "Outra", "Outra2"}});
  patches.push_back({P::ReorderSheet{"x", "Outra2", 0}});
  return patches;
}

TEST(XlsxWrittenBytes, FixedInputsGiveTheRecordedBytes) {
  const std::string blank = create_spreadsheet_file();
  const std::string edited_blank = apply_spreadsheet_patches(blank, test::batch(test::cell_patch("Sheet1", 2, 1, 7.0)));
  const std::string package = fixture();
  struct Case {
    const char* what;
    std::string bytes;
    const char* sha256;
  };
  const Case cases[] = {
      {"blank workbook", blank,
       "ec92aac858c78a8bd0e7ef22bd3c16dfcd9a6416dd7d483381b0ed987102dc25"},
      {"blank workbook with one cell", edited_blank,
       "f8dcff801a4b9cd5e8d4c2867beb3b5558db2b99ef1f8e33f7e9a95e3a26619e"},
      {"every kind of edit", apply_spreadsheet_patches(package, every_kind_of_edit()),
       "2a8ca6be7a7507aa6168cb3c49782d7d3e8f096841fae539c9cdd4ed28b7e0df"},
      // Worksheets read in pieces that cut records apart are written alike.
      {"every kind of edit, small pieces", apply_spreadsheet_patches(package, every_kind_of_edit(), {7}),
       "2a8ca6be7a7507aa6168cb3c49782d7d3e8f096841fae539c9cdd4ed28b7e0df"},
      {"sheet removed",
       apply_spreadsheet_patches(package, test::batch(SpreadsheetPatch{P::RemoveSheet{"x", "Dados"}})),
       "7305c349137c4e71131b48d4cd4d99335adca9d3c4ec06cbf9ce48c4854b567d"},
  };
  for (const Case& c : cases) EXPECT_EQ(timeless_digest(c.bytes), c.sha256) << c.what;
}

}  // namespace
}  // namespace qv
