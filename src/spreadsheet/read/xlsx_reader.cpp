#include "spreadsheet/read/xlsx_reader.h"

#include <fmt/format.h>

#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <unordered_map>
#include <utility>

#include "spreadsheet/ooxml/names.h"
#include "spreadsheet/ooxml/relationships.h"
#include "spreadsheet/xml/xml_stream.h"
#include "zip/zip_archive.h"

namespace qv::spreadsheet {
namespace {

std::optional<double> parse_double(const char* text) {
  if (!text) return std::nullopt;
  std::string_view view(text);
  while (!view.empty() && (view.front() == ' ' || view.front() == '\t' || view.front() == '\n' || view.front() == '\r')) {
    view.remove_prefix(1);
  }
  while (!view.empty() && (view.back() == ' ' || view.back() == '\t' || view.back() == '\n' || view.back() == '\r')) {
    view.remove_suffix(1);
  }
  if (!view.empty() && view.front() == '+') view.remove_prefix(1);
  double value = 0;
  const auto done = std::from_chars(view.data(), view.data() + view.size(), value);
  if (done.ec != std::errc() || done.ptr != view.data() + view.size() || view.empty()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> parse_index(const char* text) {
  if (!text) return std::nullopt;
  std::string_view view(text);
  std::uint32_t value = 0;
  const auto done = std::from_chars(view.data(), view.data() + view.size(), value);
  if (done.ec != std::errc() || done.ptr != view.data() + view.size() || view.empty()) return std::nullopt;
  return value;
}

// xsd:boolean; an absent attribute gives `absent`.
bool parse_bool(const char* text, bool absent) {
  if (!text) return absent;
  const std::string_view view(text);
  return view == "1" || view == "true";
}

// "A1:B2", "A1", "A:B", "1:3".
OoxmlRange parse_range(std::string_view text) {
  OoxmlRange range;
  const std::size_t colon = text.find(':');
  const std::string_view first = text.substr(0, colon);
  const std::string_view last = colon == std::string_view::npos ? first : text.substr(colon + 1);
  auto one = [](std::string_view ref, std::optional<std::uint32_t>& row, std::optional<std::uint32_t>& column) {
    std::string plain;
    for (const char c : ref) {
      if (c != '$') plain.push_back(c);
    }
    std::uint32_t r = 0, c = 0;
    if (parse_cell_reference(plain, r, c)) {
      row = r + 1;
      column = c + 1;
      return;
    }
    // A whole column ("A") or a whole row ("3") leaves the other one out.
    std::uint32_t probe_row = 0, probe_column = 0;
    if (parse_cell_reference(plain + "1", probe_row, probe_column)) {
      column = probe_column + 1;
    } else if (parse_cell_reference("A" + plain, probe_row, probe_column)) {
      row = probe_row + 1;
    }
  };
  one(first, range.first_row, range.first_column);
  one(last, range.last_row, range.last_column);
  return range;
}

// ---- colours and styles ------------------------------------------------------

std::string color_text(const pugi::xml_node& color) {
  if (!color) return "#000000";
  if (const auto rgb = color.attribute("rgb")) {
    std::string_view text = rgb.value();
    if (text.size() == 8) text.remove_prefix(2);
    if (text.size() == 6 && std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
      std::string out = "#";
      for (const char c : text) out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
      return out;
    }
    return "#000000";
  }
  if (const auto indexed = color.attribute("indexed")) {
    if (const auto index = parse_index(indexed.value())) return indexed_color_text(*index);
  }
  return "#000000";
}

// Children and attributes are looked up by their local names, so a styles
// part written with a prefix reads the same.
pugi::xml_node child(const pugi::xml_node& node, std::string_view name) {
  for (auto c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && xml_local_name(c.name()) == name) return c;
  }
  return {};
}

template <class F>
void each_child(const pugi::xml_node& node, std::string_view name, F&& f) {
  for (auto c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && xml_local_name(c.name()) == name) f(c);
  }
}

const char* attr(const pugi::xml_node& node, const char* name) {
  const auto a = node.attribute(name);
  return a ? a.value() : nullptr;
}

struct FontStyle {
  std::optional<std::string> family;
  std::optional<double> size;
  bool bold = false, italic = false, underline = false;
  std::string color = "#000000";
};

FontStyle read_font(const pugi::xml_node& font) {
  FontStyle out;
  if (const auto name = child(font, "name")) {
    const std::string value = name.attribute("val").value();
    if (!value.empty()) out.family = value;
  }
  if (const auto size = child(font, "sz")) {
    if (const auto value = parse_double(attr(size, "val")); value && *value > 0) out.size = *value;
  }
  if (const auto bold = child(font, "b")) out.bold = parse_bool(attr(bold, "val"), true);
  if (const auto italic = child(font, "i")) out.italic = parse_bool(attr(italic, "val"), true);
  if (const auto underline = child(font, "u")) {
    const char* value = attr(underline, "val");
    out.underline = !value || std::string_view(value) != "none";
  }
  out.color = color_text(child(font, "color"));
  return out;
}

std::optional<SpreadsheetCellBorders> read_border(const pugi::xml_node& border) {
  SpreadsheetCellBorders out;
  bool any = false;
  auto side = [&](std::string_view name, std::optional<SpreadsheetBorderSide>& target) {
    const auto node = child(border, name);
    if (!node) return;
    const char* style = attr(node, "style");
    if (!style || std::string_view(style).empty() || std::string_view(style) == "none") return;
    static constexpr std::string_view kStyles[] = {"dashDot",      "dashDotDot",       "dashed",        "dotted",
                                                   "double",       "hair",             "medium",        "mediumDashDot",
                                                   "mediumDashDotDot", "mediumDashed", "slantDashDot", "thick",
                                                   "thin"};
    if (std::find(std::begin(kStyles), std::end(kStyles), std::string_view(style)) == std::end(kStyles)) return;
    SpreadsheetBorderSide out_side;
    out_side.style = style;
    if (const auto color = child(node, "color")) out_side.color = color_text(color);
    target = std::move(out_side);
    any = true;
  };
  side("top", out.top);
  side("right", out.right);
  side("bottom", out.bottom);
  side("left", out.left);
  if (!any) return std::nullopt;
  return out;
}

// Every cell format copies the texts of the number format and the font it
// names; past `text_limit` bytes of such copies the styles are refused, so
// that one long text named by a million formats does not grow without bound.
std::vector<std::optional<SpreadsheetCellStyle>> build_styles(const pugi::xml_document& document,
                                                              std::uint64_t text_limit) {
  const auto sheet = document.document_element();
  std::map<std::uint32_t, std::string> custom_formats;
  each_child(child(sheet, "numFmts"), "numFmt", [&](const pugi::xml_node& format) {
    if (const auto id = parse_index(attr(format, "numFmtId"))) custom_formats[*id] = format.attribute("formatCode").value();
  });
  std::vector<FontStyle> fonts;
  each_child(child(sheet, "fonts"), "font", [&](const pugi::xml_node& font) { fonts.push_back(read_font(font)); });
  std::vector<std::optional<std::string>> fills;
  each_child(child(sheet, "fills"), "fill", [&](const pugi::xml_node& fill) {
    const auto pattern = child(fill, "patternFill");
    const auto foreground = pattern ? child(pattern, "fgColor") : pugi::xml_node();
    fills.push_back(foreground ? std::optional<std::string>(color_text(foreground)) : std::nullopt);
  });
  std::vector<std::optional<SpreadsheetCellBorders>> borders;
  each_child(child(sheet, "borders"), "border",
             [&](const pugi::xml_node& border) { borders.push_back(read_border(border)); });

  std::vector<std::optional<SpreadsheetCellStyle>> out;
  std::uint64_t copied = 0;
  auto copy_text = [&](std::size_t bytes) {
    copied += bytes;
    if (copied > text_limit) {
      throw OoxmlError(fmt::format("os formatos de célula repetem mais de {} bytes de texto", text_limit));
    }
  };
  each_child(child(sheet, "cellXfs"), "xf", [&](const pugi::xml_node& xf) {
    SpreadsheetCellStyle style;
    const std::uint32_t format_id = parse_index(attr(xf, "numFmtId")).value_or(0);
    std::optional<std::string> code;
    if (const auto found = custom_formats.find(format_id); found != custom_formats.end()) {
      copy_text(found->second.size());
      code = found->second;
    } else if (const auto builtin = builtin_number_format(format_id)) {
      code = std::string(*builtin);
    }
    if (code && !code->empty() && *code != "General") style.number_format = code;
    const std::uint32_t font_id = parse_index(attr(xf, "fontId")).value_or(0);
    if (font_id < fonts.size()) {
      const FontStyle& font = fonts[font_id];
      if (font.family) copy_text(font.family->size());
      style.font_family = font.family;
      style.font_size = font.size;
      if (font.bold) style.bold = true;
      if (font.italic) style.italic = true;
      if (font.underline) style.underline = true;
      style.font_color = font.color;
    }
    const std::uint32_t fill_id = parse_index(attr(xf, "fillId")).value_or(0);
    if (fill_id < fills.size()) style.fill_color = fills[fill_id];
    if (const auto alignment = child(xf, "alignment")) {
      const std::string_view horizontal = alignment.attribute("horizontal").value();
      if (horizontal == "left" || horizontal == "center" || horizontal == "right") {
        style.horizontal_align = std::string(horizontal);
      }
      const std::string_view vertical = alignment.attribute("vertical").value();
      if (vertical.empty() || vertical == "bottom") {
        style.vertical_align = "bottom";
      } else if (vertical == "top") {
        style.vertical_align = "top";
      } else if (vertical == "center") {
        style.vertical_align = "middle";
      }
      if (parse_bool(attr(alignment, "wrapText"), false)) style.wrap = true;
    }
    const std::uint32_t border_id = parse_index(attr(xf, "borderId")).value_or(0);
    if (border_id < borders.size()) style.borders = borders[border_id];
    if (style == SpreadsheetCellStyle{}) {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(std::move(style));
    }
  });
  return out;
}

// ---- worksheets ----------------------------------------------------------------

class WorksheetHandler final : public XmlHandler {
 public:
  WorksheetHandler(OoxmlSheet& sheet, const OoxmlWindow& window, bool full)
      : sheet_(sheet), window_(window), full_(full) {}

