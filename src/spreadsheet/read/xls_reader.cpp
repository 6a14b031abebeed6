#include "spreadsheet/read/xls_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "spreadsheet/read/biff_reader.h"
#include "spreadsheet/read/compound_file.h"
#include "spreadsheet/read/formula_decompiler.h"

namespace qv::spreadsheet {
namespace {

enum Record : std::uint16_t {
  kFormula = 0x0006,
  kEof = 0x000A,
  kExternSheet = 0x0017,
  kName = 0x0018,
  kExternName = 0x0023,
  kFilePass = 0x002F,
  kContinue = 0x003C,
  kBoundSheet = 0x0085,
  kMulRk = 0x00BD,
  kRichString = 0x00D6,
  kXf = 0x00E0,
  kSst = 0x00FC,
  kLabelSst = 0x00FD,
  kSupBook = 0x01AE,
  kNumber = 0x0203,
  kLabel = 0x0204,
  kBoolErr = 0x0205,
  kString = 0x0207,
  kArray = 0x0221,
  kRk = 0x027E,
  kFormat = 0x041E,
  kSharedFormula = 0x04BC,
  kBof = 0x0809,
};

[[noreturn]] void fail(const std::string& why) { throw WorkbookReadError(why); }
[[noreturn]] void fail_value(const std::string& why) { throw SheetValuesError(why); }

// The failures of the reads every record makes, kept out of the loops that
// walk a million records.
[[noreturn, gnu::cold, gnu::noinline]] void fail_short_record() { fail("registro curto demais"); }
[[noreturn, gnu::cold, gnu::noinline]] void fail_truncated_stream() { fail("registro truncado no fim do fluxo"); }
[[noreturn, gnu::cold, gnu::noinline]] void fail_record_beyond_stream(std::uint16_t type) {
  fail(fmt::format("registro {:#06x} ultrapassa o fluxo", type));
}

struct RawRecord {
  std::uint16_t type = 0;
  std::string_view data;
};

// Walks the records of the stream from an offset.
class Records {
 public:
  Records(std::string_view stream, std::size_t offset) : stream_(stream), at_(offset) {}

  bool next(RawRecord& record) {
    if (at_ >= stream_.size()) return false;
    if (stream_.size() - at_ < 4) [[unlikely]] fail_truncated_stream();
    record.type = byte(at_) | byte(at_ + 1) << 8;
    const std::size_t length = byte(at_ + 2) | byte(at_ + 3) << 8;
    if (stream_.size() - at_ - 4 < length) [[unlikely]] fail_record_beyond_stream(record.type);
    record.data = stream_.substr(at_ + 4, length);
    at_ += 4 + length;
    return true;
  }

  // The record with its CONTINUE records.
  BiffReader with_continues(const RawRecord& record) {
    BiffReader reader;
    reader.add(record.data);
    RawRecord more;
    while (peek_type() == kContinue && next(more)) reader.add(more.data);
    return reader;
  }

  // Steps over the CONTINUE records of the record just read.
  void skip_continues() {
    RawRecord more;
    while (peek_type() == kContinue && next(more)) {
    }
  }

 private:
  std::uint16_t byte(std::size_t i) const { return static_cast<std::uint8_t>(stream_[i]); }
  std::optional<std::uint16_t> peek_type() const {
    if (stream_.size() - at_ < 4 || at_ >= stream_.size()) return std::nullopt;
    return static_cast<std::uint16_t>(byte(at_) | byte(at_ + 1) << 8);
  }

  std::string_view stream_;
  std::size_t at_;
};

std::uint16_t u16_at(std::string_view data, std::size_t at) {
  if (data.size() < at + 2) [[unlikely]] fail_short_record();
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(data[at]) | static_cast<std::uint8_t>(data[at + 1]) << 8);
}
std::uint32_t u32_at(std::string_view data, std::size_t at) {
  if (data.size() < at + 4) [[unlikely]] fail_short_record();
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[at])) |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[at + 3])) << 24;
}
double f64_at(std::string_view data, std::size_t at) {
  if (data.size() < at + 8) [[unlikely]] fail_short_record();
  double value;
  std::memcpy(&value, data.data() + at, 8);
  return value;
}

