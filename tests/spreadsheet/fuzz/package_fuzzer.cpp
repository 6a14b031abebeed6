// The whole XLSX path on arbitrary bytes: ZIP reading, the repair copy, the
// compatibility fallback.
#include "fuzz_package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  qv::fuzz::read_as("f.xlsx", bytes);
  qv::fuzz::read_as("f.xlsm", bytes);
  return 0;
}
