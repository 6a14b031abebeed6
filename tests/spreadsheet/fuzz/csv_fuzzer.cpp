// Arbitrary CSV and TSV bytes.
#include <cstdint>
#include <string>

#include "errors/app_error.h"
#include "spreadsheet/read.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  for (const char* path : {"f.csv", "f.tsv"}) {
    try {
      qv::read_spreadsheet(path, bytes);
    } catch (const qv::AppError&) {
    }
  }
  return 0;
}
