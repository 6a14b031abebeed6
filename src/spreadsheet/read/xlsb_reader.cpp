#include "spreadsheet/read/xlsb_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "spreadsheet/ooxml/names.h"
#include "spreadsheet/ooxml/relationships.h"
#include "spreadsheet/read/biff_reader.h"
#include "spreadsheet/read/formula_decompiler.h"
#include "zip/zip_archive.h"

namespace qv::spreadsheet {
namespace {

enum Record : std::uint32_t {
  kRowHeader = 0,
  kCellBlank = 1,
  kCellRk = 2,
  kCellError = 3,
  kCellBool = 4,
  kCellReal = 5,
  kCellString = 6,
  kCellSharedString = 7,
  kFormulaString = 8,
  kFormulaNumber = 9,
  kFormulaBool = 10,
  kFormulaError = 11,
  kSharedStringItem = 19,
  kName = 39,
  kFormat = 44,
  kXf = 47,
  kCellRichString = 62,
  kBundleSheet = 156,
  kSupportingBookSource = 0x168,
  kSupportingSelf = 0x165,
  kSupportingSame = 0x166,
  kSupportingTabs = 0x167,
  kExternSheet = 0x16A,
  kSupportingAddIn = 0x29B,
  kArrayFormula = 426,
  kSharedFormula = 427,
  kBeginCellXfs = 617,
  kEndCellXfs = 618,
};

constexpr std::uint32_t kMaxRow = 1048575;
constexpr std::uint32_t kMaxColumn = 16383;
constexpr std::string_view kWorkbookPart = "xl/workbook.bin";

[[noreturn]] void fail(const std::string& why) { throw WorkbookReadError(why); }
[[noreturn]] void fail_value(const std::string& why) { throw SheetValuesError(why); }

// Splits a part's bytes into records as they arrive. A record header is a
// type of one or two bytes and a size of one to four bytes, seven bits to
// a byte, the high bit saying another byte follows.
class RecordSplitter {
 public:
  explicit RecordSplitter(std::string part) : part_(std::move(part)) {}

  template <typename Visit>
  void feed(std::string_view chunk, Visit&& visit) {
    pending_.append(chunk);
    std::size_t at = 0;
    while (true) {
      std::uint32_t type = 0;
      std::uint32_t size = 0;
      std::size_t header = 0;
      if (!header_at(at, type, size, header)) break;
      if (pending_.size() - at - header < size) break;
      visit(type, std::string_view(pending_).substr(at + header, size));
      at += header + size;
    }
    pending_.erase(0, at);
  }

  void finish() const {
    if (!pending_.empty()) fail(fmt::format("registro truncado no fim da parte {}", part_));
  }

 private:
  // Whether a whole header lies at `at`; throws for one no writer makes.
  bool header_at(std::size_t at, std::uint32_t& type, std::uint32_t& size, std::size_t& length) const {
    const std::size_t left = pending_.size() - at;
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(pending_[at + k]); };
    for (int shift = 0;; shift += 7) {
      if (i >= left) return false;
      const std::uint8_t b = byte(i++);
      type |= static_cast<std::uint32_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) break;
      if (shift == 7) fail(fmt::format("tipo de registro inválido na parte {}", part_));
    }
    for (int shift = 0;; shift += 7) {
      if (i >= left) return false;
      const std::uint8_t b = byte(i++);
      size |= static_cast<std::uint32_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) break;
      if (shift == 21) fail(fmt::format("tamanho de registro inválido na parte {}", part_));
    }
    length = i;
    return true;
  }

  std::string part_;
  std::string pending_;
};

// Little-endian fields of one record, refusing to read past its end.
class Fields {
 public:
  explicit Fields(std::string_view data) : data_(data) {}

  std::uint8_t u8() {
    need(1);
    return static_cast<std::uint8_t>(data_[at_++]);
  }
  std::uint16_t u16() {
    const std::uint16_t low = u8();
    return static_cast<std::uint16_t>(low | u8() << 8);
  }
  std::uint32_t u32() {
    const std::uint32_t low = u16();
    return low | static_cast<std::uint32_t>(u16()) << 16;
  }
  double f64() {
    need(8);
    double value;
    std::memcpy(&value, data_.data() + at_, 8);
    at_ += 8;
    return value;
  }
  void skip(std::size_t n) {
    need(n);
    at_ += n;
  }
  std::string_view bytes(std::size_t n) {
    need(n);
    const std::string_view out = data_.substr(at_, n);
    at_ += n;
    return out;
  }
  // XLWideString: a 32-bit count of UTF-16 units, then the units.
  std::string wide_string() { return units(u32()); }
  // XLNullableWideString: the same, or nothing for the count 0xFFFFFFFF.
  std::optional<std::string> nullable_wide_string() {
    const std::uint32_t count = u32();
    if (count == 0xFFFFFFFFu) return std::nullopt;
    return units(count);
  }

