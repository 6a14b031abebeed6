// Arbitrary styles XML, applied to a few cells.
#include "fuzz_package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string xml(reinterpret_cast<const char*>(data), size);
  const std::string sheet = qv::test::worksheet(
      R"(<sheetData><row r="1"><c r="A1" s="0"><v>1</v></c><c r="B1" s="1"/><c r="C1" s="4294967295"/></row></sheetData>)");
  qv::fuzz::read_as("f.xlsx",
                    qv::fuzz::stored_package(qv::test::workbook_parts({{"S", sheet}}, "", xml.empty() ? "<x/>" : xml)));
  return 0;
}