  void start(std::string_view raw, const char** attributes) override {
    const std::string_view name = full_ ? raw : xml_local_name(raw);
    ++depth_;
    if (depth_ == 1) {
      if (name != "worksheet") throw OoxmlError(fmt::format("a planilha não começa pelo elemento worksheet ({})", raw));
      return;
    }
    if (in_cell_) {
      cell_child(name, attributes);
      return;
    }
    if (name == "c" && in_row_) {
      start_cell(attributes);
    } else if (name == "row" && depth_ == 3 && in_sheet_data_) {
      start_row(attributes);
    } else if (name == "sheetData" && depth_ == 2) {
      in_sheet_data_ = true;
    } else if (!full_) {
      return;
    } else if (name == "sheetFormatPr" && depth_ == 2) {
      if (const auto height = parse_double(xml_attribute(attributes, "defaultRowHeight"))) sheet_.default_row_height = height;
      if (const auto width = parse_double(xml_attribute(attributes, "defaultColWidth"))) sheet_.default_column_width = width;
    } else if (name == "col" && depth_ == 3) {
      add_columns(attributes);
    } else if (name == "mergeCell" && depth_ == 3) {
      if (const char* ref = xml_attribute(attributes, "ref")) sheet_.merges.push_back(parse_range(ref));
    } else if (name == "sheetView" && depth_ == 3) {
      ++sheet_views_;
    } else if (name == "pane" && depth_ == 4 && sheet_views_ == 1 && !sheet_.pane) {
      OoxmlPane pane;
      pane.x_split = parse_double(xml_attribute(attributes, "xSplit"));
      pane.y_split = parse_double(xml_attribute(attributes, "ySplit"));
      if (const char* state = xml_attribute(attributes, "state")) pane.state = state;
      sheet_.pane = std::move(pane);
    } else if (name == "autoFilter" && depth_ == 2) {
      if (const char* ref = xml_attribute(attributes, "ref")) sheet_.auto_filter = parse_range(ref);
    } else if (name == "tablePart" && depth_ == 3) {
      for (const char** at = attributes; at && at[0]; at += 2) {
        if (xml_local_name(at[0]) == "id" && std::strchr(at[0], ':')) table_ids.emplace_back(at[1]);
      }
    }
  }

