#include "spreadsheet/write/xlsx_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "spreadsheet/read/normalize.h"
#include "spreadsheet/read/xlsx_reader.h"
#include "spreadsheet/edit/xlsx_cell_edit.h"
#include "spreadsheet/write/xlsx_dom.h"
#include "spreadsheet/edit/xlsx_structure.h"
#include "spreadsheet/write/xlsx_worksheet.h"
#include "spreadsheet/xml/xml_stream.h"
#include "text/digest.h"
#include "zip/entry_rewrite.h"
#include "zip/zip_archive.h"

namespace qv {
namespace {

using spreadsheet::cell_text;
using spreadsheet::ensure_child;
using spreadsheet::kWorksheetOrder;
using spreadsheet::number_text;
using spreadsheet::parse_cell_reference;
using spreadsheet::set_attr;
using spreadsheet::StyleBook;
using spreadsheet::EditedWorksheet;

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

// ---- the package ------------------------------------------------------------

class Package {
 public:
  Package(std::string_view bytes, std::size_t piece_size)
      : bytes_(bytes), archive_(bytes), piece_size_(piece_size) {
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
      const pugi::xml_parse_result parsed = part.doc->load_buffer(text.data(), text.size(), spreadsheet::kDomParse);
      if (!parsed) throw spreadsheet::OoxmlError(fmt::format("XML inválido em {}: {}", name, parsed.description()));
      // Small parts (relationships, content types, the workbook) are often
      // only looked at: their digest tells at the end whether they changed.
      // A larger one is written anyway.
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

  // The part, to be rewritten as a stream; `fresh` tells whether it was
  // made in this batch (its text so far is then the stream's).
  std::unique_ptr<zip::EntryRewrite> stream(const std::string& name, bool& fresh) {
    const auto found = index_.find(name);
    if (found == index_.end() || parts_[found->second].removed) {
      throw spreadsheet::OoxmlError(fmt::format("parte ausente: {}", name));
    }
    Part& part = parts_[found->second];
    std::unique_ptr<zip::EntryRewrite> rewrite;
    fresh = part.doc != nullptr || !part.entry;
    if (fresh) {
      rewrite = std::make_unique<zip::EntryRewrite>(part.doc ? serialize(*part.doc, 0) : std::string());
      part.doc.reset();
    } else {
      rewrite = std::make_unique<zip::EntryRewrite>(archive_, *part.entry, kPartLimit);
    }
    rewrite->set_piece_size(piece_size_);
    part.streamed = true;
    return rewrite;
  }

  // A streamed part's new content; nothing keeps the stored one.
  void set_written(const std::string& name, std::optional<zip::DeflatedEntry> entry) {
    parts_[index_.at(name)].written = std::move(entry);
  }

  // The stored part's content, piece by piece (nothing for a part made in
  // this batch).
  void read_chunks(const std::string& name, const std::function<void(std::string_view)>& sink) {
    const Part& part = parts_[index_.at(name)];
    if (part.entry) archive_.read_entry_chunks(*part.entry, kPartLimit, sink);
  }

  std::string write() {
    zip::Writer writer(bytes_.size() + bytes_.size() / 4);
    for (Part& part : parts_) {
      if (part.removed) continue;
      if (part.streamed) {
        if (part.written) {
          writer.add_deflated(part.name, std::move(*part.written));
        } else {
          writer.copy_entry(archive_, *part.entry, part.name);
        }
        continue;
      }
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
    // Rewritten as a stream: its new content, or nothing when unchanged.
    bool streamed = false;
    std::optional<zip::DeflatedEntry> written;
  };

  static std::string serialize(const pugi::xml_document& doc, std::uint64_t hint) {
    return spreadsheet::serialize(doc, static_cast<std::size_t>(std::min<std::uint64_t>(hint, kPartLimit)));
  }

  std::string_view bytes_;
  zip::Archive archive_;
  std::size_t piece_size_;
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

// ---- the worksheet's head: column records, used area, views ---------------------

// The column record covering `column` alone, split out of a wider one or
// made with the default width.
pugi::xml_node column_record(EditedWorksheet& sheet, std::uint32_t column) {
  const auto init_col = [](pugi::xml_node col, std::uint32_t number) {
    col.append_attribute("min").set_value(number);
    col.append_attribute("max").set_value(number);
    col.append_attribute("width").set_value("8.38");
  };
  const std::uint32_t number = column + 1;
  pugi::xml_node cols = sheet.head_child("cols");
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

// Keeps the used area up to date when a cell lands outside it.
void cover(EditedWorksheet& sheet, std::uint32_t row_index, std::uint32_t column) {
  pugi::xml_node dimension = sheet.head().child("dimension");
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

void set_cell(EditedWorksheet& sheet, const SpreadsheetPatch::SetCell& patch) {
  const auto row = static_cast<std::uint32_t>(patch.row);
  const auto column = static_cast<std::uint32_t>(patch.column);
  const pugi::xml_node col = column_record(sheet, column);
  sheet.set_cell(row, column, *patch.cell, col.attribute("style").as_ullong());
  cover(sheet, row, column);
}

// ---- rows and columns inserted or deleted ---------------------------------------------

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

void shift_columns(pugi::xml_node root, const spreadsheet::LineShift& shift) {
  pugi::xml_node cols = root.child("cols");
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
  if (!cols.child("col")) root.remove_child(cols);
}

// The head's share of a shift: column records, the used area, the views'
// scrolled-to and selected cells.
void shift_head(EditedWorksheet& sheet, const spreadsheet::LineShift& shift) {
  pugi::xml_node root = sheet.head();
  if (!shift.rows) shift_columns(root, shift);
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

// The share of the children after the cell data: merges, the filter,
// formats, validations, links.
void shift_after_cells(pugi::xml_node root, const spreadsheet::LineShift& shift) {
  shift_ranges_of(root, "mergeCells", "mergeCell", "ref", shift, true);
  shift_ranges_of(root, nullptr, "autoFilter", "ref", shift);
  shift_ranges_of(root, nullptr, "conditionalFormatting", "sqref", shift);
  shift_ranges_of(root, "dataValidations", "dataValidation", "sqref", shift);
  shift_ranges_of(root, "hyperlinks", "hyperlink", "ref", shift);
}

// The texts of the shared strings (their runs, without phonetic readings),
// read as a stream.
class SharedTexts final : public spreadsheet::XmlHandler {
 public:
  explicit SharedTexts(std::vector<std::string>& out) : out_(out) {}
  void start(std::string_view name, const char**) override {
    ++depth_;
    if (depth_ == 2 && name == "si") {
      out_.emplace_back();
    } else if (depth_ == 3 && name == "r") {
      in_run_ = true;
    } else if (name == "t" && !out_.empty() && (depth_ == 3 || (depth_ == 4 && in_run_))) {
      collecting_ = true;
    }
  }
  void end(std::string_view name) override {
    if (name == "t") collecting_ = false;
    if (depth_ == 3 && name == "r") in_run_ = false;
    --depth_;
  }
  void text(std::string_view text) override {
    if (collecting_) out_.back().append(text);
  }

 private:
  std::vector<std::string>& out_;
  int depth_ = 0;
  bool in_run_ = false;
  bool collecting_ = false;
};

std::vector<std::string> read_shared_texts(Package& package, const std::string& part) {
  std::vector<std::string> out;
  SharedTexts handler(out);
  spreadsheet::XmlStream stream(handler, part);
  package.read_chunks(part, [&](std::string_view piece) { stream.feed(piece, false); });
  stream.feed({}, true);
  return out;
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
    if (std::string_view(root_.name()).find(':') != std::string_view::npos) {
      throw EditFailure(fmt::format("{}: elementos com prefixo de espaço de nomes não podem ser editados", part_));
    }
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

  EditedWorksheet& worksheet(const pugi::xml_node& sheet) {
    const std::string part = part_of(sheet);
    if (part.empty() || !package_.exists(part)) throw EditFailure("planilha sem parte de dados");
    auto found = worksheets_.find(part);
    if (found == worksheets_.end()) {
      bool fresh = false;
      std::unique_ptr<zip::EntryRewrite> source = package_.stream(part, fresh);
      found = worksheets_.emplace(part, std::make_unique<EditedWorksheet>(std::move(source), part, fresh)).first;
    }
    return *found->second;
  }

  // The edited worksheets written as streams, before the package: their cell
  // edits settle the styles they use.
  void write_worksheets() {
    spreadsheet::CellEditContext context{[this]() -> StyleBook& { return styles(); },
                                         [this](std::uint64_t index) { return shared_string(index); }};
    for (auto& [part, sheet] : worksheets_) {
      if (package_.exists(part)) package_.set_written(part, sheet->write(context));
    }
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
      pugi::xml_node root = package_.xml(part).document_element();
      if (std::string_view(root.name()).find(':') != std::string_view::npos) {
        throw EditFailure(fmt::format("{}: elementos com prefixo de espaço de nomes não podem ser editados", part));
      }
      styles_ = std::make_unique<StyleBook>(root);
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
    EditedWorksheet& ws = worksheet(sheet);
    ws.shift(shift, sheet.attribute("name").value());
    shift_head(ws, shift);
    ws.after_cells([shift](pugi::xml_node root) { shift_after_cells(root, shift); });
    shift_tables(ws, part_of(sheet), shift);
  }

 private:
  // The sheet's tables, found through its relationships, follow the shift;
  // a table whose cells are all gone goes with them.
  void shift_tables(EditedWorksheet& ws, const std::string& sheet_part, const spreadsheet::LineShift& shift) {
    const std::string rels_name = rels_of(sheet_part);
    if (!package_.exists(rels_name)) return;
    Relationships rels(package_, sheet_part);
    std::vector<std::string> tables;
    for (pugi::xml_node rel : rels.root().children("Relationship")) {
      if (ends_with(rel.attribute("Type").value(), "/table")) tables.push_back(rel.attribute("Id").value());
    }
    for (const std::string& id : tables) {
      pugi::xml_node rel = rels.by_id(id);
      const std::string target = rels.target_part(rel);
      if (target.empty() || !package_.exists(target)) continue;
      pugi::xml_node table = package_.xml(target).document_element();
      const auto moved = spreadsheet::shift_range_text(table.attribute("ref").value(), shift);
      if (!moved) {
        package_.remove(target);
        remove_override(package_, target);
        rels.remove(id);
        ws.after_cells([id](pugi::xml_node root) { remove_table_part(root, id); });
      } else {
        if (!shift.rows) shift_table_columns(ws, table, shift);
        set_attr(table, "ref", *moved);
        if (pugi::xml_node filter = table.child("autoFilter")) set_attr(filter, "ref", *moved);
      }
    }
  }

  static void remove_table_part(pugi::xml_node root, const std::string& id) {
    pugi::xml_node parts = root.child("tableParts");
    for (pugi::xml_node table_part = parts.child("tablePart"); table_part;) {
      pugi::xml_node next = table_part.next_sibling("tablePart");
      for (pugi::xml_attribute attr : table_part.attributes()) {
        if (ends_with(attr.name(), ":id") && id == attr.value()) {
          parts.remove_child(table_part);
          break;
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
  static void shift_table_columns(EditedWorksheet& ws, pugi::xml_node table, const spreadsheet::LineShift& shift) {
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
        if (header) ws.set_header(first_row, shift.index + k, name);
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
        if (package_.exists(part)) shared_ = read_shared_texts(package_, part);
      }
    }
    if (index >= shared_.size()) return {};
    return shared_[index];
  }

  Package& package_;
  Relationships root_rels_;
  std::optional<Relationships> rels_;
  std::string part_;
  pugi::xml_node root_;
  pugi::xml_node sheets_;
  std::map<std::string, std::string> ids_;
  // By part name, so that they are written in one order.
  std::map<std::string, std::unique_ptr<EditedWorksheet>> worksheets_;
  std::unique_ptr<StyleBook> styles_;
  bool shared_loaded_ = false;
  std::vector<std::string> shared_;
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

void merge(EditedWorksheet& sheet, const SpreadsheetRange& range) {
  sheet.after_cells([text = format_a1_range(range)](pugi::xml_node root) {
    pugi::xml_node merges = ensure_child(root, "mergeCells", kWorksheetOrder);
    merges.append_child("mergeCell").append_attribute("ref").set_value(text.c_str());
    set_attr(merges, "count",
             std::to_string(std::distance(merges.children("mergeCell").begin(), merges.children("mergeCell").end())));
  });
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

void unmerge(EditedWorksheet& sheet, const SpreadsheetRange& range) {
  sheet.after_cells([wanted = format_a1_range(range)](pugi::xml_node root) {
    pugi::xml_node merges = root.child("mergeCells");
    if (!merges) return;
    for (pugi::xml_node cell = merges.child("mergeCell"); cell;) {
      pugi::xml_node next = cell.next_sibling("mergeCell");
      if (rendered_range(cell.attribute("ref").value()) == wanted) merges.remove_child(cell);
      cell = next;
    }
    const auto left = std::distance(merges.children("mergeCell").begin(), merges.children("mergeCell").end());
    if (left == 0) {
      root.remove_child(merges);
    } else {
      set_attr(merges, "count", std::to_string(left));
    }
  });
}

void freeze(EditedWorksheet& sheet, std::uint64_t rows, std::uint64_t columns) {
  if (rows == 0 && columns == 0) {
    sheet.head().remove_child("sheetViews");
    sheet.head_child("sheetViews").append_child("sheetView").append_attribute("workbookViewId").set_value("0");
    return;
  }
  pugi::xml_node views = sheet.head_child("sheetViews");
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

void set_filter(EditedWorksheet& sheet, const std::optional<SpreadsheetRange>& range) {
  if (!range) {
    sheet.after_cells([](pugi::xml_node root) { root.remove_child("autoFilter"); });
    return;
  }
  sheet.after_cells([text = format_a1_range(*range)](pugi::xml_node root) {
    set_attr(ensure_child(root, "autoFilter", kWorksheetOrder), "ref", text);
  });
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
          set_cell(book.worksheet(sheet), op);
        } else if constexpr (std::is_same_v<T, P::ResizeRow>) {
          book.worksheet(sheet).set_row_height(static_cast<std::uint32_t>(op.index), number_text(row_points(op.size)));
        } else if constexpr (std::is_same_v<T, P::ResizeColumn>) {
          set_attr(column_record(book.worksheet(sheet), static_cast<std::uint32_t>(op.index)), "width",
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

void check_xlsx_opens_for_edit(std::string_view content) {
  // The package must load as a workbook, repaired if need be; the edits
  // then work on the package as stored.
  try {
    (void)normalize_xlsx_package(content, spreadsheet::OoxmlOptions{.max_sheets = 1, .window = {0, 0, 0, 0}});
  } catch (const AppError& failure) {
    throw validation_error("Não foi possível preparar a planilha para edição: " + failure.message);
  }
}

std::string apply_checked_spreadsheet_patches(std::string_view content, const SpreadsheetPatches& patches,
                                              const XlsxWriteOptions& options) {
  try {
    Package package(content, options.piece_size);
    Workbook book(package);
    for (const SpreadsheetPatch& patch : patches) apply_patch(book, patch);
    book.drop_calculation_chain();
    book.update_titles();
    book.write_worksheets();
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

std::string apply_spreadsheet_patches(std::string_view content, const SpreadsheetPatches& patches,
                                      const XlsxWriteOptions& options) {
  check_xlsx_opens_for_edit(content);
  return apply_checked_spreadsheet_patches(content, patches, options);
}

}  // namespace qv
