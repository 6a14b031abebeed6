#include "spreadsheet/edit/xlsx_cell_edit.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>
#include <unordered_map>

#include "spreadsheet/write/xlsx_writer.h"
#include "text/unicode.h"

namespace qv::spreadsheet {

std::string number_text(double value) { return fmt::format("{}", value); }

namespace cell_edit_detail {

template <std::size_t N>
void sort_children(pugi::xml_node parent, const std::array<std::string_view, N>& order) {
  std::vector<pugi::xml_node> children;
  for (pugi::xml_node child : parent.children()) children.push_back(child);
  std::stable_sort(children.begin(), children.end(), [&](const pugi::xml_node& a, const pugi::xml_node& b) {
    return rank_in(order, a.name()) < rank_in(order, b.name());
  });
  for (pugi::xml_node child : children) parent.append_move(child);
}

// ---- styles -----------------------------------------------------------------------

constexpr std::array<std::string_view, 15> kFontOrder{"b",       "i",      "strike", "condense",  "extend",
                                                      "outline", "shadow", "u",      "vertAlign", "sz",
                                                      "color",   "name",   "family", "charset",   "scheme"};
constexpr std::array<std::string_view, 7> kBorderOrder{"start", "left", "end", "right", "top", "bottom", "diagonal"};
constexpr std::array<std::string_view, 14> kBorderStyles{
    "none",         "thin",    "medium",        "dashed",     "dotted",           "thick",       "double", "hair",
    "mediumDashed", "dashDot", "mediumDashDot", "dashDotDot", "mediumDashDotDot", "slantDashDot"};
constexpr std::array<std::string_view, 10> kStyleSheetOrder{
    "numFmts", "fonts", "fills", "borders", "cellStyleXfs", "cellXfs", "cellStyles", "dxfs", "tableStyles", "colors"};

// One collection of style records (fonts, fills, borders, cell formats),
// with identical records found by their text.
class StyleList {
 public:
  StyleList() = default;
  StyleList(pugi::xml_node list, const char* item) : list_(list), item_(item) {
    for (pugi::xml_node node : list.children(item)) {
      known_.emplace(print(node), nodes_.size());
      nodes_.push_back(node);
    }
  }
  pugi::xml_node at(std::uint64_t index) const { return index < nodes_.size() ? nodes_[index] : pugi::xml_node(); }
  std::uint64_t intern(const pugi::xml_node& record) {
    const std::string text = print(record);
    if (const auto found = known_.find(text); found != known_.end()) return found->second;
    pugi::xml_node added = list_.append_copy(record);
    known_.emplace(text, nodes_.size());
    nodes_.push_back(added);
    set_attr(list_, "count", std::to_string(nodes_.size()));
    return nodes_.size() - 1;
  }

 private:
  pugi::xml_node list_;
  const char* item_ = "";
  std::unordered_map<std::string, std::uint64_t> known_;
  std::vector<pugi::xml_node> nodes_;
};

class StyleRecords {
 public:
  explicit StyleRecords(pugi::xml_node sheet) : sheet_(sheet) {
    fonts_ = StyleList(ensure_child(sheet, "fonts", kStyleSheetOrder), "font");
    fills_ = StyleList(ensure_child(sheet, "fills", kStyleSheetOrder), "fill");
    borders_ = StyleList(ensure_child(sheet, "borders", kStyleSheetOrder), "border");
    xfs_ = StyleList(ensure_child(sheet, "cellXfs", kStyleSheetOrder), "xf");
  }

  std::uint64_t apply(std::uint64_t xf_index, const SpreadsheetCellStyle& style) {
    pugi::xml_document scratch;
    pugi::xml_node xf = xfs_.at(xf_index) ? scratch.append_copy(xfs_.at(xf_index)) : scratch.append_child("xf");
    for (const char* id : {"numFmtId", "fontId", "fillId", "borderId"}) {
      if (!xf.attribute(id)) xf.append_attribute(id).set_value("0");
    }
    if (style.font_family || style.font_size || style.bold || style.italic || style.underline || style.font_color) {
      edit_font(xf, style);
    }
    if (style.fill_color) edit_fill(xf, *style.fill_color);
    if (style.wrap || aligns(style)) edit_alignment(xf, style);
    if (style.number_format) edit_number_format(xf, *style.number_format);
    if (style.borders) edit_borders(xf, *style.borders);
    return xfs_.intern(xf);
  }