 private:
  void need(std::size_t n) const {
    if (data_.size() - at_ < n) fail("registro curto demais");
  }
  std::string units(std::uint32_t count) {
    need(static_cast<std::size_t>(count) * 2);
    BiffReader in;
    in.add(data_.substr(at_, static_cast<std::size_t>(count) * 2));
    at_ += static_cast<std::size_t>(count) * 2;
    return in.chars(count, true);
  }

  std::string_view data_;
  std::size_t at_ = 0;
};

// A parsed formula as stored (CellParsedFormula and its kin): a 32-bit
// length and the tokens, a 32-bit length and the extra data.
struct StoredFormula {
  std::string tokens;
  std::string extra;
};

StoredFormula read_formula(Fields& in) {
  StoredFormula out;
  out.tokens = std::string(in.bytes(in.u32()));
  out.extra = std::string(in.bytes(in.u32()));
  return out;
}

struct Worksheet {
  std::string name;
  std::string part;
};

// A cell as read in a sheet pass; `formula` is set for formula records.
struct SheetCell {
  SourceCell cell;
  bool has_value = false;
  std::optional<StoredFormula> formula;
  std::optional<std::uint32_t> shared_string;
};

// A shared or array formula, kept by the cell that anchors it.
struct SharedFormula {
  StoredFormula formula;
  bool array = false;
};
using SharedFormulas = std::map<std::pair<std::uint32_t, std::uint32_t>, SharedFormula>;

class XlsbSource : public WorkbookSource {
 public:
  XlsbSource(std::string_view content, const OoxmlLimits& limits) : archive_(open(content)), limits_(limits) {
    const std::uint64_t count = archive_.entry_count();
    for (std::uint64_t i = 0; i < count; ++i) {
      std::string name = archive_.entry(i).name;
      folded_.emplace(lower(name), i);
      exact_.emplace(std::move(name), i);
    }
    read_workbook();
    read_styles();
  }

  std::vector<std::string> sheet_names() const override {
    std::vector<std::string> names;
    for (const Worksheet& sheet : worksheets_) names.push_back(sheet.name);
    return names;
  }

  SourceSheet read_sheet(std::size_t index, ViewBudget& budget) override {
    if (index >= worksheets_.size()) fail("aba inexistente");
    const std::string& part = worksheets_[index].part;
    SourceSheet sheet;
    SharedFormulas shared;
    // First the extent and the shared formulas, then the cells of the
    // shown area: nothing is held for cells outside it.
    walk_sheet(
        part,
        [&](SheetCell& cell) {
          if (cell.has_value) extend(sheet, cell.cell.row, cell.cell.column);
        },
        &shared);
    if (!sheet.has_values) return sheet;
    const ShownArea shown = budget.shown(std::uint64_t{sheet.last_row} - sheet.first_row + 1,
                                         std::uint64_t{sheet.last_column} - sheet.first_column + 1);
    const std::uint64_t last_row = static_cast<std::uint64_t>(sheet.first_row) + shown.rows;
    const std::uint64_t last_column = static_cast<std::uint64_t>(sheet.first_column) + shown.columns;
    std::vector<std::pair<std::size_t, std::uint32_t>> wanted;  // cell index, shared string index
    walk_sheet(
        part,
        [&](SheetCell& cell) {
          SourceCell& out = cell.cell;
          if (out.row < sheet.first_row || out.row >= last_row || out.column < sheet.first_column ||
              out.column >= last_column) {
            return;
          }
          if (cell.formula) out.formula = formula_text(*cell.formula, out, shared);
          if (!cell.has_value && out.formula.empty()) return;
          budget.spend_text(out.text.size() + out.formula.size());
          if (cell.shared_string) wanted.emplace_back(sheet.cells.size(), *cell.shared_string);
          sheet.cells.push_back(std::move(out));
        },
        nullptr);
    resolve_shared_strings(sheet, wanted, budget);
    return sheet;
  }

