#include "spreadsheet/write/xlsx_worksheet.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "spreadsheet/read/xlsx_reader.h"
#include "spreadsheet/write/worksheet_plan.h"
#include "spreadsheet/write/worksheet_reading.h"
#include "spreadsheet/xml/xml_scan.h"
#include "text/digest.h"

namespace qv::spreadsheet {
namespace {

using worksheet_detail::Position;
using worksheet_detail::SheetEvent;
using worksheet_detail::SheetRowEdit;
using worksheet_detail::SheetShift;
using worksheet_detail::SheetSlot;
using xml_scan::Item;
using xml_scan::Kind;

// Staged output is handed to the deflater in pieces of about this size.
constexpr std::size_t kFlushAt = 256 * 1024;

std::optional<std::uint32_t> parse_number(std::string_view raw) {
  const std::string text = xml_scan::decode_value(raw);
  std::uint32_t value = 0;
  const auto done = std::from_chars(text.data(), text.data() + text.size(), value);
  if (done.ec != std::errc() || done.ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string_view attribute_raw(const xml_scan::Tag& tag, std::string_view name) {
  const xml_scan::Attribute* found = tag.find(name);
  return found ? found->value : std::string_view();
}

// Whether a cell's text holds a formula element (a false alarm inside a
// comment or a string costs a closer look, nothing more).
bool has_formula(std::string_view cell) {
  for (std::size_t at = cell.find("<f"); at != std::string_view::npos; at = cell.find("<f", at + 2)) {
    if (at + 2 >= cell.size()) return false;
    const char next = cell[at + 2];
    if (next == '>' || next == '/' || next == ' ' || next == '\t' || next == '\n' || next == '\r') return true;
  }
  return false;
}

// The start tag of `node` with its attributes and without children, as
// "<name ...>".
std::string open_tag(const pugi::xml_node& node) {
  pugi::xml_document scratch;
  pugi::xml_node copy = scratch.append_child(node.name());
  for (pugi::xml_attribute attribute : node.attributes()) copy.append_copy(attribute);
  std::string text = print(copy);
  // An element without children prints as "<name .../>".
  text.resize(text.size() - 2);
  text += '>';
  return text;
}

// The last row (zero-based) of a range text, or no limit when it has none.
std::uint32_t last_row_of(std::string_view ref) {
  const std::size_t colon = ref.find(':');
  std::uint32_t row = 0, column = 0;
  if (!parse_cell_reference(ref.substr(colon == std::string_view::npos ? 0 : colon + 1), row, column)) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return row;
}

}  // namespace

// A shared formula's first cell, whose text the cells sharing it take.
struct SharedMaster {
  std::string formula;
  Position at;
};

// A shared formula written out in each cell that shares it, at the time its
// first cell was edited.
struct SharedExpansion {
  SharedMaster master;
  std::uint32_t time = 0;
  std::uint32_t last_row = 0;
};

struct EditedWorksheet::State : worksheet_detail::HeadReading, worksheet_detail::EditPlan {
  // The part was made in this batch: written even when unchanged.
  bool fresh = false;

  std::vector<std::function<void(pugi::xml_node)>> after;

  // Writing.
  std::string out;
  bool changed = false;
  bool passed_rest = false;
  std::map<std::string, SharedMaster> masters;
  std::map<std::string, SharedExpansion> expansions;
  CellEditContext* context = nullptr;
  pugi::xml_document scratch;

  // ---- writing --------------------------------------------------------------------

  void emit(std::string_view bytes) {
    out.append(bytes);
    if (out.size() >= kFlushAt) flush();
  }

  void flush() {
    source->write(out);
    out.clear();
  }

  void note_shared(pugi::xml_node c, Position at) {
    pugi::xml_node f = c.child("f");
    if (!f || std::string_view(f.attribute("t").value()) != "shared" || !f.attribute("ref") || f.text().empty()) {
      return;
    }
    const std::string si = f.attribute("si").value();
    SharedMaster master{f.text().get(), at};
    if (const auto early = early_edits.find(at); early != early_edits.end()) {
      const std::uint32_t last_row = last_row_of(f.attribute("ref").value());
      expansions.insert_or_assign(si, SharedExpansion{std::move(master), early->second, last_row});
    } else {
      masters.emplace(si, std::move(master));
    }
  }

  // A cell of the part as read that is deleted: a shared formula's first
  // cell still lends its text to the cells sharing it.
  void deleted_cell(std::string_view raw, Position at) {
    changed = true;
    if (!has_formula(raw)) return;
    pugi::xml_node c = parse_cell(raw);
    note_shared(c, at);
  }

  pugi::xml_node parse_cell(std::string_view raw) {
    scratch.reset();
    const pugi::xml_parse_result parsed = scratch.load_buffer(raw.data(), raw.size(), kDomParse);
    if (!parsed) throw XmlError(fmt::format("XML inválido numa célula: {}", parsed.description()));
    return scratch.document_element();
  }

  void apply_shift(pugi::xml_node c, Position& at, const SheetShift& s) {
    Position moved = at;
    if (s.shift.rows) {
      moved.first = s.shift.map(at.first).value_or(at.first);
    } else {
      moved.second = s.shift.map(at.second).value_or(at.second);
    }
    if (pugi::xml_node f = c.child("f")) {
      if (!f.text().empty()) f.text().set(shift_formula(f.text().get(), s.sheet_name, s.shift).c_str());
      if (f.attribute("ref")) {
        const auto range = shift_range_text(f.attribute("ref").value(), s.shift);
        set_attr(f, "ref", range ? *range : cell_text(moved.first, moved.second));
      }
    }
    at = moved;
  }

  // A shared formula is relative to its first cell, which a shift may move
  // differently from the cells sharing it: the first shift writes each
  // shared formula out in its cells.
  void unshare(pugi::xml_node c, Position at) {
    pugi::xml_node f = c.child("f");
    if (!f || std::string_view(f.attribute("t").value()) != "shared") return;
    if (f.text().empty()) {
      if (const auto found = masters.find(f.attribute("si").value()); found != masters.end()) {
        const SharedMaster& master = found->second;
        f.text().set(translate_formula(master.formula, static_cast<std::int64_t>(at.first) - master.at.first,
                                       static_cast<std::int64_t>(at.second) - master.at.second)
                         .c_str());
      }
    }
    f.remove_attribute("t");
    f.remove_attribute("si");
    f.remove_attribute("ref");
  }

  void expand(pugi::xml_node c, Position at, const SharedExpansion& expansion) {
    pugi::xml_node f = c.child("f");
    if (!f || std::string_view(f.attribute("t").value()) != "shared") return;
    const SharedMaster& master = expansion.master;
    const std::string own = translate_formula(master.formula, static_cast<std::int64_t>(at.first) - master.at.first,
                                              static_cast<std::int64_t>(at.second) - master.at.second);
    f.remove_attribute("t");
    f.remove_attribute("si");
    f.remove_attribute("ref");
    f.text().set(own.c_str());
  }

  // Replays on one cell, in batch order, what the batch did to it: the
  // shifts since it existed, its edits and a shared formula written out.
  // `existed`: the cell is one of the part as read, at `at`; otherwise it is
  // made by its first edit, where and when the slot says.
  void replay(pugi::xml_node c, Position at, bool existed, const SheetSlot* slot, std::uint64_t row_style,
              Position final_at) {
    const std::string before = existed ? print(c) : std::string();
    const SharedExpansion* expansion = nullptr;
    if (existed) {
      note_shared(c, at);
      pugi::xml_node f = c.child("f");
      if (f && std::string_view(f.attribute("t").value()) == "shared") {
        const auto found = expansions.find(f.attribute("si").value());
        if (found != expansions.end() && found->second.master.at != at) expansion = &found->second;
      }
    }
    const std::uint32_t since = existed ? 0 : slot->created_time;
    std::size_t next_shift = 0;
    while (next_shift < shifts.size() && shifts[next_shift].time < since) ++next_shift;
    std::size_t next_event = 0;
    const std::size_t events = slot ? slot->events.size() : 0;
    bool made = !existed;
    constexpr std::uint32_t kNever = std::numeric_limits<std::uint32_t>::max();
    while (true) {
      const std::uint32_t shift_time = next_shift < shifts.size() ? shifts[next_shift].time : kNever;
      const std::uint32_t event_time = next_event < events ? slot->events[next_event].time : kNever;
      const std::uint32_t expansion_time = expansion ? expansion->time : kNever;
      const std::uint32_t now = std::min({shift_time, event_time, expansion_time});
      if (now == kNever) break;
      if (now == expansion_time) {
        expand(c, at, *expansion);
        expansion = nullptr;
      } else if (now == shift_time) {
        if (next_shift == 0) unshare(c, at);
        apply_shift(c, at, shifts[next_shift++]);
      } else {
        const SheetEvent& event = slot->events[next_event++];
        if (event.kind == SheetEvent::Kind::Header) {
          set_header_cell(c, event.name);
        } else {
          edit_cell(c, *event.cell, made, row_style != 0 ? row_style : event.column_style, *context);
        }
        made = false;
      }
    }
    set_attr(c, "r", cell_text(final_at.first, final_at.second));
    const std::string after = print(c);
    if (after != before) changed = true;
    emit(after);
  }

  // A cell the batch makes.
  void made_cell(const SheetSlot& slot, std::uint64_t row_style, Position final_at) {
    scratch.reset();
    pugi::xml_node c = scratch.append_child("c");
    c.append_attribute("r").set_value(cell_text(slot.created_at.first, slot.created_at.second).c_str());
    replay(c, slot.created_at, false, &slot, row_style, final_at);
  }

  // One cell of the part as read, at `at`, ending up at `final_at` (nothing:
  // deleted), with the slot of its edits when it has one.
  void old_cell(std::string_view raw, const xml_scan::Tag& tag, std::string_view tag_raw, Position at,
                std::optional<Position> final_at, const SheetSlot* slot, std::uint64_t row_style) {
    if (!final_at) {
      deleted_cell(raw, at);
      return;
    }
    const bool formula = has_formula(raw);
    if (slot == nullptr && !(formula && (!shifts.empty() || !expansions.empty()))) {
      const xml_scan::Attribute* r = tag.find("r");
      if (r != nullptr && *final_at == at) {
        emit(raw);
        return;
      }
      const std::string position = cell_text(final_at->first, final_at->second);
      emit(xml_scan::rewrite_tag(tag_raw, tag, {{"r", &position}}));
      emit(raw.substr(tag_raw.size()));
      changed = true;
      return;
    }
    pugi::xml_node c = parse_cell(raw);
    replay(c, at, true, slot, row_style, *final_at);
  }

  std::uint64_t style_of(const xml_scan::Tag& tag) const {
    const std::string_view raw = attribute_raw(tag, "s");
    if (raw.empty()) return 0;
    return parse_number(raw).value_or(0);
  }

  // The rows the batch makes, up to (not including) row `until`.
  void new_rows_before(std::map<std::uint32_t, SheetRowEdit>::iterator& next, std::uint32_t until) {
    while (next != rows.end() && next->first < until) {
      new_row(next->first, next->second);
      ++next;
    }
  }

  void new_row(std::uint32_t row, const SheetRowEdit& edit) {
    changed = true;
    std::string tag = fmt::format("<row r=\"{}\"", row + 1);
    if (edit.height) {
      tag += " ht=\"";
      xml_scan::append_attribute_value(tag, *edit.height);
      tag += "\" customHeight=\"1\"";
    }
    const auto first = cells.lower_bound(Position{row, 0});
    const auto last = cells.lower_bound(Position{row + 1, 0});
    if (first == last) {
      emit(tag + "/>");
      return;
    }
    emit(tag + ">");
    for (auto it = first; it != last; ++it) made_cell(slots[it->second], 0, it->first);
    emit("</row>");
  }

  // One row of the part as read, written with what the batch did to it.
  void old_row(std::string_view raw, std::uint32_t& next_row,
               std::map<std::uint32_t, SheetRowEdit>::iterator& next_edit) {
    const Item opening = xml_scan::next_item(raw, true);
    const std::string_view tag_raw = raw.substr(0, opening.size);
    const xml_scan::Tag tag = xml_scan::parse_tag(tag_raw);
    const std::string_view r = attribute_raw(tag, "r");
    std::optional<std::uint32_t> number = r.empty() ? std::nullopt : parse_number(r);
    const std::uint32_t row = number && *number != 0 ? *number - 1 : next_row;
    next_row = row + 1;
    const std::optional<std::uint32_t> final_row = forward(row, true);
    if (!final_row && !has_formula(raw)) {
      changed = true;
      return;
    }
    if (final_row) new_rows_before(next_edit, *final_row);
    const SheetRowEdit* edit = nullptr;
    if (final_row && next_edit != rows.end() && next_edit->first == *final_row) {
      edit = &next_edit->second;
      ++next_edit;
    }
    bool dependents = false;
    for (const auto& [si, expansion] : expansions) dependents = dependents || expansion.last_row >= row;
    if (final_row && edit == nullptr && shifts.empty() && !dependents) {
      emit(raw);
      return;
    }
    const std::uint64_t row_style = style_of(tag);
    const auto first = final_row ? cells.lower_bound(Position{*final_row, 0}) : cells.end();
    const auto last = final_row ? cells.lower_bound(Position{*final_row + 1, 0}) : cells.end();
    auto next_slot = first;
    if (final_row) {
      const std::string position = std::to_string(*final_row + 1);
      const bool columns_moved =
          std::any_of(shifts.begin(), shifts.end(), [](const SheetShift& s) { return !s.shift.rows; });
      std::vector<xml_scan::TagChange> changes{{"r", &position}};
      if (columns_moved) changes.push_back({"spans", nullptr});
      static const std::string kOne = "1";
      if (edit && edit->height) {
        changes.push_back({"ht", &*edit->height});
        changes.push_back({"customHeight", &kOne});
      }
      const std::string rewritten = xml_scan::rewrite_tag(tag_raw, tag, changes, first != last);
      if (rewritten != tag_raw) changed = true;
      emit(rewritten);
    } else {
      changed = true;
    }
    // The cells, with those the batch makes put where their columns go.
    std::string_view body = raw.substr(opening.size);
    std::uint32_t next_column = 0;
    while (!body.empty()) {
      const Item child = xml_scan::next_item(body, true);
      if (child.kind == Kind::End) break;
      std::size_t size = child.size;
      if (child.kind == Kind::Start) {
        xml_scan::ElementEnd end;
        size = end.find(body, true);
      }
      const std::string_view piece = body.substr(0, size);
      body.remove_prefix(size);
      if ((child.kind != Kind::Start && child.kind != Kind::Empty) || child.name != "c") {
        if (final_row) emit(piece);
        continue;
      }
      const std::string_view cell_tag_raw = piece.substr(0, xml_scan::next_item(piece, true).size);
      const xml_scan::Tag cell_tag = xml_scan::parse_tag(cell_tag_raw);
      std::uint32_t ignored = 0, column = next_column;
      const std::string_view ref = attribute_raw(cell_tag, "r");
      if (ref.empty() || !parse_cell_reference(xml_scan::decode_value(ref), ignored, column)) column = next_column;
      next_column = column + 1;
      const std::optional<std::uint32_t> final_column = final_row ? forward_column(column) : std::nullopt;
      if (!final_row || !final_column) {
        deleted_cell(piece, Position{row, column});
        continue;
      }
      while (next_slot != last && next_slot->first.second < *final_column) {
        made_cell(slots[next_slot->second], row_style, next_slot->first);
        ++next_slot;
      }
      const SheetSlot* slot = nullptr;
      if (next_slot != last && next_slot->first.second == *final_column) {
        slot = &slots[next_slot->second];
        ++next_slot;
      }
      old_cell(piece, cell_tag, cell_tag_raw, Position{row, column}, Position{*final_row, *final_column}, slot,
               row_style);
    }
    if (!final_row) return;
    for (; next_slot != last; ++next_slot) made_cell(slots[next_slot->second], row_style, next_slot->first);
    if (!tag.empty) {
      emit(body);
    } else if (first != last) {
      emit("</row>");
    }
  }

  // Whether nothing in the rest of the part changes: no line moved, no row
  // edit left, no shared formula being written out, nothing to change after
  // the cell data.
  bool rest_unchanged(std::uint32_t next_row, std::map<std::uint32_t, SheetRowEdit>::iterator next_edit) const {
    if (!shifts.empty() || next_edit != rows.end() || !after.empty()) return false;
    for (const auto& [si, expansion] : expansions) {
      if (expansion.last_row >= next_row) return false;
    }
    return true;
  }

  // The cell data, from after its start tag through its end tag.
  void rows_of_sheet_data() {
    std::uint32_t next_row = 0;
    auto next_edit = rows.begin();
    while (true) {
      if (rest_unchanged(next_row, next_edit)) {
        passed_rest = true;
        return;
      }
      const std::optional<Item> found = item();
      if (!found) throw XmlError("XML inválido: sheetData não foi fechado");
      if (found->kind == Kind::End) {
        if (found->name != "sheetData") throw XmlError(fmt::format("XML inválido: </{}> em sheetData", found->name));
        take(found->size);
        break;
      }
      if ((found->kind == Kind::Start || found->kind == Kind::Empty) && found->name == "row") {
        const std::size_t size = found->kind == Kind::Start ? element() : found->size;
        old_row(take(size), next_row, next_edit);
      } else if (found->kind == Kind::Start) {
        emit(take(element()));
      } else {
        emit(take(found->size));
      }
    }
    new_rows_before(next_edit, std::numeric_limits<std::uint32_t>::max());
  }

  void changes_after(pugi::xml_node worksheet) {
    for (const auto& change : after) change(worksheet);
  }

  std::optional<zip::DeflatedEntry> write(CellEditContext& edit_context) {
    context = &edit_context;
    // Without cell data the head holds every child: the changes after the
    // cell data are made on it, after the head's own.
    if (!has_sheet_data) {
      changes_after(root);
      after.clear();
    }
    const bool head_changed = text::sha256_bytes(serialize(head)) != head_digest;
    const bool plan_empty = shifts.empty() && rows.empty() && after.empty();
    if (!fresh && !head_changed && plan_empty) return std::nullopt;
    changed = head_changed;
    // The head, with the declaration it had or the usual one.
    if (!head.first_child() || head.first_child().type() != pugi::node_declaration) {
      out = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
    }
    for (pugi::xml_node node = head.first_child(); node && node != root; node = node.next_sibling()) {
      append_node(out, node);
    }
    out += open_tag(root);
    for (pugi::xml_node child = root.first_child(); child && child != placeholder; child = child.next_sibling()) {
      append_node(out, child);
    }
    const std::string sheet_data = open_tag(placeholder);
    if (has_sheet_data && !sheet_data_empty) {
      emit(sheet_data);
      rows_of_sheet_data();
      if (!passed_rest) emit("</sheetData>");
    } else if (!rows.empty()) {
      emit(sheet_data);
      auto next_edit = rows.begin();
      new_rows_before(next_edit, std::numeric_limits<std::uint32_t>::max());
      emit("</sheetData>");
    } else {
      emit(print(placeholder));
    }
    zip::DeflatedEntry entry;
    if (!has_sheet_data) {
      for (pugi::xml_node child = placeholder.next_sibling(); child; child = child.next_sibling()) {
        append_node(out, child);
      }
      emit(fmt::format("</{}>", root_name));
      flush();
      entry = source->finish();
    } else if (passed_rest || after.empty()) {
      flush();
      entry = source->finish_with_rest(rest());
    } else {
      while (more()) {
      }
      std::string text = fmt::format("<{}><sheetData/>", root_name);
      text.append(rest());
      pugi::xml_document tail;
      const pugi::xml_parse_result parsed = tail.load_buffer(text.data(), text.size(), kDomParse);
      if (!parsed) throw XmlError(fmt::format("XML inválido: {}", parsed.description()));
      pugi::xml_node worksheet = tail.document_element();
      const text::Sha256Digest digest = text::sha256_bytes(serialize(tail));
      changes_after(worksheet);
      if (text::sha256_bytes(serialize(tail)) != digest) changed = true;
      for (pugi::xml_node child = worksheet.first_child().next_sibling(); child; child = child.next_sibling()) {
        append_node(out, child);
      }
      emit(fmt::format("</{}>", root_name));
      flush();
      entry = source->finish();
    }
    if (!changed && !fresh) return std::nullopt;
    return entry;
  }
};

EditedWorksheet::EditedWorksheet(std::unique_ptr<zip::EntryRewrite> source, std::string part, bool fresh)
    : state_(std::make_unique<State>()) {
  state_->source = std::move(source);
  state_->part = std::move(part);
  state_->fresh = fresh;
  try {
    state_->read_head();
  } catch (const XmlError& failure) {
    throw XmlError(fmt::format("{}: {}", state_->part, failure.what()));
  }
}

EditedWorksheet::~EditedWorksheet() = default;

pugi::xml_node EditedWorksheet::head() { return state_->root; }

pugi::xml_node EditedWorksheet::head_child(const char* name) {
  return ensure_child(state_->root, name, kWorksheetOrder);
}

void EditedWorksheet::after_cells(std::function<void(pugi::xml_node)> change) {
  state_->after.push_back(std::move(change));
}

void EditedWorksheet::set_cell(std::uint32_t row, std::uint32_t column, const SpreadsheetCell& cell,
                               std::uint64_t column_style) {
  State& s = *state_;
  SheetSlot& slot = s.slot_at(Position{row, column});
  const std::uint32_t time = s.clock++;
  slot.events.push_back({SheetEvent::Kind::Cell, time, &cell, column_style, {}});
  if (s.shifts.empty() && slot.origin) s.early_edits.emplace(*slot.origin, time);
}

void EditedWorksheet::set_header(std::uint32_t row, std::uint32_t column, std::string name) {
  State& s = *state_;
  SheetSlot& slot = s.slot_at(Position{row, column});
  slot.events.push_back({SheetEvent::Kind::Header, s.clock++, nullptr, 0, std::move(name)});
}

void EditedWorksheet::set_row_height(std::uint32_t row, std::string points) {
  state_->rows[row].height = std::move(points);
}

void EditedWorksheet::shift(const LineShift& shift, std::string sheet_name) {
  State& s = *state_;
  s.shifts.push_back({s.clock++, shift, std::move(sheet_name)});
  s.column_map.clear();
  std::map<Position, std::size_t> cells;
  for (const auto& [at, slot] : s.cells) {
    const auto moved = shift.map(shift.rows ? at.first : at.second);
    if (!moved) continue;
    cells.emplace(shift.rows ? Position{*moved, at.second} : Position{at.first, *moved}, slot);
  }
  s.cells = std::move(cells);
  if (shift.rows) {
    std::map<std::uint32_t, SheetRowEdit> rows;
    for (auto& [at, edit] : s.rows) {
      if (const auto moved = shift.map(at)) rows.emplace(*moved, std::move(edit));
    }
    s.rows = std::move(rows);
  }
}

std::optional<zip::DeflatedEntry> EditedWorksheet::write(CellEditContext& context) {
  try {
    return state_->write(context);
  } catch (const XmlError& failure) {
    throw XmlError(fmt::format("{}: {}", state_->part, failure.what()));
  }
}


}  // namespace qv::spreadsheet