  void end(std::string_view raw) override {
    const std::string_view name = full_ ? raw : xml_local_name(raw);
    if (in_cell_) {
      if (depth_ == cell_depth_) {
        finish_cell();
      } else if (name == "is") {
        in_inline_ = false;
      } else if (name == "rPh") {
        in_phonetic_ = false;
      }
      collecting_ = Collect::None;
    } else if (name == "row" && depth_ == 3) {
      in_row_ = false;
    } else if (name == "sheetData" && depth_ == 2) {
      in_sheet_data_ = false;
    }
    --depth_;
  }

  void text(std::string_view text) override {
    if (collecting_ == Collect::None) return;
    // The text of a shared formula's first cell is kept wherever that cell
    // lies: cells inside the window may take it.
    if (!keep_ && !(collecting_ == Collect::Formula && shared_master_)) return;
    std::string& target = collecting_ == Collect::Formula ? formula_ : value_;
    target.append(text);
  }

  std::vector<std::string> table_ids;

 private:
  enum class Collect { None, Value, Formula, Inline };

  void start_row(const char** attributes) {
    in_row_ = true;
    const auto number = parse_index(xml_attribute(attributes, "r"));
    if (number) {
      if (*number == 0 || *number > 1'048'576) throw OoxmlError(fmt::format("número de linha inválido: {}", *number));
      row_ = *number - 1;
    } else {
      row_ = next_row_;
    }
    next_row_ = row_ + 1;
    next_column_ = 0;
    if (!full_) return;
    OoxmlRowRecord record;
    record.number = row_ + 1;
    record.height = parse_double(xml_attribute(attributes, "ht"));
    record.hidden = parse_bool(xml_attribute(attributes, "hidden"), false);
    if (record.height || record.hidden) sheet_.row_records.push_back(record);
  }

