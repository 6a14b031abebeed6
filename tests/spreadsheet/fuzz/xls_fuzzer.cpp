// An arbitrary BIFF8 workbook stream, every sheet read into the grid the
// commands show; a compound file, when the bytes are one, through the whole
// XLS path.
#include "fuzz_package.h"
#include "spreadsheet/read/compound_file.h"
#include "spreadsheet/read/xls_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (qv::spreadsheet::is_compound_file(bytes)) {
    qv::fuzz::read_as("f.xls", bytes);
    return 0;
  }
  try {
    const auto source = qv::spreadsheet::open_biff8_stream(bytes);
    const std::size_t count = source->sheet_names().size();
    for (std::size_t i = 0; i < count && i < 20; ++i) {
      qv::spreadsheet::ViewBudget budget;
      source->read_sheet(i, budget);
    }
  } catch (const qv::spreadsheet::WorkbookReadError&) {
  } catch (const qv::spreadsheet::ViewTooLarge&) {
  }
  return 0;
}