std::string error_text(std::uint8_t code) {
  const std::string_view text = biff_error_text(code);
  if (text.empty()) fail_value(fmt::format("código de erro desconhecido {:#x}", code));
  return std::string(text);
}

constexpr const char* kBuiltinNames[] = {"Consolidate_Area", "Auto_Open",      "Auto_Close",    "Extract",
                                         "Database",         "Criteria",       "Print_Area",    "Print_Titles",
                                         "Recorder",         "Data_Form",      "Auto_Activate", "Auto_Deactivate",
                                         "Sheet_Title",      "_FilterDatabase"};

struct Worksheet {
  std::string name;
  std::uint32_t offset = 0;
};

// A shared or array formula, kept by the cell that anchors it.
struct XlsSharedFormula {
  std::string tokens;
  std::string extra;
  bool array = false;
};
using SharedFormulas = std::map<std::pair<std::uint16_t, std::uint16_t>, XlsSharedFormula>;

constexpr std::uint32_t kNoSharedString = 0xFFFFFFFF;

// A cell kept by the walk, with its FORMULA record (and CONTINUE pieces)
// when it has one. A shared string is named by its index and copied only
// for a cell that is shown: one string may stand behind every cell.
struct KeptCell {
  SourceCell cell;
  std::optional<std::string> formula;
  std::uint32_t shared_string = kNoSharedString;
};

// The extent of a sheet and the cells inside the window anchored at it.
struct SheetWalk {
  SheetWalk(std::uint32_t rows, std::uint32_t columns) : rows(rows), columns(columns) {}

  // Adds a position with a value to the extent; whether it lies inside the
  // window as it now stands.
  bool add(std::uint32_t row, std::uint32_t column) {
    if (!sheet.has_values) [[unlikely]] {
      sheet.has_values = true;
      sheet.first_row = sheet.last_row = row;
      sheet.first_column = sheet.last_column = column;
    } else {
      sheet.first_row = std::min(sheet.first_row, row);
      sheet.last_row = std::max(sheet.last_row, row);
      sheet.first_column = std::min(sheet.first_column, column);
      sheet.last_column = std::max(sheet.last_column, column);
    }
    return inside(row, column);
  }

  bool inside(std::uint32_t row, std::uint32_t column) const {
    return row < static_cast<std::uint64_t>(sheet.first_row) + rows &&
           column < static_cast<std::uint64_t>(sheet.first_column) + columns;
  }

  void keep(KeptCell cell) {
    kept.push_back(std::move(cell));
    // Cells that the moving anchor has left behind are dropped now and then,
    // so what is held stays within a few windows' worth.
    if (kept.size() >= next_prune_) {
      prune();
      next_prune_ = std::max<std::size_t>(kept.size() * 2, 4096);
    }
  }

  void prune() {
    std::erase_if(kept, [&](const KeptCell& k) { return !inside(k.cell.row, k.cell.column); });
  }

  std::uint32_t rows;
  std::uint32_t columns;
  SourceSheet sheet;
  std::vector<KeptCell> kept;

 private:
  std::size_t next_prune_ = 4096;
};

class XlsSource : public WorkbookSource {
 public:
  explicit XlsSource(std::string stream) : stream_(std::move(stream)) { read_globals(); }

  std::vector<std::string> sheet_names() const override {
    std::vector<std::string> names;
    for (const Worksheet& sheet : worksheets_) names.push_back(sheet.name);
    return names;
  }