  void add_columns(const char** attributes) {
    const auto first = parse_index(xml_attribute(attributes, "min"));
    const auto last = parse_index(xml_attribute(attributes, "max"));
    if (!first || !last || *first == 0 || *first > *last) return;
    const auto width = parse_double(xml_attribute(attributes, "width"));
    const bool hidden = parse_bool(xml_attribute(attributes, "hidden"), false);
    if (!width && !hidden) return;
    // A record spanning to the last column gives one entry per column, at
    // most 16,384 in all: later records for the same column replace earlier.
    const std::uint32_t end = std::min<std::uint32_t>(*last, 16'384);
    for (std::uint32_t n = *first; n <= end; ++n) {
      auto [it, inserted] = column_index_.try_emplace(n, sheet_.column_records.size());
      if (inserted) sheet_.column_records.push_back(OoxmlColumnRecord{n, width, hidden});
      else sheet_.column_records[it->second] = OoxmlColumnRecord{n, width, hidden};
    }
  }

  void start_cell(const char** attributes) {
    in_cell_ = true;
    cell_depth_ = depth_;
    std::uint32_t row = row_, column = next_column_;
    if (const char* ref = xml_attribute(attributes, "r")) {
      if (!parse_cell_reference(ref, row, column)) throw OoxmlError(fmt::format("referência de célula inválida: {}", ref));
    }
    next_column_ = column + 1;
    cell_ = OoxmlCell{};
    cell_.row = row;
    cell_.column = column;
    type_ = xml_attribute(attributes, "t") ? xml_attribute(attributes, "t") : "n";
    if (const auto style = parse_index(xml_attribute(attributes, "s")); style && full_) cell_.style = style;
    sheet_.max_row = std::max(sheet_.max_row, row + 1);
    sheet_.max_column = std::max(sheet_.max_column, column + 1);
    keep_ = row >= window_.first_row && row - window_.first_row < window_.rows && column >= window_.first_column &&
            column - window_.first_column < window_.columns;
    has_value_ = false;
    value_.clear();
    formula_.clear();
    formula_type_.clear();
    formula_ref_.clear();
    shared_index_.reset();
    shared_master_ = false;
    has_formula_ = false;
  }

  void cell_child(std::string_view name, const char** attributes) {
    if (name == "v" && depth_ == cell_depth_ + 1) {
      has_value_ = true;
      collecting_ = Collect::Value;
    } else if (name == "f" && depth_ == cell_depth_ + 1) {
      has_formula_ = true;
      collecting_ = Collect::Formula;
      if (const char* type = xml_attribute(attributes, "t")) formula_type_ = type;
      if (const char* ref = xml_attribute(attributes, "ref")) formula_ref_ = ref;
      shared_index_ = parse_index(xml_attribute(attributes, "si"));
      shared_master_ = formula_type_ == "shared" && xml_attribute(attributes, "ref") != nullptr;
    } else if (name == "is" && depth_ == cell_depth_ + 1) {
      in_inline_ = true;
      has_value_ = true;
    } else if (name == "rPh" && in_inline_) {
      in_phonetic_ = true;
    } else if (name == "t" && in_inline_ && !in_phonetic_) {
      collecting_ = Collect::Inline;
    }
  }

  void finish_cell() {
    in_cell_ = false;
    in_inline_ = false;
    in_phonetic_ = false;
    if (has_value_) {
      if (!sheet_.has_values) {
        sheet_.has_values = true;
        sheet_.value_first_row = sheet_.value_last_row = cell_.row;
        sheet_.value_first_column = sheet_.value_last_column = cell_.column;
      } else {
        sheet_.value_first_row = std::min(sheet_.value_first_row, cell_.row);
        sheet_.value_last_row = std::max(sheet_.value_last_row, cell_.row);
        sheet_.value_first_column = std::min(sheet_.value_first_column, cell_.column);
        sheet_.value_last_column = std::max(sheet_.value_last_column, cell_.column);
      }
    }
    // The text of a shared formula's first cell serves the cells after it,
    // also those of this sheet outside the window. Each kept cell names the
    // text it takes, written out for the cells shown only: one long formula
    // may be shared by every cell. A text no kept cell took gives its place
    // to the next one of the same index.
    if (has_formula_ && formula_type_ == "shared" && shared_index_ && !formula_.empty()) {
      auto [at, added] = shared_.try_emplace(*shared_index_, SharedSlot{});
      if (added || at->second.taken) {
        at->second = SharedSlot{static_cast<std::uint32_t>(sheet_.shared_formulas.size()), false};
        sheet_.shared_formulas.push_back(OoxmlSharedFormula{cell_.row, cell_.column, formula_});
      } else {
        sheet_.shared_formulas[at->second.index] = OoxmlSharedFormula{cell_.row, cell_.column, formula_};
      }
    }
    if (!keep_) return;
    if (has_formula_) {
      if (formula_type_ == "shared" && shared_index_ && formula_.empty()) {
        const auto found = shared_.find(*shared_index_);
        if (found == shared_.end()) {
          cell_.formula = std::string();
        } else {
          found->second.taken = true;
          cell_.shared_formula = found->second.index;
        }
      } else {
        cell_.formula = formula_;
      }
    }
    if (has_value_) {
      if (type_ == "s") {
        const auto index = parse_index(value_.c_str());
        if (!index) throw OoxmlError(fmt::format("índice de texto compartilhado inválido: {}", value_));
        cell_.kind = OoxmlValueKind::String;
        cell_.shared_string = *index;
      } else if (type_ == "inlineStr" || type_ == "str") {
        cell_.kind = OoxmlValueKind::String;
        cell_.text = std::move(value_);
      } else if (type_ == "b") {
        cell_.kind = OoxmlValueKind::Boolean;
        cell_.text = std::move(value_);
      } else if (type_ == "e") {
        cell_.kind = OoxmlValueKind::Error;
        cell_.text = std::move(value_);
      } else if (type_ == "d") {
        cell_.kind = OoxmlValueKind::Date;
        cell_.text = std::move(value_);
      } else if (const auto number = parse_double(value_.c_str())) {
        cell_.kind = OoxmlValueKind::Number;
        cell_.number = *number;
      } else if (!value_.empty()) {
        // Text where a number belongs is kept as text rather than lost.
        cell_.kind = OoxmlValueKind::String;
        cell_.text = std::move(value_);
      }
    }
    sheet_.cells.push_back(std::move(cell_));
  }

  OoxmlSheet& sheet_;
  OoxmlWindow window_;
  bool full_;
  std::size_t depth_ = 0;
  bool in_sheet_data_ = false;
  bool in_row_ = false;
  bool in_cell_ = false;
  bool in_inline_ = false;
  bool in_phonetic_ = false;
  bool keep_ = false;
  bool has_value_ = false;
  bool has_formula_ = false;
  bool shared_master_ = false;
  std::size_t cell_depth_ = 0;
  std::size_t sheet_views_ = 0;
  std::uint32_t row_ = 0, next_row_ = 0, next_column_ = 0;
  OoxmlCell cell_;
  std::string type_;
  std::string value_;
  std::string formula_;
  std::string formula_type_;
  std::string formula_ref_;
  std::optional<std::uint32_t> shared_index_;
  Collect collecting_ = Collect::None;
  std::unordered_map<std::uint32_t, std::size_t> column_index_;
  // A shared formula index's current text in sheet_.shared_formulas, and
  // whether a kept cell took it.
  struct SharedSlot {
    std::uint32_t index = 0;
    bool taken = false;
  };
  std::unordered_map<std::uint32_t, SharedSlot> shared_;
};

// Keeps the texts of the wanted shared-string indexes only.
class SharedStringsHandler final : public XmlHandler {
 public:
  SharedStringsHandler(const std::vector<std::uint32_t>& wanted, std::unordered_map<std::uint32_t, std::string>& out,
                       bool full)
      : wanted_(wanted), out_(out), full_(full) {}