 private:
  static bool aligns(const SpreadsheetCellStyle& style) {
    return horizontal(style.horizontal_align) || vertical(style.vertical_align);
  }
  static const char* horizontal(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    if (*text == "left" || *text == "center" || *text == "right") return text->c_str();
    return nullptr;
  }
  static const char* vertical(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    if (*text == "top") return "top";
    if (*text == "middle" || *text == "center") return "center";
    if (*text == "bottom") return "bottom";
    return nullptr;
  }

  static void set_child_val(pugi::xml_node parent, const char* name, std::string_view value) {
    pugi::xml_node child = parent.child(name);
    if (!child) child = parent.append_child(name);
    set_attr(child, "val", value);
  }

  void edit_font(pugi::xml_node xf, const SpreadsheetCellStyle& style) {
    pugi::xml_document scratch;
    pugi::xml_node font;
    if (pugi::xml_node existing = fonts_.at(xf.attribute("fontId").as_ullong())) {
      font = scratch.append_copy(existing);
    } else {
      font = scratch.append_child("font");
      set_child_val(font, "sz", "11");
      set_child_val(font, "name", "Calibri");
      set_child_val(font, "scheme", "minor");
    }
    if (style.font_family) {
      set_child_val(font, "name", *style.font_family);
      // A theme font would otherwise win over the name.
      set_child_val(font, "scheme", "none");
    }
    if (style.font_size) set_child_val(font, "sz", number_text(*style.font_size));
    const auto flag = [&](const char* name, const std::optional<bool>& value) {
      if (!value) return;
      font.remove_child(name);
      if (*value) font.append_child(name);
    };
    flag("b", style.bold);
    flag("i", style.italic);
    if (style.underline) {
      font.remove_child("u");
      if (*style.underline) font.append_child("u");
    }
    if (style.font_color) {
      font.remove_child("color");
      font.append_child("color").append_attribute("rgb").set_value(normalize_argb_color(*style.font_color).c_str());
    }
    sort_children(font, kFontOrder);
    set_attr(xf, "fontId", std::to_string(fonts_.intern(font)));
    set_attr(xf, "applyFont", "1");
  }

  void edit_fill(pugi::xml_node xf, const std::string& color) {
    pugi::xml_document scratch;
    pugi::xml_node fill = scratch.append_child("fill");
    pugi::xml_node pattern = fill.append_child("patternFill");
    pattern.append_attribute("patternType").set_value("solid");
    pattern.append_child("fgColor").append_attribute("rgb").set_value(normalize_argb_color(color).c_str());
    pattern.append_child("bgColor").append_attribute("indexed").set_value("64");
    set_attr(xf, "fillId", std::to_string(fills_.intern(fill)));
    set_attr(xf, "applyFill", "1");
  }

  void edit_alignment(pugi::xml_node xf, const SpreadsheetCellStyle& style) {
    pugi::xml_node alignment = xf.child("alignment");
    if (!alignment) alignment = xf.prepend_child("alignment");
    if (style.wrap) {
      if (*style.wrap) {
        set_attr(alignment, "wrapText", "1");
      } else {
        alignment.remove_attribute("wrapText");
      }
    }
    if (const char* h = horizontal(style.horizontal_align)) set_attr(alignment, "horizontal", h);
    if (const char* v = vertical(style.vertical_align)) set_attr(alignment, "vertical", v);
    set_attr(xf, "applyAlignment", "1");
  }