  SourceSheet read_sheet(std::size_t index, ViewBudget& budget) override {
    if (index >= worksheets_.size()) fail("aba inexistente");
    const std::size_t offset = worksheets_[index].offset;
    if (offset >= stream_.size()) fail("a aba começa fora do fluxo");
    // One walk: the extent grows as the records come, and a cell is kept
    // only while it lies inside the window anchored at the extent so far.
    // The anchor only moves up and left, so a cell that falls outside never
    // comes back; the kept ones are cut to the shown area at the end.
    SheetWalk walk(kShownRows, kShownColumns);
    SharedFormulas shared;
    walk_sheet(offset, walk, shared);
    SourceSheet sheet = std::move(walk.sheet);
    if (!sheet.has_values) return sheet;
    const ShownArea shown = budget.shown(std::uint64_t{sheet.last_row} - sheet.first_row + 1,
                                         std::uint64_t{sheet.last_column} - sheet.first_column + 1);
    // Shared strings are copied and formulas decompiled (once the shared
    // ones they may point to have all been read) for the shown cells only.
    sheet.cells.reserve(walk.kept.size());
    for (KeptCell& kept : walk.kept) {
      SourceCell& cell = kept.cell;
      if (cell.row < sheet.first_row || cell.column < sheet.first_column || cell.row - sheet.first_row >= shown.rows ||
          cell.column - sheet.first_column >= shown.columns) {
        continue;
      }
      if (kept.shared_string != kNoSharedString) {
        const std::string& text = shared_strings_[kept.shared_string];
        budget.spend_text(text.size());
        cell.text = text;
      } else {
        budget.spend_text(cell.text.size());
      }
      if (kept.formula) {
        cell.formula = formula_text(*kept.formula, cell, shared);
        budget.spend_text(cell.formula.size());
      }
      sheet.cells.push_back(std::move(cell));
    }
    return sheet;
  }

 private:
  void check_bof(const RawRecord& record, std::uint16_t kind) const {
    if (record.type != kBof) fail("o fluxo não começa com um registro BOF");
    const std::uint16_t version = u16_at(record.data, 0);
    if (version != 0x0600) fail("apenas arquivos XLS do Excel 97 ou posterior (BIFF8) são lidos");
    if (kind != 0 && u16_at(record.data, 2) != kind) fail("tipo de subfluxo inesperado");
  }

