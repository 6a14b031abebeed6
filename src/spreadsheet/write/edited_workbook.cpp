#include "spreadsheet/write/edited_workbook.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "spreadsheet/ooxml/content_types.h"
#include "spreadsheet/ooxml/names.h"
#include "spreadsheet/ooxml/ooxml_error.h"
#include "spreadsheet/write/line_shifts.h"
#include "spreadsheet/write/xlsx_dom.h"
#include "spreadsheet/xml/xml_stream.h"
#include "zip/entry_rewrite.h"

namespace qv::spreadsheet {
namespace {

class EditFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The texts of the shared strings (their runs, without phonetic readings),
// read as a stream.
class SharedTexts final : public XmlHandler {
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

std::vector<std::string> read_shared_texts(EditedPackage& package, const std::string& part) {
  std::vector<std::string> out;
  SharedTexts handler(out);
  XmlStream stream(handler, part);
  package.read_chunks(part, [&](std::string_view piece) { stream.feed(piece, false); });
  stream.feed({}, true);
  return out;
}

}  // namespace

EditedWorkbook::EditedWorkbook(EditedPackage& package) : package_(package), root_rels_(package, "") {
  pugi::xml_node office = root_rels_.by_type_suffix("/officeDocument");
  if (!office) throw OoxmlError("o pacote não tem pasta de trabalho");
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

std::map<std::string, std::string>& EditedWorkbook::ids() { return ids_; }

std::vector<pugi::xml_node> EditedWorkbook::sheet_nodes() const {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node sheet : sheets_.children("sheet")) out.push_back(sheet);
  return out;
}

pugi::xml_node EditedWorkbook::find(std::string_view name) const {
  for (pugi::xml_node sheet : sheets_.children("sheet")) {
    if (name == sheet.attribute("name").value()) return sheet;
  }
  return {};
}

std::string EditedWorkbook::resolve_name(const SpreadsheetPatch& patch) const {
  const auto found = ids_.find(patch_sheet_id(patch));
  return found != ids_.end() ? found->second : patch_sheet_name(patch);
}

std::string EditedWorkbook::relationship_id(const pugi::xml_node& sheet) {
  for (pugi::xml_attribute attr : sheet.attributes()) {
    const std::string_view name = attr.name();
    if (name == "r:id" || name.ends_with(":id")) return attr.value();
  }
  return {};
}

std::string EditedWorkbook::part_of(const pugi::xml_node& sheet) {
  pugi::xml_node rel = rels_->by_id(relationship_id(sheet));
  if (!rel || std::string_view(rel.attribute("Type").value()) != kWorksheetRelationship) return {};
  return rels_->target_part(rel);
}

EditedWorksheet& EditedWorkbook::worksheet(const pugi::xml_node& sheet) {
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

void EditedWorkbook::write_worksheets() {
  CellEditContext context{[this]() -> StyleBook& { return styles(); },
                                       [this](std::uint64_t index) { return shared_string(index); }};
  for (auto& [part, sheet] : worksheets_) {
    if (package_.exists(part)) package_.set_written(part, sheet->write(context));
  }
}

StyleBook& EditedWorkbook::styles() {
  if (!styles_) {
    pugi::xml_node rel = rels_->by_type_suffix("/styles");
    std::string part = rel ? rels_->target_part(rel) : std::string();
    if (part.empty() || !package_.exists(part)) {
      part = resolve_part_target(part_folder(part_), "styles.xml");
      pugi::xml_document& doc = package_.create(part);
      pugi::xml_node sheet = doc.append_child("styleSheet");
      sheet.append_attribute("xmlns").set_value("http://schemas.openxmlformats.org/spreadsheetml/2006/main");
      rels_->add("http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles", "styles.xml");
      add_content_type_override(package_, part,
                                "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml");
    }
    pugi::xml_node root = package_.xml(part).document_element();
    if (std::string_view(root.name()).find(':') != std::string_view::npos) {
      throw EditFailure(fmt::format("{}: elementos com prefixo de espaço de nomes não podem ser editados", part));
    }
    styles_ = std::make_unique<StyleBook>(root);
  }
  return *styles_;
}

void EditedWorkbook::add_sheet(const std::string& name, std::uint64_t index) {
  std::string part;
  for (std::uint64_t n = 1;; ++n) {
    part = resolve_part_target(part_folder(part_), fmt::format("worksheets/sheet{}.xml", n));
    // Not even the name of a part removed earlier in the batch, whose
    // relationships are gone with it.
    if (!package_.known(part)) break;
  }
  pugi::xml_document& doc = package_.create(part);
  pugi::xml_node ws = doc.append_child("worksheet");
  ws.append_attribute("xmlns").set_value("http://schemas.openxmlformats.org/spreadsheetml/2006/main");
  ws.append_attribute("xmlns:r").set_value(std::string(kRelationshipsNamespace).c_str());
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
  add_content_type_override(package_, part, kWorksheetContentType);
  const std::string id = rels_->add(kWorksheetRelationship, part.substr(part_folder(part_).size()));
  pugi::xml_node sheet = sheets_.append_child("sheet");
  sheet.append_attribute("name").set_value(name.c_str());
  // Sheet numbers are never given twice, not even those of sheets removed
  // earlier in the batch.
  sheet.append_attribute("sheetId").set_value(++high_sheet_id_);
  std::string prefix = "r";
  for (pugi::xml_attribute attr : root_.attributes()) {
    const std::string_view attr_name = attr.name();
    if (attr.value() == kRelationshipsNamespace && attr_name.rfind("xmlns:", 0) == 0) prefix = attr_name.substr(6);
  }
  if (!root_.attribute(("xmlns:" + prefix).c_str())) {
    root_.append_attribute(("xmlns:" + prefix).c_str()).set_value(std::string(kRelationshipsNamespace).c_str());
  }
  sheet.append_attribute((prefix + ":id").c_str()).set_value(id.c_str());
  sheets_changed_ = true;
  move_sheet(sheet, index);
}

void EditedWorkbook::rename_sheet(pugi::xml_node sheet, const std::string& name) {
  set_attr(sheet, "name", name);
  sheets_changed_ = true;
}

void EditedWorkbook::remove_sheet(pugi::xml_node sheet) {
  const std::size_t position = position_of(sheet);
  const std::string part = part_of(sheet);
  const std::string id = relationship_id(sheet);
  if (!part.empty()) {
    package_.remove(part);
    package_.remove(relationships_part(part));
    remove_content_type_override(package_, part);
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

void EditedWorkbook::move_sheet(pugi::xml_node sheet, std::uint64_t index) {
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

std::size_t EditedWorkbook::position_of(const pugi::xml_node& sheet) const {
  std::size_t at = 0;
  for (pugi::xml_node node : sheets_.children("sheet")) {
    if (node == sheet) return at;
    ++at;
  }
  return at;
}

void EditedWorkbook::drop_calculation_chain() {
  pugi::xml_node rel = rels_->by_type_suffix("/calcChain");
  if (!rel) return;
  const std::string part = rels_->target_part(rel);
  package_.remove(part);
  remove_content_type_override(package_, part);
  rels_->remove(rel.attribute("Id").value());
}

void EditedWorkbook::update_titles() {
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

void EditedWorkbook::shift_lines(const pugi::xml_node& sheet, const LineShift& shift) {
  EditedWorksheet& ws = worksheet(sheet);
  ws.shift(shift, sheet.attribute("name").value());
  shift_head(ws, shift);
  ws.after_cells([shift](pugi::xml_node root) { shift_after_cells(root, shift); });
  shift_tables(ws, part_of(sheet), shift);
}

void EditedWorkbook::shift_tables(EditedWorksheet& ws, const std::string& sheet_part, const LineShift& shift) {
  const std::string rels_name = relationships_part(sheet_part);
  if (!package_.exists(rels_name)) return;
  EditedRelationships rels(package_, sheet_part);
  std::vector<std::string> tables;
  for (pugi::xml_node rel : rels.root().children("Relationship")) {
    if (std::string_view(rel.attribute("Type").value()).ends_with("/table")) {
      tables.push_back(rel.attribute("Id").value());
    }
  }
  for (const std::string& id : tables) {
    pugi::xml_node rel = rels.by_id(id);
    const std::string target = rels.target_part(rel);
    if (target.empty() || !package_.exists(target)) continue;
    pugi::xml_node table = package_.xml(target).document_element();
    const auto moved = shift_range_text(table.attribute("ref").value(), shift);
    if (!moved) {
      package_.remove(target);
      remove_content_type_override(package_, target);
      rels.remove(id);
      ws.after_cells([id](pugi::xml_node root) { remove_table_part(root, id); });
    } else {
      if (!shift.rows) shift_table_columns(ws, table, shift);
      set_attr(table, "ref", *moved);
      if (pugi::xml_node filter = table.child("autoFilter")) set_attr(filter, "ref", *moved);
    }
  }
}

void EditedWorkbook::remove_table_part(pugi::xml_node root, const std::string& id) {
  pugi::xml_node parts = root.child("tableParts");
  for (pugi::xml_node table_part = parts.child("tablePart"); table_part;) {
    pugi::xml_node next = table_part.next_sibling("tablePart");
    for (pugi::xml_attribute attr : table_part.attributes()) {
      if (std::string_view(attr.name()).ends_with(":id") && id == attr.value()) {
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

void EditedWorkbook::shift_table_columns(EditedWorksheet& ws, pugi::xml_node table, const LineShift& shift) {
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

std::string EditedWorkbook::shared_string(std::uint64_t index) {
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

}  // namespace qv::spreadsheet