 private:
  static std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  }

  static zip::Archive open(std::string_view content) {
    try {
      return zip::Archive(content);
    } catch (const zip::ZipError& failure) {
      fail(fmt::format("o arquivo não é um pacote ZIP legível: {}", failure.what()));
    }
  }

  // Part names compare without case, as in the packaging conventions.
  std::optional<std::uint64_t> find(const std::string& part) const {
    if (const auto found = exact_.find(part); found != exact_.end()) return found->second;
    if (const auto found = folded_.find(lower(part)); found != folded_.end()) return found->second;
    return std::nullopt;
  }

  std::uint64_t part_limit(std::uint64_t per_part) const {
    const std::uint64_t left = limits_.package_bytes > inflated_ ? limits_.package_bytes - inflated_ : 0;
    return std::min(per_part, left);
  }

  void count(std::uint64_t bytes_out, const std::string& part) {
    inflated_ += bytes_out;
    if (inflated_ > limits_.package_bytes) {
      fail(fmt::format("o pacote descompactado ultrapassa o limite de {} bytes (em {})", limits_.package_bytes, part));
    }
  }

  std::optional<std::string> read_whole(const std::string& part) {
    const auto index = find(part);
    if (!index) return std::nullopt;
    const std::uint64_t limit = part_limit(limits_.part_bytes);
    try {
      std::string content = archive_.read_entry(*index, limit);
      count(content.size(), part);
      return content;
    } catch (const zip::EntryTooLarge&) {
      fail(fmt::format("a parte {} descompactada ultrapassa o limite de {} bytes", part, limit));
    } catch (const zip::ZipError& failure) {
      fail(fmt::format("não foi possível ler a parte {}: {}", part, failure.what()));
    }
  }

  // Hands every record of a part to `visit` as the part is inflated.
  template <typename Visit>
  void stream(const std::string& part, Visit&& visit) {
    const auto index = find(part);
    if (!index) fail(fmt::format("a parte {} não existe no pacote", part));
    const std::uint64_t limit = part_limit(limits_.streamed_part_bytes);
    RecordSplitter records(part);
    std::uint64_t seen = 0;
    try {
      archive_.read_entry_chunks(*index, limit, [&](std::string_view chunk) {
        seen += chunk.size();
        records.feed(chunk, visit);
      });
    } catch (const zip::EntryTooLarge&) {
      count(seen, part);
      fail(fmt::format("a parte {} descompactada ultrapassa o limite de {} bytes", part, limit));
    } catch (const zip::ZipError& failure) {
      fail(fmt::format("não foi possível ler a parte {}: {}", part, failure.what()));
    }
    count(seen, part);
    records.finish();
  }

  // Every record of a part read whole.
  template <typename Visit>
  void each_record(const std::string& part, const std::string& content, Visit&& visit) {
    RecordSplitter records(part);
    records.feed(content, visit);
    records.finish();
  }

  void read_workbook() {
    std::string workbook_part(kWorkbookPart);
    const auto content = read_whole(workbook_part);
    if (!content) fail(fmt::format("a pasta de trabalho {} não existe no pacote", workbook_part));
    PackageRelationships links;
    if (const auto rels = read_whole(relationships_part(workbook_part))) {
      try {
        links = parse_relationships(workbook_part, *rels);
      } catch (const OoxmlError& failure) {
        fail(failure.what());
      }
    }
    for (const auto& [id, link] : links) {
      if (link.first.ends_with("/sharedStrings")) shared_strings_part_ = link.second;
      if (link.first.ends_with("/styles")) styles_part_ = link.second;
    }
    each_record(workbook_part, *content, [&](std::uint32_t type, std::string_view data) {
      Fields in(data);
      switch (type) {
        case kBundleSheet: {
          in.skip(8);  // visibility and tab id: hidden sheets are listed too
          const std::optional<std::string> relation = in.nullable_wide_string();
          std::string name = in.wide_string();
          book_.sheets.push_back(name);
          const auto link = relation ? links.find(*relation) : links.end();
          if (link == links.end()) fail(fmt::format("a aba {} não tem parte no pacote", name));
          // Chart and dialog sheets hold no cells: only worksheets are read.
          if (link->second.first.ends_with("/worksheet")) {
            worksheets_.push_back(Worksheet{std::move(name), link->second.second});
          }
          break;
        }
        case kSupportingSelf:
        case kSupportingSame:
          book_.books.push_back({FormulaBook::BookKind::Internal, "", {}, {}});
          break;
        case kSupportingAddIn:
          book_.books.push_back({FormulaBook::BookKind::AddIn, "", {}, {}});
          break;
        case kSupportingBookSource:
          book_.books.push_back({FormulaBook::BookKind::External, in.wide_string(), {}, {}});
          break;
        case kSupportingTabs: {
          if (book_.books.empty()) fail("lista de abas externas sem livro");
          const std::uint32_t tabs = in.u32();
          for (std::uint32_t i = 0; i < tabs; ++i) book_.books.back().sheets.push_back(in.wide_string());
          break;
        }
        case kExternSheet: {
          const std::uint32_t spans = in.u32();
          for (std::uint32_t i = 0; i < spans; ++i) {
            FormulaBook::SheetSpan span;
            span.book = in.u32();
            span.first = static_cast<std::int32_t>(in.u32());
            span.last = static_cast<std::int32_t>(in.u32());
            book_.spans.push_back(span);
          }
          break;
        }
        case kName: {
          in.skip(4 + 1 + 4);  // flags, shortcut key, sheet scope
          std::string name = in.wide_string();
          // Built-in names carry a prefix that formulas do not show.
          if (name.starts_with("_xlnm.")) name.erase(0, 6);
          book_.names.push_back(std::move(name));
          break;
        }
        default:
          break;
      }
    });
  }

  void read_styles() {
    if (styles_part_.empty()) return;
    const auto content = read_whole(styles_part_);
    if (!content) return;
    std::unordered_map<std::uint16_t, bool> format_is_date;
    bool in_cell_xfs = false;
    each_record(styles_part_, *content, [&](std::uint32_t type, std::string_view data) {
      Fields in(data);
      switch (type) {
        case kFormat: {
          const std::uint16_t id = in.u16();
          format_is_date[id] = is_date_format_code(in.wide_string());
          break;
        }
        case kBeginCellXfs:
          in_cell_xfs = true;
          break;
        case kEndCellXfs:
          in_cell_xfs = false;
          break;
        case kXf: {
          // Cell style XFs have their own list; only the cells' list is
          // what a cell's style index points into.
          if (!in_cell_xfs) break;
          in.skip(2);
          const std::uint16_t format = in.u16();
          const auto custom = format_is_date.find(format);
          xf_is_date_.push_back(custom != format_is_date.end() ? custom->second : is_date_format_id(format));
          break;
        }
        default:
          break;
      }
    });
  }

  static void extend(SourceSheet& sheet, std::uint32_t row, std::uint32_t column) {
    if (!sheet.has_values) {
      sheet.has_values = true;
      sheet.first_row = sheet.last_row = row;
      sheet.first_column = sheet.last_column = column;
      return;
    }
    sheet.first_row = std::min(sheet.first_row, row);
    sheet.last_row = std::max(sheet.last_row, row);
    sheet.first_column = std::min(sheet.first_column, column);
    sheet.last_column = std::max(sheet.last_column, column);
  }

  void set_number(SourceCell& cell, double value, std::uint32_t style) const {
    cell.number = value;
    cell.kind = style < xf_is_date_.size() && xf_is_date_[style] ? SourceValueKind::DateTime : SourceValueKind::Float;
  }

  static std::string error_text(std::uint8_t code) {
    const std::string_view text = biff_error_text(code);
    if (text.empty()) fail_value(fmt::format("código de erro desconhecido {:#x}", code));
    return std::string(text);
  }

  // Calls `visit` for every cell record of the sheet part. Collects shared
  // and array formulas into `shared`.
  template <typename Visit>
  void walk_sheet(const std::string& part, Visit&& visit, SharedFormulas* shared) {
    std::optional<std::uint32_t> row;
    stream(part, [&](std::uint32_t type, std::string_view data) {
      Fields in(data);
      if (type == kRowHeader) {
        row = in.u32();
        if (*row > kMaxRow) fail(fmt::format("linha {} fora da planilha", *row));
        return;
      }
      if (type == kSharedFormula || type == kArrayFormula) {
        if (!shared) return;
        const std::uint32_t first_row = in.u32();
        in.skip(4);
        const std::uint32_t first_column = in.u32();
        in.skip(4);
        if (type == kArrayFormula) in.skip(1);
        SharedFormula formula{read_formula(in), type == kArrayFormula};
        shared->insert_or_assign({first_row, first_column}, std::move(formula));
        return;
      }
      if (type > kFormulaError && type != kCellRichString) return;
      if (!row) fail("célula fora de uma linha");
      SheetCell cell;
      cell.cell.row = *row;
      cell.cell.column = in.u32();
      if (cell.cell.column > kMaxColumn) fail(fmt::format("coluna {} fora da planilha", cell.cell.column));
      const std::uint32_t style = in.u32() & 0xFFFFFF;
      SourceCell& out = cell.cell;
      cell.has_value = true;
      switch (type) {
        case kCellBlank:
          cell.has_value = false;
          break;
        case kCellRk: {
          const RkNumber value = decode_rk(in.u32());
          if (value.whole && !(style < xf_is_date_.size() && xf_is_date_[style])) {
            out.kind = SourceValueKind::Integer;
            out.integer = value.integer;
          } else {
            set_number(out, value.number, style);
          }
          break;
        }
        case kCellError:
        case kFormulaError:
          out.kind = SourceValueKind::Error;
          out.text = error_text(in.u8());
          break;
        case kCellBool:
        case kFormulaBool:
          out.kind = SourceValueKind::Boolean;
          out.boolean = in.u8() != 0;
          break;
        case kCellReal:
        case kFormulaNumber:
          set_number(out, in.f64(), style);
          break;
        case kCellString:
        case kFormulaString:
          out.kind = SourceValueKind::Text;
          out.text = in.wide_string();
          break;
        case kCellRichString:
          in.skip(1);  // the runs and phonetic text that may follow are not shown
          out.kind = SourceValueKind::Text;
          out.text = in.wide_string();
          break;
        case kCellSharedString:
          out.kind = SourceValueKind::Text;
          cell.shared_string = in.u32();
          break;
        default:
          break;
      }
      if (type >= kFormulaString && type <= kFormulaError) {
        in.skip(2);  // recalculation flags
        cell.formula = read_formula(in);
      }
      visit(cell);
    });
  }

  std::string formula_text(const StoredFormula& formula, const SourceCell& cell, const SharedFormulas& shared) const {
    const FormulaCell at{cell.row, cell.column};
    const std::string_view tokens = formula.tokens;
    if (tokens.size() == 5 && static_cast<std::uint8_t>(tokens[0]) == 0x01) {
      // A member of a shared or array formula, named by its anchor cell:
      // the row in the token, the column in the extra data.
      Fields anchor(tokens.substr(1));
      const std::uint32_t row = anchor.u32();
      Fields extra(formula.extra);
      const std::uint32_t column = extra.u32();
      const auto found = shared.find({row, column});
      if (found == shared.end()) fail("fórmula compartilhada ausente");
      // An array formula is written once, at its anchor.
      if (found->second.array && (row != cell.row || column != cell.column)) return {};
      return decompile_biff12_formula(found->second.formula.tokens, found->second.formula.extra, book_, at);
    }
    return decompile_biff12_formula(formula.tokens, formula.extra, book_, at);
  }

  // Fills in the shared strings of the kept cells, keeping no other string
  // of the part.
  void resolve_shared_strings(SourceSheet& sheet, std::vector<std::pair<std::size_t, std::uint32_t>>& wanted,
                              ViewBudget& budget) {
    if (wanted.empty()) return;
    if (shared_strings_part_.empty() || !find(shared_strings_part_)) {
      throw SheetValuesError("índice de texto compartilhado inválido");
    }
    std::sort(wanted.begin(), wanted.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    std::uint32_t index = 0;
    std::size_t next = 0;
    try {
      stream(shared_strings_part_, [&](std::uint32_t type, std::string_view data) {
        if (type != kSharedStringItem) return;
        if (next < wanted.size() && wanted[next].second == index) {
          Fields in(data);
          in.skip(1);  // rich text and phonetic flags: only the text is shown
          const std::string text = in.wide_string();
          while (next < wanted.size() && wanted[next].second == index) {
            budget.spend_text(text.size());
            sheet.cells[wanted[next++].first].text = text;
          }
        }
        ++index;
      });
    } catch (const SheetValuesError&) {
      throw;
    } catch (const WorkbookReadError& failure) {
      throw SheetValuesError(failure.what());
    }
    if (next < wanted.size()) throw SheetValuesError("índice de texto compartilhado inválido");
  }

  zip::Archive archive_;
  OoxmlLimits limits_;
  std::uint64_t inflated_ = 0;
  std::map<std::string, std::uint64_t> exact_;
  std::map<std::string, std::uint64_t> folded_;
  std::string shared_strings_part_;
  std::string styles_part_;
  FormulaBook book_;
  std::vector<Worksheet> worksheets_;
  std::vector<bool> xf_is_date_;
};

}  // namespace

std::unique_ptr<WorkbookSource> open_xlsb_workbook(std::string_view content, const OoxmlLimits& limits) {
  return std::make_unique<XlsbSource>(content, limits);
}

}  // namespace qv::spreadsheet