  void read_globals() {
    Records records(stream_, 0);
    RawRecord record;
    if (!records.next(record)) fail("fluxo Workbook vazio");
    check_bof(record, 0x0005);
    std::vector<bool> custom_is_date(0);
    std::unordered_map<std::uint16_t, bool> format_is_date;
    bool ended = false;
    while (records.next(record)) {
      switch (record.type) {
        case kEof:
          ended = true;
          break;
        case kFilePass:
          fail("a pasta de trabalho está criptografada");
        case kBoundSheet: {
          BiffReader in = records.with_continues(record);
          const std::uint32_t offset = in.u32();
          in.skip(1);  // visibility: hidden sheets are listed too
          const std::uint8_t type = in.u8();
          std::string name = in.short_string();
          book_.sheets.push_back(name);
          if (type == 0x00) worksheets_.push_back(Worksheet{std::move(name), offset});
          break;
        }
        case kSst:
          read_shared_strings(records.with_continues(record));
          break;
        case kFormat: {
          BiffReader in = records.with_continues(record);
          const std::uint16_t id = in.u16();
          format_is_date[id] = is_date_format_code(in.unicode_string());
          break;
        }
        case kXf: {
          const std::uint16_t format = u16_at(record.data, 2);
          const auto custom = format_is_date.find(format);
          xf_is_date_.push_back(custom != format_is_date.end() ? custom->second : is_date_format_id(format));
          break;
        }
        case kSupBook: {
          BiffReader in = records.with_continues(record);
          const std::uint16_t count = in.u16();
          const std::uint16_t marker = in.u16();
          FormulaBook::SupportingBook book;
          if (marker == 0x0401) {
            book.kind = FormulaBook::BookKind::Internal;
          } else if (marker == 0x3A01) {
            book.kind = FormulaBook::BookKind::AddIn;
          } else {
            book.kind = FormulaBook::BookKind::External;
            book.path = in.chars(marker, in.u8() & 0x01);
            for (std::uint16_t i = 0; i < count && !in.at_end(); ++i) book.sheets.push_back(in.unicode_string());
          }
          book_.books.push_back(std::move(book));
          break;
        }
        case kExternName: {
          if (book_.books.empty()) fail("EXTERNNAME sem SUPBOOK");
          BiffReader in = records.with_continues(record);
          in.skip(6);
          book_.books.back().names.push_back(in.short_string());
          break;
        }
        case kExternSheet: {
          BiffReader in = records.with_continues(record);
          const std::uint16_t count = in.u16();
          for (std::uint16_t i = 0; i < count; ++i) {
            FormulaBook::SheetSpan span;
            span.book = in.u16();
            span.first = static_cast<std::int16_t>(in.u16());
            span.last = static_cast<std::int16_t>(in.u16());
            book_.spans.push_back(span);
          }
          break;
        }
        case kName: {
          BiffReader in = records.with_continues(record);
          const std::uint16_t flags = in.u16();
          in.skip(1);
          const std::uint8_t length = in.u8();
          in.skip(2 + 2 + 2 + 4);
          const bool wide = in.u8() & 0x01;
          std::string name = in.chars(length, wide);
          if ((flags & 0x0020) && !name.empty()) {
            const auto code = static_cast<std::uint8_t>(name[0]);
            if (code < std::size(kBuiltinNames)) name = kBuiltinNames[code];
          }
          book_.names.push_back(std::move(name));
          break;
        }
        default:
          break;
      }
      if (ended) break;
    }
    if (!ended) fail("o fluxo Workbook termina antes do registro EOF");
  }

  void read_shared_strings(BiffReader in) {
    in.skip(4);
    const std::uint32_t unique = in.u32();
    // The declared count is a claim: at most what the bytes could hold is
    // reserved.
    shared_strings_.reserve(std::min<std::size_t>(unique, in.left() / 3));
    for (std::uint32_t i = 0; i < unique; ++i) {
      if (in.at_end()) break;
      const std::uint16_t count = in.u16();
      const std::uint8_t flags = in.u8();
      std::uint16_t runs = 0;
      std::uint32_t extension = 0;
      if (flags & 0x08) runs = in.u16();
      if (flags & 0x04) extension = in.u32();
      shared_strings_.push_back(in.chars(count, flags & 0x01));
      in.skip(static_cast<std::size_t>(runs) * 4);
      in.skip(extension);
    }
  }

