#include "spreadsheet/xlsx_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <pugixml.hpp>
#include <set>
#include <sstream>
#include <unordered_map>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "spreadsheet/normalize.h"
#include "spreadsheet/ooxml.h"
#include "spreadsheet/xlsx_structure.h"
#include "text/digest.h"
#include "text/unicode.h"
#include "zip/zip_archive.h"

namespace qv {
namespace {

using spreadsheet::parse_cell_reference;

// Whitespace-only text is kept where it is an element's only content, so
// that a cell holding " " keeps its space.
constexpr unsigned kParse = pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata_single;
constexpr std::uint64_t kPartLimit = 1ull << 30;
// Parts up to this size are compared with what was read before rewriting.
constexpr std::uint64_t kCompareLimit = 4ull << 20;

constexpr std::string_view kRelationshipsNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kWorksheetType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";
constexpr std::string_view kWorksheetContentType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";

class EditFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string cell_text(std::uint64_t row, std::uint64_t column) {
  return spreadsheet::column_letters(static_cast<std::uint32_t>(column)) + std::to_string(row + 1);
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::string folder_of(std::string_view part) {
  const auto slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// A relationship target resolved against the folder of the part that holds
// it, "." and ".." folded; absolute targets start from the package root.
std::string resolve_target(std::string_view source_part, std::string_view target) {
  std::string joined = !target.empty() && target[0] == '/' ? std::string(target.substr(1))
                                                           : folder_of(source_part) + std::string(target);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= joined.size()) {
    const auto slash = joined.find('/', start);
    const std::string piece = joined.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (piece == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(piece);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (const auto& piece : parts) out += (out.empty() ? "" : "/") + piece;
  return out;
}

std::string rels_of(std::string_view part) {
  const std::string folder = folder_of(part);
  return folder + "_rels/" + std::string(part.substr(folder.size())) + ".rels";
}

std::string print(const pugi::xml_node& node) {
  std::ostringstream out;
  node.print(out, "", pugi::format_raw);
  return out.str();
}

// ---- the package ------------------------------------------------------------

class Package {
 public:
  explicit Package(std::string_view bytes) : bytes_(bytes), archive_(bytes) {
    const std::uint64_t count = archive_.entry_count();
    for (std::uint64_t i = 0; i < count; ++i) {
      Part part;
      part.name = archive_.entry(i).name;
      part.entry = i;
      index_[part.name] = parts_.size();
      parts_.push_back(std::move(part));
    }
  }

  bool exists(const std::string& name) const {
    const auto found = index_.find(name);
    return found != index_.end() && !parts_[found->second].removed;
  }

  // Whether the package has or had a part of that name in this batch.
  bool known(const std::string& name) const { return index_.count(name) != 0; }

  pugi::xml_document& xml(const std::string& name) {
    const auto found = index_.find(name);
    if (found == index_.end() || parts_[found->second].removed) {
      throw spreadsheet::OoxmlError(fmt::format("parte ausente: {}", name));
    }
    Part& part = parts_[found->second];
    if (!part.doc) {
      const std::string text = archive_.read_entry(*part.entry, kPartLimit);
      part.doc = std::make_unique<pugi::xml_document>();
      const pugi::xml_parse_result parsed = part.doc->load_buffer(text.data(), text.size(), kParse);
      if (!parsed) throw spreadsheet::OoxmlError(fmt::format("XML inválido em {}: {}", name, parsed.description()));
      // Small parts (relationships, content types, the workbook) are often
      // only looked at: their digest tells at the end whether they changed.
      // A large part is a worksheet being edited and is written anyway.
      if (text.size() <= kCompareLimit) part.loaded = text::sha256_bytes(serialize(*part.doc, text.size()));
    }
    return *part.doc;
  }

  pugi::xml_document& create(const std::string& name) {
    const auto found = index_.find(name);
    std::size_t at;
    if (found != index_.end()) {
      at = found->second;
      parts_[at] = Part{name};
    } else {
      at = parts_.size();
      index_[name] = at;
      parts_.push_back(Part{name});
    }
    parts_[at].doc = std::make_unique<pugi::xml_document>();
    return *parts_[at].doc;
  }

  void remove(const std::string& name) {
    const auto found = index_.find(name);
    if (found != index_.end()) parts_[found->second].removed = true;
  }

  std::string write() {
    zip::Writer writer(bytes_.size() + bytes_.size() / 4);
    for (const Part& part : parts_) {
      if (part.removed) continue;
      std::string text;
      if (part.doc) text = serialize(*part.doc, part.entry ? archive_.entry(*part.entry).uncompressed_size : 0);
      // A part that was only looked at keeps its stored bytes.
      if (part.doc && !(part.loaded && *part.loaded == text::sha256_bytes(text))) {
        writer.add_file(part.name, std::move(text), 8);
      } else {
        writer.copy_entry(archive_, *part.entry, part.name);
      }
    }
    return writer.finish();
  }

 private:
  struct Part {
    std::string name;
    std::optional<std::uint64_t> entry;
    std::unique_ptr<pugi::xml_document> doc;
    // The digest of the part as parsed, written out again.
    std::optional<text::Sha256Digest> loaded;
    bool removed = false;
  };

  // The part's text, written straight into one string sized from `hint`.
  static std::string serialize(const pugi::xml_document& doc, std::uint64_t hint) {
    struct Appender : pugi::xml_writer {
      std::string out;
      void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
    } writer;
    writer.out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(hint + hint / 8 + 256, kPartLimit)));
    if (!doc.first_child() || doc.first_child().type() != pugi::node_declaration) {
      writer.out = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
    }
    doc.save(writer, "", pugi::format_raw | pugi::format_no_declaration);
    return std::move(writer.out);
  }

  std::string_view bytes_;
  zip::Archive archive_;
  std::vector<Part> parts_;
  std::unordered_map<std::string, std::size_t> index_;
};

// ---- relationships and content types -----------------------------------------

class Relationships {
 public:
  Relationships(Package& package, std::string source) : package_(package), source_(std::move(source)) {}

  pugi::xml_node root() {
    const std::string name = rels_of(source_);
    if (!package_.exists(name)) {
      pugi::xml_document& doc = package_.create(name);
      doc.append_child("Relationships")
          .append_attribute("xmlns")
          .set_value("http://schemas.openxmlformats.org/package/2006/relationships");
      return doc.child("Relationships");
    }
    return package_.xml(name).child("Relationships");
  }

  pugi::xml_node by_id(std::string_view id) {
    for (pugi::xml_node rel : root().children("Relationship")) {
      if (id == rel.attribute("Id").value()) return rel;
    }
    return {};
  }

  pugi::xml_node by_type_suffix(std::string_view suffix) {
    for (pugi::xml_node rel : root().children("Relationship")) {
      if (ends_with(rel.attribute("Type").value(), suffix)) return rel;
    }
    return {};
  }