  void start(std::string_view raw, const char**) override {
    const std::string_view name = full_ ? raw : xml_local_name(raw);
    ++depth_;
    if (depth_ == 1) {
      if (name != "sst") throw OoxmlError(fmt::format("os textos compartilhados não começam pelo elemento sst ({})", raw));
    } else if (depth_ == 2 && name == "si") {
      keep_ = std::binary_search(wanted_.begin(), wanted_.end(), index_);
      current_.clear();
    } else if (name == "rPh") {
      ++phonetic_;
    } else if (name == "t" && depth_ >= 3 && phonetic_ == 0) {
      collecting_ = true;
    }
  }

  void end(std::string_view raw) override {
    const std::string_view name = full_ ? raw : xml_local_name(raw);
    if (depth_ == 2 && name == "si") {
      if (keep_) out_[index_] = std::move(current_);
      ++index_;
    } else if (name == "rPh") {
      --phonetic_;
    } else if (name == "t") {
      collecting_ = false;
    }
    --depth_;
  }

  void text(std::string_view text) override {
    if (collecting_ && keep_) current_.append(text);
  }

  std::uint32_t count() const { return index_; }

 private:
  const std::vector<std::uint32_t>& wanted_;
  std::unordered_map<std::uint32_t, std::string>& out_;
  bool full_;
  std::size_t depth_ = 0;
  std::size_t phonetic_ = 0;
  std::uint32_t index_ = 0;
  bool keep_ = false;
  bool collecting_ = false;
  std::string current_;
};

struct SheetEntry {
  std::string name;
  std::string sheet_id;
  OoxmlSheetState state = OoxmlSheetState::Visible;
  std::string part;
};

// The texts of the file that a cell of style `index` carries into the view
// (the grid gives every cell its style, style 0 when none is named): its
// number format and its font's name. The other attributes are short.
std::uint64_t style_text_bytes(const std::vector<std::optional<SpreadsheetCellStyle>>& styles, std::uint32_t index) {
  if (index >= styles.size() || !styles[index]) return 0;
  const SpreadsheetCellStyle& style = *styles[index];
  return (style.number_format ? style.number_format->size() : 0) + (style.font_family ? style.font_family->size() : 0);
}

}  // namespace

struct OoxmlPackage::State {
  std::string_view bytes;
  OoxmlOptions options;
  zip::Archive archive;
  std::unordered_map<std::string, std::uint64_t> exact;
  std::unordered_map<std::string, std::uint64_t> folded;
  std::uint64_t inflated = 0;
  std::string workbook_part;
  std::vector<SheetEntry> sheets;
  std::string shared_strings_part;
  std::string styles_part;

