// Arbitrary records in one part of an XLSB package, read as the commands
// read it. The first byte picks the part: a sheet, the workbook part, the
// shared strings or the styles; the other parts are small and sound. Bytes
// that are a ZIP archive themselves are read as the whole package.
#include "../legacy_builders.h"
#include "fuzz_package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace xlsb = qv::test::xlsb;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.rfind("PK\x03\x04", 0) == 0) {
    qv::fuzz::read_as("f.xlsb", bytes);
    return 0;
  }
  if (bytes.empty()) return 0;
  const std::string fuzzed = bytes.substr(1);
  const std::string sound_sheet =
      xlsb::row(0) + xlsb::shared(0, 0) + xlsb::real(1, 45292, 1) +
      xlsb::formula_number(2, 1, xlsb::exp_tokens(0), xlsb::exp_extra(2)) +
      xlsb::shared_formula(0, 1, 2, 2, std::string("\x24", 1) + xlsb::u32(0) + xlsb::u16(0xC001));
  const std::string sound_styles = xlsb::styles({{164, "dd/mm/yyyy"}}, {0, 164});
  std::string package;
  switch (static_cast<std::uint8_t>(bytes[0]) % 4) {
    case 0:
      package = xlsb::package({{"S", fuzzed}, {"T", sound_sheet}}, {"a", "b"}, sound_styles);
      break;
    case 1:
      package = xlsb::package({{"S", sound_sheet}}, {"a"}, sound_styles, fuzzed);
      break;
    case 2:
      package = xlsb::package_with({{"S", sound_sheet + xlsb::row(1) + xlsb::shared(0, 3)}}, fuzzed, sound_styles, "");
      break;
    default:
      package = xlsb::package({{"S", sound_sheet}}, {"a"}, fuzzed);
      break;
  }
  qv::fuzz::read_as("f.xlsb", package);
  return 0;
}
