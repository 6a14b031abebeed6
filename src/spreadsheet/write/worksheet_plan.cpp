#include "spreadsheet/write/worksheet_plan.h"

namespace qv::spreadsheet::worksheet_detail {

std::optional<std::uint32_t> EditPlan::forward(std::uint32_t at, bool rows) const {
  std::optional<std::uint32_t> where = at;
  for (const SheetShift& s : shifts) {
    if (s.shift.rows != rows) continue;
    where = s.shift.map(*where);
    if (!where) return std::nullopt;
  }
  return where;
}

std::optional<std::uint32_t> EditPlan::forward_column(std::uint32_t column) {
  if (column < 16'384) {
    if (column_map.empty()) {
      column_map.resize(16'384);
      for (std::uint32_t c = 0; c < 16'384; ++c) column_map[c] = forward(c, false);
    }
    return column_map[column];
  }
  return forward(column, false);
}

std::optional<std::uint32_t> EditPlan::backward(std::uint32_t at, bool rows) const {
  for (auto it = shifts.rbegin(); it != shifts.rend(); ++it) {
    const LineShift& s = it->shift;
    if (s.rows != rows || at < s.index) continue;
    if (s.insert) {
      if (at < s.index + s.count) return std::nullopt;
      at -= s.count;
    } else {
      at += s.count;
    }
  }
  return at;
}

SheetSlot& EditPlan::slot_at(Position at) {
  auto found = cells.find(at);
  if (found == cells.end()) {
    SheetSlot slot;
    const auto row = backward(at.first, true);
    const auto column = backward(at.second, false);
    if (row && column) slot.origin = Position{*row, *column};
    slot.created_at = at;
    slot.created_time = clock;
    found = cells.emplace(at, slots.size()).first;
    slots.push_back(std::move(slot));
  }
  rows.try_emplace(at.first);
  return slots[found->second];
}

}  // namespace qv::spreadsheet::worksheet_detail