  State(std::string_view bytes, const OoxmlOptions& options) : bytes(bytes), options(options), archive(open(bytes)) {
    const std::uint64_t count = archive.entry_count();
    for (std::uint64_t i = 0; i < count; ++i) {
      std::string name = archive.entry(i).name;
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      exact.emplace(name, i);
      folded.emplace(std::move(lower), i);
    }
  }

  static zip::Archive open(std::string_view bytes) {
    try {
      return zip::Archive(bytes);
    } catch (const zip::ZipError& failure) {
      throw OoxmlError(fmt::format("o arquivo não é um pacote ZIP legível: {}", failure.what()));
    }
  }

  // Part names compare without case, as in the packaging conventions.
  std::optional<std::uint64_t> find(const std::string& part) const {
    if (const auto found = exact.find(part); found != exact.end()) return found->second;
    std::string lower = part;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (const auto found = folded.find(lower); found != folded.end()) return found->second;
    return std::nullopt;
  }

  std::uint64_t part_limit(std::uint64_t per_part) const {
    const std::uint64_t left = options.limits.package_bytes > inflated ? options.limits.package_bytes - inflated : 0;
    return std::min(per_part, left);
  }

  void count(std::uint64_t bytes_out, const std::string& part) {
    inflated += bytes_out;
    if (inflated > options.limits.package_bytes) {
      throw OoxmlPartUnreadable(fmt::format("o pacote descompactado ultrapassa o limite de {} bytes (em {})",
                                            options.limits.package_bytes, part));
    }
  }

  [[noreturn]] void too_large(const std::string& part, std::uint64_t limit) const {
    throw OoxmlPartUnreadable(fmt::format("a parte {} descompactada ultrapassa o limite de {} bytes", part, limit));
  }

  std::optional<std::string> read_whole(const std::string& part) {
    const auto index = find(part);
    if (!index) return std::nullopt;
    const std::uint64_t limit = part_limit(options.limits.part_bytes);
    try {
      std::string content = archive.read_entry(*index, limit);
      count(content.size(), part);
      return content;
    } catch (const zip::EntryTooLarge&) {
      too_large(part, limit);
    } catch (const zip::ZipError& failure) {
      throw OoxmlPartUnreadable(fmt::format("não foi possível ler a parte {}: {}", part, failure.what()));
    }
  }