  void edit_number_format(pugi::xml_node xf, const std::string& code) {
    std::optional<std::uint32_t> id;
    for (std::uint32_t candidate = 0; candidate < 164 && !id; ++candidate) {
      if (spreadsheet::builtin_number_format(candidate) == std::optional<std::string_view>(code)) id = candidate;
    }
    if (!id) {
      pugi::xml_node formats = ensure_child(sheet_, "numFmts", kStyleSheetOrder);
      std::uint32_t highest = 163;
      for (pugi::xml_node format : formats.children("numFmt")) {
        const std::uint32_t existing = format.attribute("numFmtId").as_uint();
        if (code == format.attribute("formatCode").value()) id = existing;
        highest = std::max(highest, existing);
      }
      if (!id) {
        id = highest + 1;
        pugi::xml_node format = formats.append_child("numFmt");
        format.append_attribute("numFmtId").set_value(*id);
        format.append_attribute("formatCode").set_value(code.c_str());
        set_attr(formats, "count",
                 std::to_string(std::distance(formats.children("numFmt").begin(), formats.children("numFmt").end())));
      }
    }
    set_attr(xf, "numFmtId", std::to_string(*id));
    set_attr(xf, "applyNumberFormat", "1");
  }

  void edit_borders(pugi::xml_node xf, const SpreadsheetCellBorders& borders) {
    pugi::xml_document scratch;
    pugi::xml_node border;
    if (pugi::xml_node existing = borders_.at(xf.attribute("borderId").as_ullong())) {
      border = scratch.append_copy(existing);
    } else {
      border = scratch.append_child("border");
    }
    const auto side = [&](const char* name, const std::optional<SpreadsheetBorderSide>& given) {
      pugi::xml_node node = border.child(name);
      if (!node) node = border.append_child(name);
      if (!given) {
        node.remove_attribute("style");
        return;
      }
      if (std::find(kBorderStyles.begin(), kBorderStyles.end(), given->style) != kBorderStyles.end()) {
        if (given->style == "none") {
          node.remove_attribute("style");
        } else {
          set_attr(node, "style", given->style);
        }
      }
      if (given->color) {
        node.remove_child("color");
        node.append_child("color").append_attribute("rgb").set_value(normalize_argb_color(*given->color).c_str());
      }
    };
    side("top", borders.top);
    side("right", borders.right);
    side("bottom", borders.bottom);
    side("left", borders.left);
    if (!border.child("diagonal")) border.append_child("diagonal");
    sort_children(border, kBorderOrder);
    set_attr(xf, "borderId", std::to_string(borders_.intern(border)));
    set_attr(xf, "applyBorder", "1");
  }

  pugi::xml_node sheet_;
  StyleList fonts_, fills_, borders_, xfs_;
};

}  // namespace cell_edit_detail

struct StyleBook::Records {
  explicit Records(pugi::xml_node sheet) : records(sheet) {}
  cell_edit_detail::StyleRecords records;
};

StyleBook::StyleBook(pugi::xml_node style_sheet) : records_(std::make_unique<Records>(style_sheet)) {}
StyleBook::~StyleBook() = default;

std::uint64_t StyleBook::apply(std::uint64_t xf, const SpreadsheetCellStyle& style) {
  return records_->records.apply(xf, style);
}

namespace {

// ---- cell values ----------------------------------------------------------------

struct TypedValue {
  enum class Kind { Blank, Boolean, Number, Text, Error } kind = Kind::Blank;
  std::string text;
  double number = 0;
  bool boolean = false;
};

bool decimal_number(std::string_view text, double& out) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t digits_start = i;
  std::size_t digits = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  }
  if (digits == 0 || digits_start > text.size()) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  if (i != text.size()) return false;
  std::string_view plain = text[0] == '+' ? text.substr(1) : text;
  const auto [end, error] = std::from_chars(plain.data(), plain.data() + plain.size(), out);
  // A number too large for a double stays text rather than becoming an
  // infinity no reader accepts.
  return error == std::errc() && end == plain.data() + plain.size() && std::isfinite(out);
}

constexpr std::array<std::string_view, 8> kErrorLiterals{"#DIV/0!", "#NAME?", "#N/A",   "#NUM!",
                                                         "#VALUE!", "#REF!",  "#NULL!", "#DATA!"};

TypedValue typed_value_from_text(const std::string& text) {
  TypedValue out;
  if (text.empty()) return out;
  const std::string upper = text::to_upper(text);
  if (upper == "NAN") return {TypedValue::Kind::Text, text};
  if (upper == "TRUE" || upper == "FALSE") {
    out.kind = TypedValue::Kind::Boolean;
    out.boolean = upper == "TRUE";
    return out;
  }
  for (std::string_view literal : kErrorLiterals) {
    if (upper == literal) return {TypedValue::Kind::Error, std::string(literal)};
  }
  if (decimal_number(text, out.number)) {
    out.kind = TypedValue::Kind::Number;
    return out;
  }
  return {TypedValue::Kind::Text, text};
}

