// Arbitrary shared-strings XML, referenced from a sheet.
#include "fuzz_package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string xml(reinterpret_cast<const char*>(data), size);
  const std::string sheet = qv::test::worksheet(
      R"(<sheetData><row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>3</v></c></row></sheetData>)");
  qv::fuzz::read_as("f.xlsx", qv::fuzz::stored_package(qv::test::workbook_parts({{"S", sheet}}, xml.empty() ? "<sst/>" : xml)));
  return 0;
}