  // Reads every cell record of the sheet at `offset` into `walk`, checking
  // each value whether or not it is kept, and collects the shared and
  // array formulas into `shared`.
  void walk_sheet(std::size_t offset, SheetWalk& walk, SharedFormulas& shared) {
    Records records(stream_, offset);
    RawRecord record;
    if (!records.next(record)) fail("aba vazia");
    check_bof(record, 0);
    int depth = 1;
    while (depth > 0 && records.next(record)) {
      if (record.type == kBof) {
        ++depth;  // an embedded chart or object: skipped whole
        continue;
      }
      if (record.type == kEof) {
        --depth;
        continue;
      }
      if (depth > 1) continue;
      const std::string_view d = record.data;
      // The values of every cell are checked; only the kept ones are built.
      switch (record.type) {
        case kLabelSst: {
          const std::uint32_t index = u32_at(d, 6);
          const std::uint16_t row = u16_at(d, 0);
          const std::uint16_t column = u16_at(d, 2);
          if (index >= shared_strings_.size()) fail_value("índice de texto compartilhado inválido");
          if (!walk.add(row, column)) break;
          SourceCell cell;
          cell.row = row;
          cell.column = column;
          cell.kind = SourceValueKind::Text;
          walk.keep({std::move(cell), std::nullopt, index});
          break;
        }
        case kLabel:
        case kRichString: {
          SourceCell cell;
          BiffReader in = records.with_continues(record);
          cell.row = in.u16();
          cell.column = in.u16();
          in.skip(2);
          cell.kind = SourceValueKind::Text;
          cell.text = in.unicode_string();
          if (walk.add(cell.row, cell.column)) walk.keep({std::move(cell), std::nullopt});
          break;
        }
        case kNumber: {
          SourceCell cell;
          const std::uint16_t xf = cell_position(d, cell);
          set_number(cell, f64_at(d, 6), xf);
          if (walk.add(cell.row, cell.column)) walk.keep({std::move(cell), std::nullopt});
          break;
        }
        case kRk: {
          SourceCell cell;
          const std::uint16_t xf = cell_position(d, cell);
          set_rk(cell, u32_at(d, 6), xf);
          if (walk.add(cell.row, cell.column)) walk.keep({std::move(cell), std::nullopt});
          break;
        }
        case kMulRk: {
          if (d.size() < 6) fail("registro MULRK curto demais");
          const std::uint16_t row = u16_at(d, 0);
          const std::uint16_t first = u16_at(d, 2);
          const std::size_t count = (d.size() - 6) / 6;
          if (count == 0) break;
          // The cells of one row, left to right: the first and the last
          // set the extent, and the window's anchor stays where the first
          // put it. Most records of a long sheet lie below the window.
          walk.add(row, first);
          walk.add(row, static_cast<std::uint32_t>(first + count - 1));
          if (!walk.inside(row, first)) break;
          for (std::size_t i = 0; i < count; ++i) {
            const auto column = static_cast<std::uint32_t>(first + i);
            if (!walk.inside(row, column)) break;
            SourceCell each;
            each.row = row;
            each.column = column;
            set_rk(each, u32_at(d, 4 + i * 6 + 2), u16_at(d, 4 + i * 6));
            walk.keep({std::move(each), std::nullopt});
          }
          break;
        }
        case kBoolErr: {
          SourceCell cell;
          cell_position(d, cell);
          if (d.size() < 8) fail("registro BOOLERR curto demais");
          const auto value = static_cast<std::uint8_t>(d[6]);
          if (d[7]) {
            cell.kind = SourceValueKind::Error;
            cell.text = error_text(value);
          } else {
            cell.kind = SourceValueKind::Boolean;
            cell.boolean = value != 0;
          }
          if (walk.add(cell.row, cell.column)) walk.keep({std::move(cell), std::nullopt});
          break;
        }
        case kFormula: {
          SourceCell cell;
          const std::uint16_t xf = cell_position(d, cell);
          if (d.size() < 22) fail("registro FORMULA curto demais");
          bool string_follows = false;
          if (static_cast<std::uint8_t>(d[12]) == 0xFF && static_cast<std::uint8_t>(d[13]) == 0xFF) {
            switch (static_cast<std::uint8_t>(d[6])) {
              case 0x00:
                string_follows = true;
                cell.kind = SourceValueKind::Text;
                break;
              case 0x01:
                cell.kind = SourceValueKind::Boolean;
                cell.boolean = d[8] != 0;
                break;
              case 0x02:
                cell.kind = SourceValueKind::Error;
                cell.text = error_text(static_cast<std::uint8_t>(d[8]));
                break;
              case 0x03:
                cell.kind = SourceValueKind::Text;
                break;
              default:
                fail_value("resultado de fórmula desconhecido");
            }
          } else {
            set_number(cell, f64_at(d, 6), xf);
          }
          const bool kept = walk.add(cell.row, cell.column);
          // The FORMULA record's own bytes, with any CONTINUE pieces, for a
          // kept cell only.
          std::optional<std::string> whole;
          if (kept) {
            whole = records.with_continues(record).rest();
          } else {
            records.skip_continues();
          }
          if (string_follows) {
            // The text of a string result is the STRING record right after
            // (a SHRFMLA or ARRAY may come between).
            RawRecord next;
            Records look = records;
            while (look.next(next)) {
              if (next.type == kSharedFormula || next.type == kArray) continue;
              if (next.type == kString) {
                BiffReader text = look.with_continues(next);
                cell.text = text.unicode_string();
              }
              break;
            }
          }
          if (kept) walk.keep({std::move(cell), std::move(whole)});
          break;
        }
        case kSharedFormula:
        case kArray: {
          BiffReader in = records.with_continues(record);
          const std::uint16_t first_row = in.u16();
          in.skip(2);
          const std::uint8_t first_column = in.u8();
          in.skip(1);
          in.skip(record.type == kSharedFormula ? 2 : 6);
          const std::uint16_t length = in.u16();
          std::string rest = in.rest();
          if (rest.size() < length) fail("fórmula compartilhada truncada");
          XlsSharedFormula formula;
          formula.tokens = rest.substr(0, length);
          formula.extra = rest.substr(length);
          formula.array = record.type == kArray;
          shared.insert_or_assign({first_row, first_column}, std::move(formula));
          break;
        }
        default:
          break;
      }
    }
    if (depth > 0) fail("a aba termina antes do registro EOF");
  }

