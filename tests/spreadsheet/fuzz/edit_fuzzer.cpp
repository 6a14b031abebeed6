// Arbitrary worksheet XML edited as a stream: the second sheet of a
// well-formed package (the opening reads only the first), edited by one of
// two batches, read in pieces of a size taken from the input. Only AppError
// may come out; the result does not depend on the piece size; a sheet that
// pugixml reads stays one that pugixml reads.
#include <cstdlib>
#include <pugixml.hpp>

#include "../patch_builders.h"
#include "fuzz_package.h"
#include "spreadsheet/write/xlsx_writer.h"
#include "zip/zip_archive.h"

namespace {

using P = qv::SpreadsheetPatch;

qv::SpreadsheetPatches edits(bool structure) {
  if (!structure) {
    return qv::test::batch(qv::test::cell_patch("S", 0, 0, "novo"), qv::test::cell_patch("S", 2, 1, nullptr, "=A1*2"),
                           qv::test::cell_patch("S", 40, 3, 5), P{P::ResizeRow{"x", "S", 1, 30}});
  }
  return qv::test::batch(qv::test::cell_patch("S", 0, 1, 1), P{P::InsertRows{"x", "S", 1, 2}},
                         P{P::DeleteColumns{"x", "S", 0, 1}}, P{P::Merge{"x", "S", {0, 0, 1, 1}}},
                         P{P::SetFilter{"x", "S", qv::SpreadsheetRange{0, 0, 3, 3}}}, P{P::Freeze{"x", "S", 1, 1}},
                         P{P::InsertColumns{"x", "S", 1, 1}}, qv::test::cell_patch("S", 2, 2, "depois"));
}

std::string sheet_of(const std::string& package) {
  const qv::zip::Archive archive(package);
  for (std::uint64_t i = 0; i < archive.entry_count(); ++i) {
    if (archive.entry(i).name == "xl/worksheets/sheet2.xml") return archive.read_entry(i, 1ull << 30);
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool structure = (data[0] & 1) != 0;
  const std::size_t piece = 1 + (data[0] >> 1) % 17;
  const std::string xml(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string package = qv::fuzz::stored_package(
      qv::test::workbook_parts({{"T", qv::test::worksheet("<sheetData/>")}, {"S", xml}},
                               qv::test::shared_strings({"<t>a</t>", "<t>b</t>"})));
  const qv::SpreadsheetPatches patches = edits(structure);
  std::string whole, cut;
  try {
    whole = qv::apply_spreadsheet_patches(package, patches);
  } catch (const qv::AppError&) {
    whole.clear();
  }
  try {
    cut = qv::apply_spreadsheet_patches(package, patches, {piece});
  } catch (const qv::AppError&) {
    cut.clear();
  }
  if (whole.empty() != cut.empty() || (!whole.empty() && sheet_of(whole) != sheet_of(cut))) std::abort();
  if (!whole.empty()) {
    pugi::xml_document before, after;
    const std::string written = sheet_of(whole);
    if (before.load_buffer(xml.data(), xml.size()) && !after.load_buffer(written.data(), written.size())) std::abort();
  }
  return 0;
}