  void stream(const std::string& part, XmlHandler& handler) {
    const auto index = find(part);
    if (!index) throw OoxmlError(fmt::format("a parte {} não existe no pacote", part));
    const std::uint64_t limit = part_limit(options.limits.streamed_part_bytes);
    XmlStream parser(handler, part);
    std::uint64_t seen = 0;
    try {
      archive.read_entry_chunks(*index, limit, [&](std::string_view chunk) {
        seen += chunk.size();
        parser.feed(chunk, false);
      });
    } catch (const zip::EntryTooLarge&) {
      count(seen, part);
      too_large(part, limit);
    } catch (const zip::ZipError& failure) {
      throw OoxmlPartUnreadable(fmt::format("não foi possível ler a parte {}: {}", part, failure.what()));
    } catch (const XmlError& failure) {
      throw OoxmlError(failure.what());
    }
    count(seen, part);
    try {
      parser.feed({}, true);
    } catch (const XmlError& failure) {
      throw OoxmlError(failure.what());
    }
  }

  pugi::xml_document parse_small(const std::string& part, const std::string& content) const {
    pugi::xml_document document;
    const auto result = document.load_buffer(content.data(), content.size(), pugi::parse_default);
    if (!result) throw OoxmlError(fmt::format("{}: XML inválido: {}", part, result.description()));
    return document;
  }

  // Relationship id -> (type, part name) of the part's rels.
  PackageRelationships relationships(const std::string& part) {
    const std::string rels = relationships_part(part);
    const auto content = read_whole(rels);
    if (!content) return {};
    return parse_relationships(part, *content);
  }

  void read_workbook() {
    workbook_part = "xl/workbook.xml";
    for (const auto& [id, relationship] : relationships("")) {
      if (relationship.first == kOfficeDocumentRelationship) workbook_part = relationship.second;
    }
    const auto content = read_whole(workbook_part);
    if (!content) throw OoxmlError(fmt::format("a pasta de trabalho {} não existe no pacote", workbook_part));
    const auto document = parse_small(workbook_part, *content);
    const auto root = document.document_element();
    const std::string_view root_name = options.full ? std::string_view(root.name()) : xml_local_name(root.name());
    if (root_name != "workbook") {
      throw OoxmlError(fmt::format("{} não começa pelo elemento workbook ({})", workbook_part, root.name()));
    }
    const auto links = relationships(workbook_part);
    for (const auto& [id, relationship] : links) {
      if (relationship.first.ends_with("/sharedStrings")) shared_strings_part = relationship.second;
      if (relationship.first.ends_with("/styles")) styles_part = relationship.second;
    }
    const auto sheets_node = options.full ? root.child("sheets") : child(root, "sheets");
    for (auto sheet = sheets_node.first_child(); sheet; sheet = sheet.next_sibling()) {
      if (sheet.type() != pugi::node_element) continue;
      if ((options.full ? std::string_view(sheet.name()) : xml_local_name(sheet.name())) != "sheet") continue;
      std::string id;
      for (auto a = sheet.first_attribute(); a; a = a.next_attribute()) {
        const std::string_view name = a.name();
        if (name.find(':') != std::string_view::npos && xml_local_name(name) == "id") id = a.value();
      }
      const auto link = links.find(id);
      if (link == links.end()) {
        throw OoxmlError(fmt::format("a aba \"{}\" não tem relacionamento {}", sheet.attribute("name").value(), id));
      }
      // Chart sheets hold no cells and are no grid.
      if (!link->second.first.ends_with("/worksheet")) continue;
      SheetEntry entry;
      entry.name = sheet.attribute("name").value();
      entry.sheet_id = sheet.attribute("sheetId").value();
      const std::string_view state = sheet.attribute("state").value();
      entry.state = state == "hidden"       ? OoxmlSheetState::Hidden
                    : state == "veryHidden" ? OoxmlSheetState::VeryHidden
                                            : OoxmlSheetState::Visible;
      entry.part = link->second.second;
      sheets.push_back(std::move(entry));
    }
  }