  static std::uint16_t cell_position(std::string_view d, SourceCell& cell) {
    cell.row = u16_at(d, 0);
    cell.column = u16_at(d, 2);
    return u16_at(d, 4);
  }

  void set_number(SourceCell& cell, double value, std::uint16_t xf) const {
    cell.number = value;
    cell.kind = xf < xf_is_date_.size() && xf_is_date_[xf] ? SourceValueKind::DateTime : SourceValueKind::Float;
  }

  void set_rk(SourceCell& cell, std::uint32_t rk, std::uint16_t xf) const {
    const RkNumber value = decode_rk(rk);
    if (value.whole && !(xf < xf_is_date_.size() && xf_is_date_[xf])) {
      cell.kind = SourceValueKind::Integer;
      cell.integer = value.integer;
      return;
    }
    set_number(cell, value.number, xf);
  }

  std::string formula_text(std::string_view d, const SourceCell& cell, const SharedFormulas& shared) const {
    const std::uint16_t length = u16_at(d, 20);
    if (d.size() < 22u + length) fail("fórmula truncada");
    const std::string_view tokens = d.substr(22, length);
    const std::string_view extra = d.substr(22 + length);
    const FormulaCell at{cell.row, cell.column};
    if (length == 5 && static_cast<std::uint8_t>(tokens[0]) == 0x01) {
      // A member of a shared or array formula, named by its anchor cell.
      const std::uint16_t row = u16_at(tokens, 1);
      const std::uint16_t column = u16_at(tokens, 3);
      const auto found = shared.find({row, static_cast<std::uint16_t>(column & 0xFF)});
      if (found == shared.end()) fail("fórmula compartilhada ausente");
      // An array formula is written once, at its anchor.
      if (found->second.array && (row != cell.row || column != cell.column)) return {};
      return decompile_biff8_formula(found->second.tokens, found->second.extra, book_, at);
    }
    return decompile_biff8_formula(tokens, extra, book_, at);
  }

  std::string stream_;
  FormulaBook book_;
  std::vector<Worksheet> worksheets_;
  std::vector<std::string> shared_strings_;
  std::vector<bool> xf_is_date_;
};

}  // namespace

std::unique_ptr<WorkbookSource> open_biff8_stream(std::string stream) {
  return std::make_unique<XlsSource>(std::move(stream));
}

std::unique_ptr<WorkbookSource> open_xls_workbook(std::string_view content) {
  auto stream = read_compound_stream(content, {"Workbook", "Book"});
  if (!stream) return nullptr;
  return open_biff8_stream(std::move(*stream));
}

}  // namespace qv::spreadsheet
