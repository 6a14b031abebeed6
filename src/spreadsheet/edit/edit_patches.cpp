#include "spreadsheet/edit/edit_patches.h"

#include <algorithm>

#include "json/declared_forms.h"
#include "json/tagged.h"

// The cell of a SetCell, owned through its pointer.
template <>
struct qv::json::Codec<std::unique_ptr<qv::SpreadsheetCell>> {
  static std::string expected() { return Codec<qv::SpreadsheetCell>::expected(); }
  static std::unique_ptr<qv::SpreadsheetCell> decode(const Node& node) {
    return std::make_unique<qv::SpreadsheetCell>(Codec<qv::SpreadsheetCell>::decode(node));
  }
  static Json encode(const std::unique_ptr<qv::SpreadsheetCell>& cell) {
    return cell ? Codec<qv::SpreadsheetCell>::encode(*cell) : Json(nullptr);
  }
};

namespace qv::json {
namespace {

using P = qv::SpreadsheetPatch;

template <class T>
struct JsonForm;

// A copy of `value` whose objects hold their members in ascending byte order
// of the key, the order in which the fields of a patch are read: of two
// faulty fields the one whose key sorts first is the one reported.
Json sorted_members(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(sorted_members(item));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::pair<std::string_view, const Json*>> members;
  for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::object();
  for (const auto& [key, member] : members) out[std::string(key)] = sorted_members(*member);
  return out;
}

template <class Table>
struct SortedTagged {
  static std::string expected() { return Tagged<P, Table>::expected(); }
  static P decode(const Node& node) {
    const Json sorted = sorted_members(node.value());
    return Tagged<P, Table>::decode(Node(sorted));
  }
  static Json encode(const P& value) { return Tagged<P, Table>::encode(value); }
};

template <>
struct JsonForm<P> {
  using Form = SortedTagged<JsonForm>;
  static constexpr std::string_view name = "SpreadsheetPatch";
  static constexpr std::string_view tag = "op";
  static constexpr auto variants = std::tuple{
      Variant{"setCell", "SetCell",
              std::tuple{Field{"sheetId", &P::SetCell::sheet_id}, Field{"sheetName", &P::SetCell::sheet_name},
                         Field{"row", &P::SetCell::row}, Field{"column", &P::SetCell::column},
                         Field{"cell", &P::SetCell::cell}}},
      Variant{"insertRows", "InsertRows",
              std::tuple{Field{"sheetId", &P::InsertRows::sheet_id}, Field{"sheetName", &P::InsertRows::sheet_name},
                         Field{"index", &P::InsertRows::index}, Field{"count", &P::InsertRows::count}}},
      Variant{"deleteRows", "DeleteRows",
              std::tuple{Field{"sheetId", &P::DeleteRows::sheet_id}, Field{"sheetName", &P::DeleteRows::sheet_name},
                         Field{"index", &P::DeleteRows::index}, Field{"count", &P::DeleteRows::count}}},
      Variant{
          "insertColumns", "InsertColumns",
          std::tuple{Field{"sheetId", &P::InsertColumns::sheet_id}, Field{"sheetName", &P::InsertColumns::sheet_name},
                     Field{"index", &P::InsertColumns::index}, Field{"count", &P::InsertColumns::count}}},
      Variant{
          "deleteColumns", "DeleteColumns",
          std::tuple{Field{"sheetId", &P::DeleteColumns::sheet_id}, Field{"sheetName", &P::DeleteColumns::sheet_name},
                     Field{"index", &P::DeleteColumns::index}, Field{"count", &P::DeleteColumns::count}}},
      Variant{"resizeRow", "ResizeRow",
              std::tuple{Field{"sheetId", &P::ResizeRow::sheet_id}, Field{"sheetName", &P::ResizeRow::sheet_name},
                         Field{"index", &P::ResizeRow::index}, Field{"size", &P::ResizeRow::size}}},
      Variant{"resizeColumn", "ResizeColumn",
              std::tuple{Field{"sheetId", &P::ResizeColumn::sheet_id}, Field{"sheetName", &P::ResizeColumn::sheet_name},
                         Field{"index", &P::ResizeColumn::index}, Field{"size", &P::ResizeColumn::size}}},
      Variant{"addSheet", "AddSheet",
              std::tuple{Field{"sheetId", &P::AddSheet::sheet_id}, Field{"name", &P::AddSheet::name},
                         Field{"index", &P::AddSheet::index}}},
      Variant{"removeSheet", "RemoveSheet",
              std::tuple{Field{"sheetId", &P::RemoveSheet::sheet_id}, Field{"sheetName", &P::RemoveSheet::sheet_name}}},
      Variant{"renameSheet", "RenameSheet",
              std::tuple{Field{"sheetId", &P::RenameSheet::sheet_id}, Field{"sheetName", &P::RenameSheet::sheet_name},
                         Field{"name", &P::RenameSheet::name}}},
      Variant{"reorderSheet", "ReorderSheet",
              std::tuple{Field{"sheetId", &P::ReorderSheet::sheet_id}, Field{"sheetName", &P::ReorderSheet::sheet_name},
                         Field{"index", &P::ReorderSheet::index}}},
      Variant{"merge", "Merge",
              std::tuple{Field{"sheetId", &P::Merge::sheet_id}, Field{"sheetName", &P::Merge::sheet_name},
                         Field{"range", &P::Merge::range}}},
      Variant{"unmerge", "Unmerge",
              std::tuple{Field{"sheetId", &P::Unmerge::sheet_id}, Field{"sheetName", &P::Unmerge::sheet_name},
                         Field{"range", &P::Unmerge::range}}},
      Variant{"freeze", "Freeze",
              std::tuple{Field{"sheetId", &P::Freeze::sheet_id}, Field{"sheetName", &P::Freeze::sheet_name},
                         Field{"rows", &P::Freeze::rows}, Field{"columns", &P::Freeze::columns}}},
      Variant{"setFilter", "SetFilter",
              std::tuple{Field{"sheetId", &P::SetFilter::sheet_id}, Field{"sheetName", &P::SetFilter::sheet_name},
                         Field{"range", &P::SetFilter::range}}}};
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::SpreadsheetPatch)

}  // namespace qv::json

namespace qv {

const std::string& patch_sheet_name(const SpreadsheetPatch& patch) {
  static const std::string none;
  return std::visit(
      [](const auto& op) -> const std::string& {
        if constexpr (requires { op.sheet_name; }) {
          return op.sheet_name;
        } else {
          return none;
        }
      },
      patch.value);
}

const std::string& patch_sheet_id(const SpreadsheetPatch& patch) {
  return std::visit([](const auto& op) -> const std::string& { return op.sheet_id; }, patch.value);
}

}  // namespace qv