TypedValue typed_value(const Json& value) {
  TypedValue out;
  if (value.is_null()) return out;
  if (value.is_boolean()) {
    out.kind = TypedValue::Kind::Boolean;
    out.boolean = value.get<bool>();
    return out;
  }
  if (value.is_number()) {
    out.kind = TypedValue::Kind::Number;
    out.number = value.get<double>();
    return out;
  }
  if (value.is_string()) return typed_value_from_text(value.get_ref<const std::string&>());
  return typed_value_from_text(value.dump());
}

}  // namespace

// The text of a string item: its runs, without phonetic readings.
std::string run_text(const pugi::xml_node& item) {
  std::string text;
  for (pugi::xml_node child : item.children()) {
    const std::string_view name = child.name();
    if (name == "t") {
      text += child.text().get();
    } else if (name == "r") {
      text += child.child("t").text().get();
    }
  }
  return text;
}

namespace {

// The text an inline or shared string cell shows.
std::string string_value(const pugi::xml_node& c, CellEditContext& context) {
  const std::string_view type = c.attribute("t").value();
  if (type == "s") return context.shared_string(c.child("v").text().as_ullong());
  return run_text(c.child("is"));
}

}  // namespace

void edit_cell(pugi::xml_node c, const SpreadsheetCell& cell, bool made, std::uint64_t made_style,
               CellEditContext& context) {
  if (made && made_style != 0) c.append_attribute("s").set_value(static_cast<unsigned long long>(made_style));
  if (cell.formula) {
    std::string_view formula = *cell.formula;
    while (!formula.empty() && formula.front() == '=') formula.remove_prefix(1);
    const std::string_view type = c.attribute("t").value();
    // The cached value stays; a string one moves into the cell, since a
    // formula cell cannot point into the shared strings.
    if (type == "s" || type == "inlineStr") {
      const std::string text = string_value(c, context);
      c.remove_child("is");
      c.remove_child("v");
      set_attr(c, "t", "str");
      c.append_child("v").text().set(text.c_str());
    }
    c.remove_child("f");
    pugi::xml_node f = c.child("v") ? c.insert_child_before("f", c.child("v")) : c.prepend_child("f");
    f.text().set(std::string(formula).c_str());
  } else {
    c.remove_child("f");
    c.remove_child("v");
    c.remove_child("is");
    c.remove_attribute("t");
    const TypedValue value = typed_value(cell.value);
    switch (value.kind) {
      case TypedValue::Kind::Blank:
        break;
      case TypedValue::Kind::Boolean:
        set_attr(c, "t", "b");
        c.append_child("v").text().set(value.boolean ? "1" : "0");
        break;
      case TypedValue::Kind::Number:
        c.append_child("v").text().set(number_text(value.number).c_str());
        break;
      case TypedValue::Kind::Error:
        set_attr(c, "t", "e");
        c.append_child("v").text().set(value.text.c_str());
        break;
      case TypedValue::Kind::Text: {
        set_attr(c, "t", "inlineStr");
        pugi::xml_node t = c.append_child("is").append_child("t");
        t.text().set(value.text.c_str());
        if (!value.text.empty() && (std::isspace(static_cast<unsigned char>(value.text.front())) ||
                                    std::isspace(static_cast<unsigned char>(value.text.back())))) {
          t.append_attribute("xml:space").set_value("preserve");
        }
        break;
      }
    }
  }
  if (cell.style) {
    const std::uint64_t xf = context.styles().apply(c.attribute("s").as_ullong(), *cell.style);
    if (xf == 0) {
      c.remove_attribute("s");
    } else {
      set_attr(c, "s", std::to_string(xf));
    }
  }
}

void set_header_cell(pugi::xml_node c, const std::string& name) {
  c.remove_child("v");
  c.remove_child("f");
  // An inline string it held goes too: a cell has one value.
  c.remove_child("is");
  set_attr(c, "t", "inlineStr");
  c.append_child("is").append_child("t").text().set(name.c_str());
}

}  // namespace qv::spreadsheet
