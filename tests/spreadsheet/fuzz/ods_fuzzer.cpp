// Arbitrary content.xml inside an ODS package, read as the commands read it.
#include "fuzz_package.h"
#include "spreadsheet/read/ods_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string xml(reinterpret_cast<const char*>(data), size);
  const std::string package =
      qv::fuzz::stored_package({{"mimetype", std::string(qv::spreadsheet::kOdsMimeType), 0}, {"content.xml", xml}});
  qv::fuzz::read_as("f.ods", package);
  return 0;
}
