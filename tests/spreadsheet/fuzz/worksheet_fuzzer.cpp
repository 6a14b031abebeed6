// Arbitrary worksheet XML inside a well-formed package.
#include "fuzz_package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string xml(reinterpret_cast<const char*>(data), size);
  const std::string package = qv::fuzz::stored_package(qv::test::workbook_parts(
      {{"S", xml}}, qv::test::shared_strings({"<t>a</t>", "<t>b</t>"})));
  qv::fuzz::read_as("f.xlsx", package);
  return 0;
}
