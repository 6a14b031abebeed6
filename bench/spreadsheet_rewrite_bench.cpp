// The XLSX edit itself, without the opening check and the read-back that a
// save adds (bench/spreadsheet_write_bench.py measures the whole command):
// one cell changed at the top of a 25 MiB workbook and one row inserted
// there, beside copying the package's entries with their compressed data
// (what any rewrite of the package costs at least).
//
// The workbook has the shape of the Python benchmark's: 350,000 rows of 20
// cells, a text cell in every fourth column, deflated at zlib's default
// level. The load average goes with the results.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>

#include "spreadsheet/read/xlsx_reader.h"
#include "spreadsheet/write/xlsx_writer.h"
#include "zip/entry_rewrite.h"
#include "zip/zip_archive.h"

namespace {

constexpr const char* kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kRelsNs = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr const char* kOfficeRels = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

qv::zip::DeflatedEntry deflated(std::string text) {
  qv::zip::EntryRewrite rewrite{std::string()};
  rewrite.write(text);
  return rewrite.finish();
}

const std::string& workbook() {
  static const std::string bytes = [] {
    std::string sheet =
        std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet xmlns=\"") + kMainNs + "\"><sheetData>";
    sheet.reserve(340u << 20);
    for (std::uint32_t r = 0; r < 350'000; ++r) {
      const std::string row = std::to_string(r + 1);
      sheet += "<row r=\"" + row + "\">";
      for (std::uint32_t c = 0; c < 20; ++c) {
        const std::string at = qv::spreadsheet::column_letters(c) + row;
        if (c % 4 == 0) {
          sheet += "<c r=\"" + at + "\" t=\"inlineStr\"><is><t>texto " + std::to_string(r) + " " + std::to_string(c) +
                   "</t></is></c>";
        } else {
          sheet += "<c r=\"" + at + "\" t=\"n\"><v>" + std::to_string(r * 20 + c) + ".25</v></c>";
        }
      }
      sheet += "</row>";
    }
    sheet += "</sheetData></worksheet>";
    qv::zip::Writer writer;
    writer.add_file("[Content_Types].xml",
                    "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/"
                    "content-types\"><Default Extension=\"xml\" ContentType=\"application/xml\"/></Types>",
                    8);
    writer.add_file("_rels/.rels",
                    std::string("<?xml version=\"1.0\"?><Relationships xmlns=\"") + kRelsNs +
                        "\"><Relationship Id=\"rId1\" Type=\"" + kOfficeRels +
                        "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>",
                    8);
    writer.add_file("xl/workbook.xml",
                    std::string("<?xml version=\"1.0\"?><workbook xmlns=\"") + kMainNs + "\" xmlns:r=\"" + kOfficeRels +
                        "\"><sheets><sheet name=\"Dados\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>",
                    8);
    writer.add_file("xl/_rels/workbook.xml.rels",
                    std::string("<?xml version=\"1.0\"?><Relationships xmlns=\"") + kRelsNs +
                        "\"><Relationship Id=\"rId1\" Type=\"" + kOfficeRels +
                        "/worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>",
                    8);
    writer.add_deflated("xl/worksheets/sheet1.xml", deflated(std::move(sheet)));
    return writer.finish();
  }();
  return bytes;
}

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

qv::SpreadsheetPatches one(qv::SpreadsheetPatch patch) {
  qv::SpreadsheetPatches out;
  out.push_back(std::move(patch));
  return out;
}

qv::SpreadsheetPatch set_a1() {
  auto cell = std::make_unique<qv::SpreadsheetCell>();
  cell->value = "editada";
  cell->value_type = "string";
  return {qv::SpreadsheetPatch::SetCell{"sheet-1", "Dados", 0, 0, std::move(cell)}};
}

void BM_CopyEntries(benchmark::State& state) {
  const std::string& bytes = workbook();
  benchmark::AddCustomContext("load at start", load());
  for (auto _ : state) {
    const qv::zip::Archive archive(bytes);
    qv::zip::Writer writer(bytes.size());
    for (std::uint64_t i = 0; i < archive.entry_count(); ++i) writer.copy_entry(archive, i, archive.entry(i).name);
    benchmark::DoNotOptimize(writer.finish());
  }
  state.SetLabel(std::to_string(bytes.size() >> 20) + " MiB package");
}

void BM_SetCellAtTheTop(benchmark::State& state) {
  const std::string& bytes = workbook();
  const qv::SpreadsheetPatches patches = one(set_a1());
  for (auto _ : state) benchmark::DoNotOptimize(qv::apply_checked_spreadsheet_patches(bytes, patches));
  state.SetLabel("load " + load());
}

void BM_InsertRowAtTheTop(benchmark::State& state) {
  const std::string& bytes = workbook();
  const qv::SpreadsheetPatches patches = one({qv::SpreadsheetPatch::InsertRows{"sheet-1", "Dados", 0, 1}});
  for (auto _ : state) benchmark::DoNotOptimize(qv::apply_checked_spreadsheet_patches(bytes, patches));
  state.SetLabel("load " + load());
}

BENCHMARK(BM_CopyEntries)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SetCellAtTheTop)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_InsertRowAtTheTop)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