  std::optional<OoxmlRange> first_table(const std::string& sheet_part, const std::vector<std::string>& ids) {
    if (ids.empty()) return std::nullopt;
    const auto links = relationships(sheet_part);
    for (const auto& id : ids) {
      const auto link = links.find(id);
      if (link == links.end() || !link->second.first.ends_with("/table")) continue;
      const auto content = read_whole(link->second.second);
      if (!content) throw OoxmlError(fmt::format("a tabela {} não existe no pacote", link->second.second));
      const auto document = parse_small(link->second.second, *content);
      const char* ref = attr(document.document_element(), "ref");
      if (!ref) continue;
      return parse_range(ref);
    }
    return std::nullopt;
  }
};

OoxmlPackage::OoxmlPackage(std::string_view bytes, const OoxmlOptions& options) : state_(new State(bytes, options)) {
  try {
    state_->read_workbook();
  } catch (...) {
    delete state_;
    throw;
  }
}

OoxmlPackage::~OoxmlPackage() { delete state_; }

std::vector<std::string> OoxmlPackage::sheet_names() const {
  std::vector<std::string> out;
  for (const auto& sheet : state_->sheets) out.push_back(sheet.name);
  return out;
}

OoxmlSheet OoxmlPackage::read_sheet(std::size_t index, const OoxmlWindow& window) {
  const SheetEntry& entry = state_->sheets.at(index);
  OoxmlSheet sheet;
  sheet.name = entry.name;
  sheet.sheet_id = entry.sheet_id;
  sheet.state = entry.state;
  WorksheetHandler handler(sheet, window, state_->options.full);
  state_->stream(entry.part, handler);
  if (state_->options.full) sheet.first_table = state_->first_table(entry.part, handler.table_ids);
  return sheet;
}

void OoxmlPackage::resolve_shared_strings(std::vector<OoxmlSheet*> sheets, ViewBudget* budget) {
  std::vector<std::uint32_t> wanted;
  for (const OoxmlSheet* sheet : sheets) {
    for (const auto& cell : sheet->cells) {
      if (cell.shared_string) wanted.push_back(*cell.shared_string);
    }
  }
  if (wanted.empty()) return;
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  std::unordered_map<std::uint32_t, std::string> texts;
  if (!state_->shared_strings_part.empty()) {
    SharedStringsHandler handler(wanted, texts, state_->options.full);
    state_->stream(state_->shared_strings_part, handler);
  }
  for (OoxmlSheet* sheet : sheets) {
    for (auto& cell : sheet->cells) {
      if (!cell.shared_string) continue;
      const auto found = texts.find(*cell.shared_string);
      if (found == texts.end()) {
        throw OoxmlError(fmt::format("o texto compartilhado {} não existe", *cell.shared_string));
      }
      if (budget) budget->spend_text(found->second.size());
      cell.text = found->second;
      cell.shared_string.reset();
    }
  }
}

std::vector<std::optional<SpreadsheetCellStyle>> OoxmlPackage::read_styles() {
  if (state_->styles_part.empty()) return {};
  const auto content = state_->read_whole(state_->styles_part);
  if (!content) return {};
  const auto document = state_->parse_small(state_->styles_part, *content);
  return build_styles(document, state_->options.limits.part_bytes);
}

void resolve_shared_formulas(OoxmlSheet& sheet, ViewBudget* budget) {
  for (OoxmlCell& cell : sheet.cells) {
    if (!cell.shared_formula) continue;
    const OoxmlSharedFormula& shared = sheet.shared_formulas.at(*cell.shared_formula);
    cell.formula = translate_formula(shared.text, static_cast<std::int64_t>(cell.row) - shared.row,
                                     static_cast<std::int64_t>(cell.column) - shared.column);
    cell.shared_formula.reset();
    if (budget) budget->spend_text(cell.formula->size());
  }
  std::vector<OoxmlSharedFormula>().swap(sheet.shared_formulas);
}

OoxmlBook read_ooxml_book(std::string_view bytes, const OoxmlOptions& options) {
  OoxmlPackage package(bytes, options);
  OoxmlBook book;
  book.sheet_count = package.sheet_names().size();
  if (options.full) book.styles = package.read_styles();
  std::optional<ViewBudget> view = options.view;
  const std::size_t count = std::min(book.sheet_count, options.max_sheets);
  for (std::size_t i = 0; i < count; ++i) {
    OoxmlSheet sheet = package.read_sheet(i, options.window);
    if (view) {
      // The grid shows each sheet from A1, as much as the cells left allow.
      const ShownArea shown = view->shown(sheet.max_row, sheet.max_column);
      view->spend_cells(std::uint64_t{shown.rows} * shown.columns);
      std::erase_if(sheet.cells,
                    [&](const OoxmlCell& cell) { return cell.row >= shown.rows || cell.column >= shown.columns; });
      for (const OoxmlCell& cell : sheet.cells) {
        view->spend_text((cell.formula ? cell.formula->size() : 0) + (cell.shared_string ? 0 : cell.text.size()) +
                         style_text_bytes(book.styles, cell.style.value_or(0)));
      }
    }
    resolve_shared_formulas(sheet, view ? &*view : nullptr);
    book.sheets.push_back(std::move(sheet));
  }
  std::vector<OoxmlSheet*> sheets;
  for (auto& sheet : book.sheets) sheets.push_back(&sheet);
  package.resolve_shared_strings(sheets, view ? &*view : nullptr);
  return book;
}

}  // namespace qv::spreadsheet