  std::string target_part(const pugi::xml_node& rel) const {
    return resolve_target(source_, rel.attribute("Target").value());
  }

  std::string add(std::string_view type, std::string_view target) {
    std::set<std::string> used;
    for (pugi::xml_node rel : root().children("Relationship")) used.insert(rel.attribute("Id").value());
    std::string id;
    for (std::size_t n = used.size() + 1;; ++n) {
      id = fmt::format("rId{}", n);
      if (!used.count(id)) break;
    }
    pugi::xml_node rel = root().append_child("Relationship");
    rel.append_attribute("Id").set_value(id.c_str());
    rel.append_attribute("Type").set_value(std::string(type).c_str());
    rel.append_attribute("Target").set_value(std::string(target).c_str());
    return id;
  }

  void remove(std::string_view id) {
    if (pugi::xml_node rel = by_id(id)) root().remove_child(rel);
  }

 private:
  Package& package_;
  std::string source_;
};

pugi::xml_node content_types(Package& package) { return package.xml("[Content_Types].xml").child("Types"); }

void remove_override(Package& package, const std::string& part) {
  const std::string wanted = "/" + part;
  pugi::xml_node types = content_types(package);
  for (pugi::xml_node node = types.child("Override"); node;) {
    pugi::xml_node next = node.next_sibling("Override");
    if (wanted == node.attribute("PartName").value()) types.remove_child(node);
    node = next;
  }
}

void add_override(Package& package, const std::string& part, std::string_view type) {
  remove_override(package, part);
  pugi::xml_node node = content_types(package).append_child("Override");
  node.append_attribute("PartName").set_value(("/" + part).c_str());
  node.append_attribute("ContentType").set_value(std::string(type).c_str());
}

// ---- element order --------------------------------------------------------------

// The children of a worksheet in the order SpreadsheetML requires them.
constexpr std::array<std::string_view, 38> kWorksheetOrder{"sheetPr",
                                                           "dimension",
                                                           "sheetViews",
                                                           "sheetFormatPr",
                                                           "cols",
                                                           "sheetData",
                                                           "sheetCalcPr",
                                                           "sheetProtection",
                                                           "protectedRanges",
                                                           "scenarios",
                                                           "autoFilter",
                                                           "sortState",
                                                           "dataConsolidate",
                                                           "customSheetViews",
                                                           "mergeCells",
                                                           "phoneticPr",
                                                           "conditionalFormatting",
                                                           "dataValidations",
                                                           "hyperlinks",
                                                           "printOptions",
                                                           "pageMargins",
                                                           "pageSetup",
                                                           "headerFooter",
                                                           "rowBreaks",
                                                           "colBreaks",
                                                           "customProperties",
                                                           "cellWatches",
                                                           "ignoredErrors",
                                                           "smartTags",
                                                           "drawing",
                                                           "legacyDrawing",
                                                           "legacyDrawingHF",
                                                           "drawingHF",
                                                           "picture",
                                                           "oleObjects",
                                                           "controls",
                                                           "webPublishItems",
                                                           "tableParts"};

template <std::size_t N>
std::size_t rank_in(const std::array<std::string_view, N>& order, std::string_view name) {
  const auto found = std::find(order.begin(), order.end(), name);
  return found == order.end() ? N : static_cast<std::size_t>(found - order.begin());
}

// The child `name` of `parent`, made where the order puts it when missing.
template <std::size_t N>
pugi::xml_node ensure_child(pugi::xml_node parent, const char* name, const std::array<std::string_view, N>& order) {
  if (pugi::xml_node found = parent.child(name)) return found;
  const std::size_t rank = rank_in(order, name);
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element && rank_in(order, child.name()) > rank) {
      return parent.insert_child_before(name, child);
    }
  }
  return parent.append_child(name);
}

template <std::size_t N>
void sort_children(pugi::xml_node parent, const std::array<std::string_view, N>& order) {
  std::vector<pugi::xml_node> children;
  for (pugi::xml_node child : parent.children()) children.push_back(child);
  std::stable_sort(children.begin(), children.end(), [&](const pugi::xml_node& a, const pugi::xml_node& b) {
    return rank_in(order, a.name()) < rank_in(order, b.name());
  });
  for (pugi::xml_node child : children) parent.append_move(child);
}

void set_attr(pugi::xml_node node, const char* name, std::string_view value) {
  pugi::xml_attribute attr = node.attribute(name);
  if (!attr) attr = node.append_attribute(name);
  attr.set_value(std::string(value).c_str());
}

std::string number_text(double value) { return fmt::format("{}", value); }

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

class StyleBook {
 public:
  explicit StyleBook(pugi::xml_node sheet) : sheet_(sheet) {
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

// ---- worksheets -------------------------------------------------------------------

struct CellPosition {
  std::uint32_t row = 0, column = 0;  // zero-based
};

class Worksheet {
 public:
  Worksheet(pugi::xml_document& doc, std::function<std::string(std::uint64_t)> shared_string)
      : root_(doc.document_element()), shared_string_(std::move(shared_string)) {}

  pugi::xml_node root() const { return root_; }

  pugi::xml_node child(const char* name) { return ensure_child(root_, name, kWorksheetOrder); }

  pugi::xml_node row(std::uint32_t row_index) {
    index_rows();
    const std::uint32_t number = row_index + 1;
    if (const auto found = rows_.find(number); found != rows_.end()) return found->second;
    pugi::xml_node data = child("sheetData");
    const auto next = rows_.upper_bound(number);
    pugi::xml_node added =
        next == rows_.end() ? data.append_child("row") : data.insert_child_before("row", next->second);
    added.append_attribute("r").set_value(number);
    rows_.emplace(number, added);
    return added;
  }

  // The cell and whether it was made now.
  std::pair<pugi::xml_node, bool> cell(std::uint32_t row_index, std::uint32_t column) {
    pugi::xml_node row_node = row(row_index);
    const std::string ref = cell_text(row_index, column);
    for (pugi::xml_node c : row_node.children("c")) {
      std::uint32_t r = 0, col = 0;
      parse_cell_reference(c.attribute("r").value(), r, col);
      if (col == column) return {c, false};
      if (col > column) {
        pugi::xml_node added = row_node.insert_child_before("c", c);
        added.append_attribute("r").set_value(ref.c_str());
        return {added, true};
      }
    }
    pugi::xml_node added = row_node.append_child("c");
    added.append_attribute("r").set_value(ref.c_str());
    return {added, true};
  }

  // The column record covering `column` alone, split out of a wider one or
  // made with the default width.
  pugi::xml_node column_record(std::uint32_t column) {
    const std::uint32_t number = column + 1;
    pugi::xml_node cols = child("cols");
    for (pugi::xml_node col : cols.children("col")) {
      const std::uint32_t min = col.attribute("min").as_uint(), max = col.attribute("max").as_uint();
      if (number < min || number > max) {
        if (min > number) {
          pugi::xml_node added = cols.insert_child_before("col", col);
          init_col(added, number);
          return added;
        }
        continue;
      }
      if (min < number) {
        pugi::xml_node before = cols.insert_copy_before(col, col);
        set_attr(before, "max", std::to_string(number - 1));
        set_attr(col, "min", std::to_string(number));
      }
      if (max > number) {
        pugi::xml_node after = cols.insert_copy_after(col, col);
        set_attr(after, "min", std::to_string(number + 1));
        set_attr(col, "max", std::to_string(number));
      }
      return col;
    }
    pugi::xml_node added = cols.append_child("col");
    init_col(added, number);
    return added;
  }

  std::string shared_string(std::uint64_t index) { return shared_string_(index); }

  // Every row and cell with its position written out.
  void normalize_positions() { index_rows(); }
  // Positions changed under the index: it is built again when next needed.
  void forget_positions() {
    indexed_ = false;
    rows_.clear();
  }

  // Keeps the used area up to date when a cell lands outside it.
  void cover(std::uint32_t row_index, std::uint32_t column) {
    pugi::xml_node dimension = root_.child("dimension");
    if (!dimension) return;
    std::string ref = dimension.attribute("ref").value();
    const auto colon = ref.find(':');
    std::uint32_t r1 = 0, c1 = 0, r2 = 0, c2 = 0;
    if (!parse_cell_reference(ref.substr(0, colon), r1, c1)) return;
    if (colon == std::string::npos) {
      r2 = r1, c2 = c1;
    } else if (!parse_cell_reference(ref.substr(colon + 1), r2, c2)) {
      return;
    }
    const SpreadsheetRange range{std::min(r1, row_index), std::min(c1, column), std::max(r2, row_index),
                                 std::max(c2, column)};
    set_attr(dimension, "ref", format_a1_range(range));
  }

 private:
  static void init_col(pugi::xml_node col, std::uint32_t number) {
    col.append_attribute("min").set_value(number);
    col.append_attribute("max").set_value(number);
    col.append_attribute("width").set_value("8.38");
  }

  // Rows and cells may leave out their positions (they then follow the one
  // before); they get them written so that edits can find them.
  void index_rows() {
    if (indexed_) return;
    indexed_ = true;
    std::uint32_t next_row = 1;
    for (pugi::xml_node row_node : child("sheetData").children("row")) {
      std::uint32_t number = row_node.attribute("r").as_uint();
      if (number == 0) {
        number = next_row;
        set_attr(row_node, "r", std::to_string(number));
      }
      next_row = number + 1;
      std::uint32_t next_column = 0;
      for (pugi::xml_node c : row_node.children("c")) {
        std::uint32_t r = 0, column = 0;
        if (!parse_cell_reference(c.attribute("r").value(), r, column)) {
          column = next_column;
          set_attr(c, "r", cell_text(number - 1, column));
        }
        next_column = column + 1;
      }
      rows_.emplace(number, row_node);
    }
  }

  pugi::xml_node root_;
  std::function<std::string(std::uint64_t)> shared_string_;
  bool indexed_ = false;
  std::map<std::uint32_t, pugi::xml_node> rows_;
};

std::uint64_t style_of(const pugi::xml_node& node, const char* attribute) {
  return node.attribute(attribute).as_ullong();
}

// A shared formula's master is about to lose its formula: the cells that
// share it get their own, translated copy first.
void unshare_formula(Worksheet& sheet, pugi::xml_node master) {
  pugi::xml_node f = master.child("f");
  if (std::string_view(f.attribute("t").value()) != "shared" || !f.attribute("ref") || f.text().empty()) return;
  const std::string si = f.attribute("si").value();
  const std::string formula = f.text().get();
  std::uint32_t master_row = 0, master_column = 0;
  parse_cell_reference(master.attribute("r").value(), master_row, master_column);
  for (pugi::xml_node row_node : sheet.child("sheetData").children("row")) {
    for (pugi::xml_node c : row_node.children("c")) {
      pugi::xml_node g = c.child("f");
      if (!g || c == master || std::string_view(g.attribute("t").value()) != "shared" ||
          si != g.attribute("si").value()) {
        continue;
      }
      std::uint32_t row = 0, column = 0;
      parse_cell_reference(c.attribute("r").value(), row, column);
      const std::string own = spreadsheet::translate_formula(formula, static_cast<std::int64_t>(row) - master_row,
                                                             static_cast<std::int64_t>(column) - master_column);
      g.remove_attribute("t");
      g.remove_attribute("si");
      g.remove_attribute("ref");
      g.text().set(own.c_str());
    }
  }
}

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

// The text an inline or shared string cell shows.
std::string string_value(Worksheet& sheet, const pugi::xml_node& c) {
  const std::string_view type = c.attribute("t").value();
  if (type == "s") return sheet.shared_string(c.child("v").text().as_ullong());
  return run_text(c.child("is"));
}

void set_cell(Worksheet& sheet, const SpreadsheetPatch::SetCell& patch, const std::function<StyleBook&()>& style_book) {
  const auto row = static_cast<std::uint32_t>(patch.row);
  const auto column = static_cast<std::uint32_t>(patch.column);
  pugi::xml_node col = sheet.column_record(column);
  auto [c, made] = sheet.cell(row, column);
  if (made) {
    pugi::xml_node row_node = c.parent();
    std::uint64_t style = 0;
    if (style_of(col, "style") != 0) style = style_of(col, "style");
    if (style_of(row_node, "s") != 0) style = style_of(row_node, "s");
    if (style != 0) c.append_attribute("s").set_value(static_cast<unsigned long long>(style));
  }
  const SpreadsheetCell& cell = *patch.cell;
  unshare_formula(sheet, c);
  if (cell.formula) {
    std::string_view formula = *cell.formula;
    while (!formula.empty() && formula.front() == '=') formula.remove_prefix(1);
    const std::string_view type = c.attribute("t").value();
    // The cached value stays; a string one moves into the cell, since a
    // formula cell cannot point into the shared strings.
    if (type == "s" || type == "inlineStr") {
      const std::string text = string_value(sheet, c);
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
    const std::uint64_t xf = style_book().apply(style_of(c, "s"), *cell.style);
    if (xf == 0) {
      c.remove_attribute("s");
    } else {
      set_attr(c, "s", std::to_string(xf));
    }
  }
  sheet.cover(row, column);
}

// ---- rows and columns inserted or deleted ---------------------------------------------

// Every shared formula of the sheet written out in each of its cells: a
// shared formula is relative to its first cell, which a shift may move
// differently from the cells that share it.
void unshare_all(Worksheet& sheet) {
  struct Master {
    std::string formula;
    std::uint32_t row = 0, column = 0;
  };
  std::unordered_map<std::string, Master> masters;
  std::vector<pugi::xml_node> shared;
  for (pugi::xml_node row_node : sheet.child("sheetData").children("row")) {
    for (pugi::xml_node c : row_node.children("c")) {
      pugi::xml_node f = c.child("f");
      if (!f || std::string_view(f.attribute("t").value()) != "shared") continue;
      shared.push_back(c);
      if (f.attribute("ref") && !f.text().empty()) {
        Master master{f.text().get()};
        parse_cell_reference(c.attribute("r").value(), master.row, master.column);
        masters.emplace(f.attribute("si").value(), std::move(master));
      }
    }
  }
  for (pugi::xml_node c : shared) {
    pugi::xml_node f = c.child("f");
    const auto found = masters.find(f.attribute("si").value());
    if (found != masters.end() && f.text().empty()) {
      std::uint32_t row = 0, column = 0;
      parse_cell_reference(c.attribute("r").value(), row, column);
      const Master& master = found->second;
      f.text().set(spreadsheet::translate_formula(master.formula, static_cast<std::int64_t>(row) - master.row,
                                                  static_cast<std::int64_t>(column) - master.column)
                       .c_str());
    }
    f.remove_attribute("t");
    f.remove_attribute("si");
    f.remove_attribute("ref");
  }
}

// A space-separated list of ranges moved; false when none is left.
bool shift_sqref(pugi::xml_node node, const char* attribute, const spreadsheet::LineShift& shift) {
  std::string out;
  std::string_view list = node.attribute(attribute).value();
  while (!list.empty()) {
    const auto space = list.find(' ');
    const std::string_view item = list.substr(0, space);
    list = space == std::string_view::npos ? std::string_view() : list.substr(space + 1);
    if (item.empty()) continue;
    if (const auto moved = spreadsheet::shift_range_text(item, shift)) out += (out.empty() ? "" : " ") + *moved;
  }
  if (out.empty()) return false;
  set_attr(node, attribute, out);
  return true;
}

// Removes every child `item` of `list` whose range is gone, and the list
// when it is left empty.
void shift_ranges_of(pugi::xml_node parent, const char* list_name, const char* item, const char* attribute,
                     const spreadsheet::LineShift& shift, bool single_cells_go = false) {
  pugi::xml_node list = list_name ? parent.child(list_name) : parent;
  if (!list) return;
  for (pugi::xml_node node = list.child(item); node;) {
    pugi::xml_node next = node.next_sibling(item);
    bool kept = shift_sqref(node, attribute, shift);
    // A merge left with one cell merges nothing.
    if (kept && single_cells_go &&
        std::string_view(node.attribute(attribute).value()).find(':') != std::string_view::npos) {
      const std::string ref = node.attribute(attribute).value();
      const auto colon = ref.find(':');
      kept = ref.substr(0, colon) != ref.substr(colon + 1);
    }
    if (!kept) list.remove_child(node);
    node = next;
  }
  if (list_name && !list.child(item)) {
    parent.remove_child(list);
  } else if (list_name && list.attribute("count")) {
    set_attr(list, "count", std::to_string(std::distance(list.children(item).begin(), list.children(item).end())));
  }
}

void shift_cells(Worksheet& sheet, std::string_view name, const spreadsheet::LineShift& shift) {
  pugi::xml_node data = sheet.child("sheetData");
  for (pugi::xml_node row_node = data.child("row"); row_node;) {
    pugi::xml_node next = row_node.next_sibling("row");
    const std::uint32_t row = row_node.attribute("r").as_uint() - 1;
    std::optional<std::uint32_t> new_row = row;
    if (shift.rows) new_row = shift.map(row);
    if (!new_row) {
      data.remove_child(row_node);
      row_node = next;
      continue;
    }
    set_attr(row_node, "r", std::to_string(*new_row + 1));
    if (!shift.rows) row_node.remove_attribute("spans");
    for (pugi::xml_node c = row_node.child("c"); c;) {
      pugi::xml_node next_cell = c.next_sibling("c");
      std::uint32_t r = 0, column = 0;
      parse_cell_reference(c.attribute("r").value(), r, column);
      std::optional<std::uint32_t> new_column = column;
      if (!shift.rows) new_column = shift.map(column);
      if (!new_column) {
        row_node.remove_child(c);
        c = next_cell;
        continue;
      }
      set_attr(c, "r", cell_text(*new_row, *new_column));
      if (pugi::xml_node f = c.child("f")) {
        if (!f.text().empty()) f.text().set(spreadsheet::shift_formula(f.text().get(), name, shift).c_str());
        if (f.attribute("ref")) {
          const auto moved = spreadsheet::shift_range_text(f.attribute("ref").value(), shift);
          set_attr(f, "ref", moved ? *moved : cell_text(*new_row, *new_column));
        }
      }
      c = next_cell;
    }
    row_node = next;
  }
}

void shift_columns(Worksheet& sheet, const spreadsheet::LineShift& shift) {
  pugi::xml_node cols = sheet.root().child("cols");
  if (!cols) return;
  for (pugi::xml_node col = cols.child("col"); col;) {
    pugi::xml_node next = col.next_sibling("col");
    const std::uint32_t min = col.attribute("min").as_uint(), max = col.attribute("max").as_uint();
    const auto span = min >= 1 && max >= min ? shift.map_span(min - 1, max - 1) : std::nullopt;
    if (!span || span->first >= 16'384) {
      cols.remove_child(col);
    } else {
      set_attr(col, "min", std::to_string(span->first + 1));
      set_attr(col, "max", std::to_string(std::min<std::uint32_t>(span->second, 16'383) + 1));
    }
    col = next;
  }
  if (!cols.child("col")) sheet.root().remove_child(cols);
}

void shift_worksheet(Worksheet& sheet, std::string_view name, const spreadsheet::LineShift& shift) {
  pugi::xml_node root = sheet.root();
  unshare_all(sheet);
  shift_cells(sheet, name, shift);
  if (!shift.rows) shift_columns(sheet, shift);
  shift_ranges_of(root, "mergeCells", "mergeCell", "ref", shift, true);
  shift_ranges_of(root, nullptr, "autoFilter", "ref", shift);
  shift_ranges_of(root, nullptr, "conditionalFormatting", "sqref", shift);
  shift_ranges_of(root, "dataValidations", "dataValidation", "sqref", shift);
  shift_ranges_of(root, "hyperlinks", "hyperlink", "ref", shift);
  if (pugi::xml_node dimension = root.child("dimension")) {
    if (!shift_sqref(dimension, "ref", shift)) set_attr(dimension, "ref", "A1");
  }
  for (pugi::xml_node view : root.child("sheetViews").children("sheetView")) {
    if (pugi::xml_node pane = view.child("pane"); pane && pane.attribute("topLeftCell")) {
      // The frozen area keeps its size; only the scrolled-to cell moves.
      const auto moved = spreadsheet::shift_range_text(pane.attribute("topLeftCell").value(), shift);
      if (moved) set_attr(pane, "topLeftCell", *moved);
    }
    for (pugi::xml_node selection : view.children("selection")) {
      if (selection.attribute("activeCell")) {
        const auto moved = spreadsheet::shift_range_text(selection.attribute("activeCell").value(), shift);
        set_attr(selection, "activeCell", moved ? *moved : "A1");
      }
      if (selection.attribute("sqref") && !shift_sqref(selection, "sqref", shift)) {
        set_attr(selection, "sqref",
                 selection.attribute("activeCell") ? selection.attribute("activeCell").value() : "A1");
      }
    }
  }
}

// ---- the workbook ------------------------------------------------------------------

class Workbook {
 public:
  explicit Workbook(Package& package) : package_(package), root_rels_(package, "") {
    pugi::xml_node office = root_rels_.by_type_suffix("/officeDocument");
    if (!office) throw spreadsheet::OoxmlError("o pacote não tem pasta de trabalho");
    part_ = root_rels_.target_part(office);
    rels_.emplace(package_, part_);
    root_ = package_.xml(part_).document_element();
    sheets_ = root_.child("sheets");
    for (pugi::xml_node sheet : sheets_.children("sheet")) {
      high_sheet_id_ = std::max<std::uint64_t>(high_sheet_id_, sheet.attribute("sheetId").as_ullong());
    }
    std::size_t position = 0;
    for (pugi::xml_node sheet : sheets_.children("sheet")) {
      ++original_sheet_count_;
      ++position;
      const std::string id = sheet.attribute("sheetId").value();
      ids_[id.empty() ? fmt::format("sheet-{}", position) : "sheet-" + id] = sheet.attribute("name").value();
    }
  }

  std::map<std::string, std::string>& ids() { return ids_; }

  std::vector<pugi::xml_node> sheet_nodes() const {
    std::vector<pugi::xml_node> out;
    for (pugi::xml_node sheet : sheets_.children("sheet")) out.push_back(sheet);
    return out;
  }

  pugi::xml_node find(std::string_view name) const {
    for (pugi::xml_node sheet : sheets_.children("sheet")) {
      if (name == sheet.attribute("name").value()) return sheet;
    }
    return {};
  }

  std::string resolve_name(const SpreadsheetPatch& patch) const {
    const auto found = ids_.find(patch_sheet_id(patch));
    return found != ids_.end() ? found->second : patch_sheet_name(patch);
  }

  static std::string relationship_id(const pugi::xml_node& sheet) {
    for (pugi::xml_attribute attr : sheet.attributes()) {
      const std::string_view name = attr.name();
      if (name == "r:id" || ends_with(name, ":id")) return attr.value();
    }
    return {};
  }

  // The worksheet part behind a <sheet>, or "" for a sheet of another kind.
  std::string part_of(const pugi::xml_node& sheet) {
    pugi::xml_node rel = rels_->by_id(relationship_id(sheet));
    if (!rel || std::string_view(rel.attribute("Type").value()) != kWorksheetType) return {};
    return rels_->target_part(rel);
  }

  Worksheet& worksheet(const pugi::xml_node& sheet) {
    const std::string part = part_of(sheet);
    if (part.empty() || !package_.exists(part)) throw EditFailure("planilha sem parte de dados");
    auto found = worksheets_.find(part);
    if (found == worksheets_.end()) {
      found = worksheets_
                  .emplace(part, std::make_unique<Worksheet>(
                                     package_.xml(part), [this](std::uint64_t index) { return shared_string(index); }))
                  .first;
    }
    return *found->second;
  }

  StyleBook& styles() {
    if (!styles_) {
      pugi::xml_node rel = rels_->by_type_suffix("/styles");
      std::string part = rel ? rels_->target_part(rel) : std::string();
      if (part.empty() || !package_.exists(part)) {
        part = resolve_target(part_, "styles.xml");
        pugi::xml_document& doc = package_.create(part);
        pugi::xml_node sheet = doc.append_child("styleSheet");
        sheet.append_attribute("xmlns").set_value("http://schemas.openxmlformats.org/spreadsheetml/2006/main");
        rels_->add("http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles", "styles.xml");
        add_override(package_, part, "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml");
      }
      styles_ = std::make_unique<StyleBook>(package_.xml(part).document_element());
    }
    return *styles_;
  }

  void add_sheet(const std::string& name, std::uint64_t index) {
    std::string part;
    for (std::uint64_t n = 1;; ++n) {
      part = resolve_target(part_, fmt::format("worksheets/sheet{}.xml", n));
      // Not even the name of a part removed earlier in the batch, whose
      // relationships are gone with it.
      if (!package_.known(part)) break;
    }
    pugi::xml_document& doc = package_.create(part);
    pugi::xml_node ws = doc.append_child("worksheet");
    ws.append_attribute("xmlns").set_value("http://schemas.openxmlformats.org/spreadsheetml/2006/main");
    ws.append_attribute("xmlns:r").set_value(std::string(kRelationshipsNs).c_str());
    ws.append_child("sheetViews").append_child("sheetView").append_attribute("workbookViewId").set_value("0");
    ws.append_child("sheetFormatPr").append_attribute("defaultRowHeight").set_value("15");
    ws.append_child("sheetData");
    pugi::xml_node margins = ws.append_child("pageMargins");
    for (const auto& [key, value] : {std::pair{"left", "0.7"},
                                     {"right", "0.7"},
                                     {"top", "0.75"},
                                     {"bottom", "0.75"},
                                     {"header", "0.3"},
                                     {"footer", "0.3"}}) {
      margins.append_attribute(key).set_value(value);
    }
    add_override(package_, part, kWorksheetContentType);
    const std::string id = rels_->add(kWorksheetType, part.substr(folder_of(part_).size()));
    pugi::xml_node sheet = sheets_.append_child("sheet");
    sheet.append_attribute("name").set_value(name.c_str());
    // Sheet numbers are never given twice, not even those of sheets removed
    // earlier in the batch.
    sheet.append_attribute("sheetId").set_value(++high_sheet_id_);
    std::string prefix = "r";
    for (pugi::xml_attribute attr : root_.attributes()) {
      const std::string_view attr_name = attr.name();
      if (attr.value() == kRelationshipsNs && attr_name.rfind("xmlns:", 0) == 0) prefix = attr_name.substr(6);
    }
    if (!root_.attribute(("xmlns:" + prefix).c_str())) {
      root_.append_attribute(("xmlns:" + prefix).c_str()).set_value(std::string(kRelationshipsNs).c_str());
    }
    sheet.append_attribute((prefix + ":id").c_str()).set_value(id.c_str());
    sheets_changed_ = true;
    move_sheet(sheet, index);
  }

  void rename_sheet(pugi::xml_node sheet, const std::string& name) {
    set_attr(sheet, "name", name);
    sheets_changed_ = true;
  }

  void remove_sheet(pugi::xml_node sheet) {
    const std::size_t position = position_of(sheet);
    const std::string part = part_of(sheet);
    const std::string id = relationship_id(sheet);
    if (!part.empty()) {
      package_.remove(part);
      package_.remove(rels_of(part));
      remove_override(package_, part);
      worksheets_.erase(part);
    }
    rels_->remove(id);
    sheets_.remove_child(sheet);
    const std::size_t count = sheet_nodes().size();
    // Names scoped to the removed sheet go with it; later sheets move up.
    if (pugi::xml_node names = root_.child("definedNames")) {
      for (pugi::xml_node name = names.child("definedName"); name;) {
        pugi::xml_node next = name.next_sibling("definedName");
        if (pugi::xml_attribute local = name.attribute("localSheetId")) {
          const std::size_t at = local.as_ullong();
          if (at == position) {
            names.remove_child(name);
          } else if (at > position) {
            local.set_value(static_cast<unsigned long long>(at - 1));
          }
        }
        name = next;
      }
      if (!names.child("definedName")) root_.remove_child(names);
    }
    for (pugi::xml_node view : root_.child("bookViews").children("workbookView")) {
      for (const char* key : {"activeTab", "firstSheet"}) {
        if (pugi::xml_attribute attr = view.attribute(key)) {
          std::size_t at = attr.as_ullong();
          if (at > position || at >= count) at = at == 0 ? 0 : at - 1;
          attr.set_value(static_cast<unsigned long long>(std::min(at, count - 1)));
        }
      }
    }
    sheets_changed_ = true;
  }

  void move_sheet(pugi::xml_node sheet, std::uint64_t index) {
    std::vector<pugi::xml_node> before = sheet_nodes();
    const std::size_t from = position_of(sheet);
    std::vector<pugi::xml_node> after = before;
    after.erase(after.begin() + static_cast<std::ptrdiff_t>(from));
    const std::size_t to = static_cast<std::size_t>(std::min<std::uint64_t>(index, after.size()));
    after.insert(after.begin() + static_cast<std::ptrdiff_t>(to), sheet);
    if (to == from) return;
    for (pugi::xml_node node : after) sheets_.append_move(node);
    // Positions name sheets in scoped names and the book views: they follow
    // their sheets.
    const auto moved = [&](std::size_t old_position) {
      const pugi::xml_node node = before[old_position];
      return static_cast<unsigned long long>(std::find(after.begin(), after.end(), node) - after.begin());
    };
    for (pugi::xml_node name : root_.child("definedNames").children("definedName")) {
      if (pugi::xml_attribute local = name.attribute("localSheetId"); local && local.as_ullong() < before.size()) {
        local.set_value(moved(local.as_ullong()));
      }
    }
    for (pugi::xml_node view : root_.child("bookViews").children("workbookView")) {
      if (pugi::xml_attribute active = view.attribute("activeTab"); active && active.as_ullong() < before.size()) {
        active.set_value(moved(active.as_ullong()));
      }
    }
    sheets_changed_ = true;
  }

  std::size_t position_of(const pugi::xml_node& sheet) const {
    std::size_t at = 0;
    for (pugi::xml_node node : sheets_.children("sheet")) {
      if (node == sheet) return at;
      ++at;
    }
    return at;
  }

  // The calculation chain lists formula cells by sheet and position; after
  // edits it may name cells that no longer hold formulas, which spreadsheet
  // programs treat as damage. They rebuild it when it is missing.
  void drop_calculation_chain() {
    pugi::xml_node rel = rels_->by_type_suffix("/calcChain");
    if (!rel) return;
    const std::string part = rels_->target_part(rel);
    package_.remove(part);
    remove_override(package_, part);
    rels_->remove(rel.attribute("Id").value());
  }

  // The document properties list the sheets' names under one heading;
  // after sheet operations the list is written again. A list that also
  // names other things (print areas, named ranges) is left as it is.
  void update_titles() {
    if (!sheets_changed_) return;
    pugi::xml_node rel = root_rels_.by_type_suffix("/extended-properties");
    if (!rel) return;
    const std::string part = root_rels_.target_part(rel);
    if (!package_.exists(part)) return;
    pugi::xml_node properties = package_.xml(part).document_element();
    pugi::xml_node headings = properties.child("HeadingPairs").first_child();
    pugi::xml_node titles = properties.child("TitlesOfParts").first_child();
    if (!headings || !titles) return;
    std::vector<pugi::xml_node> variants;
    for (pugi::xml_node variant : headings.children()) variants.push_back(variant);
    std::size_t listed = 0;
    for (pugi::xml_node title : titles.children()) listed += title.type() == pugi::node_element;
    if (variants.size() != 2 || listed != original_sheet_count_) return;
    pugi::xml_node count = variants[1].first_child();
    if (count.text().as_ullong() != listed) return;
    const std::string prefix = std::string(titles.name()).substr(0, std::string(titles.name()).find(':') + 1);
    while (titles.first_child()) titles.remove_child(titles.first_child());
    const std::vector<pugi::xml_node> sheets = sheet_nodes();
    for (const pugi::xml_node& sheet : sheets) {
      titles.append_child((prefix + "lpstr").c_str()).text().set(sheet.attribute("name").value());
    }
    set_attr(titles, "size", std::to_string(sheets.size()));
    count.text().set(static_cast<unsigned long long>(sheets.size()));
  }

  // Rows or columns inserted or deleted in one worksheet: everything that
  // names its cells moves with them (cells, row and column records, merges,
  // filters, formats, validations, links, views, tables and the references
  // of its own formulas). Other sheets are not touched.
  void shift_lines(const pugi::xml_node& sheet, const spreadsheet::LineShift& shift) {
    Worksheet& ws = worksheet(sheet);
    const std::string name = sheet.attribute("name").value();
    ws.normalize_positions();
    shift_worksheet(ws, name, shift);
    ws.forget_positions();
    shift_tables(ws, part_of(sheet), shift);
  }

 private:
  void shift_tables(Worksheet& ws, const std::string& sheet_part, const spreadsheet::LineShift& shift) {
    const std::string rels_name = rels_of(sheet_part);
    if (!package_.exists(rels_name)) return;
    Relationships rels(package_, sheet_part);
    pugi::xml_node root = package_.xml(sheet_part).document_element();
    pugi::xml_node parts = root.child("tableParts");
    for (pugi::xml_node table_part = parts.child("tablePart"); table_part;) {
      pugi::xml_node next = table_part.next_sibling("tablePart");
      std::string id;
      for (pugi::xml_attribute attr : table_part.attributes()) {
        if (ends_with(attr.name(), ":id")) id = attr.value();
      }
      pugi::xml_node rel = rels.by_id(id);
      const std::string target = rel ? rels.target_part(rel) : std::string();
      if (!target.empty() && package_.exists(target)) {
        pugi::xml_node table = package_.xml(target).document_element();
        const auto moved = spreadsheet::shift_range_text(table.attribute("ref").value(), shift);
        if (!moved) {
          // A table whose cells are all gone goes with them.
          package_.remove(target);
          remove_override(package_, target);
          rels.remove(id);
          parts.remove_child(table_part);
        } else {
          if (!shift.rows) shift_table_columns(ws, table, shift);
          set_attr(table, "ref", *moved);
          if (pugi::xml_node filter = table.child("autoFilter")) set_attr(filter, "ref", *moved);
        }
      }
      table_part = next;
    }
    if (parts && !parts.child("tablePart")) {
      root.remove_child(parts);
    } else if (parts) {
      set_attr(parts, "count",
               std::to_string(std::distance(parts.children("tablePart").begin(), parts.children("tablePart").end())));
    }
  }

  // A table's list of columns follows columns inserted into or deleted from
  // its area: a new column gets a name no other column has, written in its
  // header cell as programs expect.
  static void shift_table_columns(Worksheet& ws, pugi::xml_node table, const spreadsheet::LineShift& shift) {
    std::uint32_t first_row = 0, first = 0, last_row = 0, last = 0;
    const std::string old_ref = table.attribute("ref").value();
    const auto colon = old_ref.find(':');
    if (colon == std::string::npos || !parse_cell_reference(old_ref.substr(0, colon), first_row, first) ||
        !parse_cell_reference(old_ref.substr(colon + 1), last_row, last)) {
      return;
    }
    pugi::xml_node columns = table.child("tableColumns");
    std::vector<pugi::xml_node> list;
    for (pugi::xml_node column : columns.children("tableColumn")) list.push_back(column);
    if (list.size() != last - first + 1) return;
    if (!shift.insert) {
      for (std::uint32_t at = first; at <= last; ++at) {
        if (!shift.map(at)) columns.remove_child(list[at - first]);
      }
    } else if (shift.index > first && shift.index <= last) {
      std::set<std::string> names;
      std::uint32_t high_id = 0;
      for (pugi::xml_node column : list) {
        names.insert(column.attribute("name").value());
        high_id = std::max(high_id, column.attribute("id").as_uint());
      }
      pugi::xml_node before = list[shift.index - first];
      const bool header = !table.attribute("headerRowCount") || table.attribute("headerRowCount").as_uint() != 0;
      for (std::uint32_t k = 0; k < shift.count; ++k) {
        std::string name;
        for (std::uint32_t n = static_cast<std::uint32_t>(list.size()) + 1 + k;; ++n) {
          name = fmt::format("Column{}", n);
          if (names.insert(name).second) break;
        }
        pugi::xml_node added = columns.insert_child_before("tableColumn", before);
        added.append_attribute("id").set_value(++high_id);
        added.append_attribute("name").set_value(name.c_str());
        if (header) {
          pugi::xml_node c = ws.cell(first_row, shift.index + k).first;
          c.remove_child("v");
          c.remove_child("f");
          set_attr(c, "t", "inlineStr");
          c.append_child("is").append_child("t").text().set(name.c_str());
        }
      }
    }
    set_attr(
        columns, "count",
        std::to_string(std::distance(columns.children("tableColumn").begin(), columns.children("tableColumn").end())));
  }

  std::string shared_string(std::uint64_t index) {
    if (!shared_loaded_) {
      shared_loaded_ = true;
      if (pugi::xml_node rel = rels_->by_type_suffix("/sharedStrings")) {
        const std::string part = rels_->target_part(rel);
        if (package_.exists(part)) {
          for (pugi::xml_node si : package_.xml(part).document_element().children("si")) shared_.push_back(si);
        }
      }
    }
    if (index >= shared_.size()) return {};
    return run_text(shared_[index]);
  }

  Package& package_;
  Relationships root_rels_;
  std::optional<Relationships> rels_;
  std::string part_;
  pugi::xml_node root_;
  pugi::xml_node sheets_;
  std::map<std::string, std::string> ids_;
  std::unordered_map<std::string, std::unique_ptr<Worksheet>> worksheets_;
  std::unique_ptr<StyleBook> styles_;
  bool shared_loaded_ = false;
  std::vector<pugi::xml_node> shared_;
  std::uint64_t high_sheet_id_ = 0;
  std::size_t original_sheet_count_ = 0;
  bool sheets_changed_ = false;
};

// ---- the operations ------------------------------------------------------------------

double row_points(double pixels) { return pixels * 72 / 96; }

double column_characters(double pixels) {
  if (pixels <= 0) return 0;
  if (pixels <= 12) return pixels / 12;
  return (pixels - 5) / 7;
}

void merge(Worksheet& sheet, const SpreadsheetRange& range) {
  pugi::xml_node merges = sheet.child("mergeCells");
  merges.append_child("mergeCell").append_attribute("ref").set_value(format_a1_range(range).c_str());
  set_attr(merges, "count",
           std::to_string(std::distance(merges.children("mergeCell").begin(), merges.children("mergeCell").end())));
}

// The merged range's text as both corners, the way it is compared.
std::string rendered_range(std::string_view ref) {
  const auto colon = ref.find(':');
  std::uint32_t r1 = 0, c1 = 0, r2 = 0, c2 = 0;
  if (!parse_cell_reference(ref.substr(0, colon), r1, c1)) return std::string(ref);
  if (colon == std::string_view::npos) {
    r2 = r1, c2 = c1;
  } else if (!parse_cell_reference(ref.substr(colon + 1), r2, c2)) {
    return std::string(ref);
  }
  return format_a1_range({r1, c1, r2, c2});
}

void unmerge(Worksheet& sheet, const SpreadsheetRange& range) {
  pugi::xml_node merges = sheet.root().child("mergeCells");
  if (!merges) return;
  const std::string wanted = format_a1_range(range);
  for (pugi::xml_node cell = merges.child("mergeCell"); cell;) {
    pugi::xml_node next = cell.next_sibling("mergeCell");
    if (rendered_range(cell.attribute("ref").value()) == wanted) merges.remove_child(cell);
    cell = next;
  }
  const auto left = std::distance(merges.children("mergeCell").begin(), merges.children("mergeCell").end());
  if (left == 0) {
    sheet.root().remove_child(merges);
  } else {
    set_attr(merges, "count", std::to_string(left));
  }
}

void freeze(Worksheet& sheet, std::uint64_t rows, std::uint64_t columns) {
  if (rows == 0 && columns == 0) {
    sheet.root().remove_child("sheetViews");
    sheet.child("sheetViews").append_child("sheetView").append_attribute("workbookViewId").set_value("0");
    return;
  }
  pugi::xml_node views = sheet.child("sheetViews");
  pugi::xml_node view = views.child("sheetView");
  if (!view) {
    view = views.append_child("sheetView");
    view.append_attribute("workbookViewId").set_value("0");
  }
  view.remove_child("pane");
  pugi::xml_node pane = view.prepend_child("pane");
  if (columns > 0) pane.append_attribute("xSplit").set_value(static_cast<unsigned long long>(columns));
  if (rows > 0) pane.append_attribute("ySplit").set_value(static_cast<unsigned long long>(rows));
  pane.append_attribute("topLeftCell").set_value(cell_text(rows, columns).c_str());
  pane.append_attribute("activePane")
      .set_value(rows > 0 && columns > 0 ? "bottomRight"
                 : rows > 0              ? "bottomLeft"
                                         : "topRight");
  pane.append_attribute("state").set_value("frozen");
}

void set_filter(Worksheet& sheet, const std::optional<SpreadsheetRange>& range) {
  if (!range) {
    sheet.root().remove_child("autoFilter");
    return;
  }
  set_attr(sheet.child("autoFilter"), "ref", format_a1_range(*range));
}

AppError sheet_gone() { return validation_error("A aba não existe mais."); }

void apply_patch(Workbook& book, const SpreadsheetPatch& patch) {
  using P = SpreadsheetPatch;
  if (const auto* add = std::get_if<P::AddSheet>(&patch.value)) {
    if (book.find(add->name)) throw validation_error("Não foi possível criar a aba: Name Duplicate");
    book.add_sheet(add->name, add->index);
    book.ids()[add->sheet_id] = add->name;
    return;
  }
  const std::string name = book.resolve_name(patch);
  if (std::holds_alternative<P::RemoveSheet>(patch.value)) {
    if (book.sheet_nodes().size() < 2) throw validation_error("A última aba da planilha não pode ser excluída.");
    const pugi::xml_node sheet = book.find(name);
    if (!sheet) throw validation_error("Não foi possível excluir a aba: Not Found");
    while (pugi::xml_node same = book.find(name)) book.remove_sheet(same);
    book.ids().erase(patch_sheet_id(patch));
    return;
  }
  const pugi::xml_node sheet = book.find(name);
  if (!sheet) {
    if (std::holds_alternative<P::SetCell>(patch.value)) {
      throw validation_error(fmt::format("A aba “{}” não existe mais.", name));
    }
    throw sheet_gone();
  }
  std::visit(
      [&](const auto& op) {
        using T = std::remove_cvref_t<decltype(op)>;
        if constexpr (std::is_same_v<T, P::RenameSheet>) {
          if (book.find(op.name)) throw validation_error("Não foi possível renomear a aba: Name Duplicate");
          book.rename_sheet(sheet, op.name);
          book.ids()[op.sheet_id] = op.name;
        } else if constexpr (std::is_same_v<T, P::ReorderSheet>) {
          book.move_sheet(sheet, op.index);
        } else if constexpr (std::is_same_v<T, P::SetCell>) {
          set_cell(book.worksheet(sheet), op, [&]() -> StyleBook& { return book.styles(); });
        } else if constexpr (std::is_same_v<T, P::ResizeRow>) {
          pugi::xml_node row = book.worksheet(sheet).row(static_cast<std::uint32_t>(op.index));
          set_attr(row, "ht", number_text(row_points(op.size)));
          set_attr(row, "customHeight", "1");
        } else if constexpr (std::is_same_v<T, P::ResizeColumn>) {
          set_attr(book.worksheet(sheet).column_record(static_cast<std::uint32_t>(op.index)), "width",
                   number_text(column_characters(op.size)));
        } else if constexpr (std::is_same_v<T, P::Merge>) {
          merge(book.worksheet(sheet), op.range);
        } else if constexpr (std::is_same_v<T, P::Unmerge>) {
          unmerge(book.worksheet(sheet), op.range);
        } else if constexpr (std::is_same_v<T, P::Freeze>) {
          freeze(book.worksheet(sheet), op.rows, op.columns);
        } else if constexpr (std::is_same_v<T, P::SetFilter>) {
          set_filter(book.worksheet(sheet), op.range);
        } else if constexpr (std::is_same_v<T, P::InsertRows> || std::is_same_v<T, P::DeleteRows> ||
                             std::is_same_v<T, P::InsertColumns> || std::is_same_v<T, P::DeleteColumns>) {
          spreadsheet::LineShift shift;
          shift.rows = std::is_same_v<T, P::InsertRows> || std::is_same_v<T, P::DeleteRows>;
          shift.insert = std::is_same_v<T, P::InsertRows> || std::is_same_v<T, P::InsertColumns>;
          shift.index = static_cast<std::uint32_t>(op.index);
          shift.count = static_cast<std::uint32_t>(op.count);
          book.shift_lines(sheet, shift);
        }
      },
      patch.value);
}

}  // namespace

std::string format_a1_range(const SpreadsheetRange& range) {
  return cell_text(range.start_row, range.start_column) + ":" + cell_text(range.end_row, range.end_column);
}

std::string normalize_argb_color(std::string_view color) {
  while (!color.empty() && color.front() == '#') color.remove_prefix(1);
  std::string out(color);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (out.size() == 6) out.insert(0, "FF");
  return out;
}

std::string apply_spreadsheet_patches(std::string_view content, const SpreadsheetPatches& patches) {
  // The package must load as a workbook first, repaired if need be; the
  // edits then work on the package as stored.
  try {
    (void)normalize_xlsx_package(content, spreadsheet::OoxmlOptions{.max_sheets = 1, .window = {0, 0, 0, 0}});
  } catch (const AppError& failure) {
    throw validation_error("Não foi possível preparar a planilha para edição: " + failure.message);
  }
  try {
    Package package(content);
    Workbook book(package);
    for (const SpreadsheetPatch& patch : patches) apply_patch(book, patch);
    book.drop_calculation_chain();
    book.update_titles();
    try {
      return package.write();
    } catch (const std::exception& failure) {
      throw internal_error(fmt::format("Falha ao gerar a planilha editada: {}", failure.what()));
    }
  } catch (const AppError&) {
    throw;
  } catch (const std::exception& failure) {
    throw validation_error(fmt::format("Não foi possível preparar a planilha para edição: {}", failure.what()));
  }
}

}  // namespace qv
