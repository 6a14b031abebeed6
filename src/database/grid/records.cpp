// The key tables of the grid records, compiled once.
#include "database/grid/records.h"

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/declared_forms.h"
#include "json/json.h"
#include "json/tagged.h"
#include "json/write.h"

namespace qv::json {

namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<DbTableSort> {
  using T = DbTableSort;
  using Form = Record<T, JsonForm>;
  static constexpr std::string_view name = "DbTableSort";
  static constexpr auto fields =
      std::tuple{Field{"column", &T::column}, Field{"direction", &T::direction}, Field{"nulls", &T::nulls}};
};

template <>
struct JsonForm<DbTableFilterValue> {
  using T = DbTableFilterValue;
  using Form = Record<T, JsonForm>;
  static constexpr std::string_view name = "DbTableFilterValue";
  static constexpr auto fields = std::tuple{Field{"kind", &T::kind}, Field{"value", &T::value}};
};

template <>
struct JsonForm<DbTableFilter> {
  using T = DbTableFilter;
  using Form = Record<T, JsonForm>;
  static constexpr std::string_view name = "DbTableFilter";
  static constexpr auto fields = std::tuple{Field{"column", &T::column}, Field{"operator", &T::op},
                                            Field{"value", &T::value}, Field{"values", &T::values, kDefaulted}};
};

template <>
struct JsonForm<DbTableFilterExpression> {
  using T = DbTableFilterExpression;
  using Form = Tagged<T, JsonForm>;
  static constexpr std::string_view name = "DbTableFilterExpression";
  static constexpr std::string_view tag = "kind";
  // The tree is only ever an object.
  static constexpr bool kSequenceForm = false;
  static constexpr auto variants =
      std::tuple{Variant{"condition", "Condition", std::tuple{Field{"filter", &DbFilterCondition::filter}}},
                 Variant{"and", "And", std::tuple{Field{"expressions", &DbFilterAnd::expressions}}},
                 Variant{"or", "Or", std::tuple{Field{"expressions", &DbFilterOr::expressions}}}};
};

template <>
struct JsonForm<DbTablePageRequest> {
  using T = DbTablePageRequest;
  using Form = Record<T, JsonForm>;
  static constexpr std::string_view name = "DbTablePageRequest";
  static constexpr auto fields =
      std::tuple{Field{"database", &T::database},       Field{"schema", &T::schema},
                 Field{"table", &T::table},             Field{"columns", &T::columns},
                 Field{"pageSize", &T::page_size},      Field{"offset", &T::offset},
                 Field{"sorts", &T::sorts, kDefaulted}, Field{"filters", &T::filters, kDefaulted},
                 Field{"filterExpression", &T::filter_expression}};
};

template <>
struct JsonForm<DbTablePage> {
  using T = DbTablePage;
  using Form = Record<T, JsonForm>;
  static constexpr std::string_view name = "DbTablePage";
  static constexpr auto fields =
      std::tuple{Field{"columns", &T::columns},       Field{"columnTypes", &T::column_types},
                 Field{"rows", &T::rows, kRequired, With<CellRowsText>{}},
                 Field{"cellHandles", &T::cell_handles, kRequired, With<CellRowsText>{}},
                 Field{"offset", &T::offset},         Field{"pageSize", &T::page_size},
                 Field{"hasNext", &T::has_next},      Field{"total", &T::total},
                 Field{"elapsedMs", &T::elapsed_ms},  Field{"sql", &T::sql},
                 Field{"sorts", &T::sorts},           Field{"unstableOrder", &T::unstable_order},
                 Field{"details", &T::details}};
};

template <>
struct JsonForm<DbEditableSource> {
  using T = DbEditableSource;
  using Form = Record<T, JsonForm>;
  static constexpr std::string_view name = "DbEditableSource";
  static constexpr auto fields = std::tuple{Field{"schema", &T::schema}, Field{"table", &T::table},
                                            Field{"details", &T::details},
                                            Field{"columnMappings", &T::column_mappings}};
};

template <>
struct JsonForm<DbCellUpdate> {
  using T = DbCellUpdate;
  using Form = Record<T, JsonForm>;
  static constexpr std::string_view name = "DbCellUpdate";
  static constexpr auto fields =
      std::tuple{Field{"schema", &T::schema},       Field{"table", &T::table},
                 Field{"column", &T::column},       Field{"value", &T::value},
                 Field{"valueMode", &T::value_mode}, Field{"originalValue", &T::original_value},
                 Field{"primaryKey", &T::primary_key}};
};

template <>
struct JsonForm<DbRowInsertValue> {
  using T = DbRowInsertValue;
  using Form = Record<T, JsonForm>;
  static constexpr std::string_view name = "DbRowInsertValue";
  static constexpr auto fields = std::tuple{Field{"value", &T::value}, Field{"valueMode", &T::value_mode}};
};

template <>
struct JsonForm<DbRowInsert> {
  using T = DbRowInsert;
  using Form = Record<T, JsonForm>;
  static constexpr std::string_view name = "DbRowInsert";
  static constexpr auto fields =
      std::tuple{Field{"schema", &T::schema}, Field{"table", &T::table}, Field{"values", &T::values}};
};

template <>
struct JsonForm<DbRowDelete> {
  using T = DbRowDelete;
  using Form = Record<T, JsonForm>;
  static constexpr std::string_view name = "DbRowDelete";
  static constexpr auto fields =
      std::tuple{Field{"schema", &T::schema}, Field{"table", &T::table}, Field{"rowKeys", &T::row_keys}};
};

template <>
struct JsonForm<DbMutationResult> {
  using T = DbMutationResult;
  using Form = Record<T, JsonForm>;
  static constexpr std::string_view name = "DbMutationResult";
  static constexpr auto fields = std::tuple{Field{"sql", &T::sql}, Field{"affectedRows", &T::affected_rows},
                                            Field{"elapsedMs", &T::elapsed_ms}};
};

template <>
struct JsonForm<qv::DbTableSortDirection> {
  using Form = Enum<qv::DbTableSortDirection, JsonForm>;
  static constexpr std::string_view name = "DbTableSortDirection";
  static constexpr std::array variants{std::pair{qv::DbTableSortDirection::Asc, std::string_view("asc")},
                                       std::pair{qv::DbTableSortDirection::Desc, std::string_view("desc")}};
};

template <>
struct JsonForm<qv::DbTableNullsOrder> {
  using Form = Enum<qv::DbTableNullsOrder, JsonForm>;
  static constexpr std::string_view name = "DbTableNullsOrder";
  static constexpr std::array variants{std::pair{qv::DbTableNullsOrder::First, std::string_view("first")},
                                       std::pair{qv::DbTableNullsOrder::Last, std::string_view("last")}};
};

template <>
struct JsonForm<qv::DbTableFilterOperator> {
  using Form = Enum<qv::DbTableFilterOperator, JsonForm>;
  using O = qv::DbTableFilterOperator;
  static constexpr std::string_view name = "DbTableFilterOperator";
  static constexpr std::array variants{
      std::pair{O::Eq, std::string_view("eq")},           std::pair{O::Ne, std::string_view("ne")},
      std::pair{O::Gt, std::string_view("gt")},           std::pair{O::Gte, std::string_view("gte")},
      std::pair{O::Lt, std::string_view("lt")},           std::pair{O::Lte, std::string_view("lte")},
      std::pair{O::Like, std::string_view("like")},       std::pair{O::NotLike, std::string_view("notLike")},
      std::pair{O::IsNull, std::string_view("isNull")},   std::pair{O::IsNotNull, std::string_view("isNotNull")},
      std::pair{O::In, std::string_view("in")},           std::pair{O::NotIn, std::string_view("notIn")},
      std::pair{O::Between, std::string_view("between")}, std::pair{O::NotBetween, std::string_view("notBetween")}};
};

template <>
struct JsonForm<qv::DbTableFilterValueKind> {
  using Form = Enum<qv::DbTableFilterValueKind, JsonForm>;
  static constexpr std::string_view name = "DbTableFilterValueKind";
  static constexpr std::array variants{std::pair{qv::DbTableFilterValueKind::String, std::string_view("string")},
                                       std::pair{qv::DbTableFilterValueKind::Number, std::string_view("number")},
                                       std::pair{qv::DbTableFilterValueKind::Boolean, std::string_view("boolean")}};
};

template <>
struct JsonForm<qv::DbCellValueMode> {
  using Form = Enum<qv::DbCellValueMode, JsonForm>;
  static constexpr std::string_view name = "DbCellValueMode";
  static constexpr std::array variants{std::pair{qv::DbCellValueMode::Value, std::string_view("value")},
                                       std::pair{qv::DbCellValueMode::Null, std::string_view("null")},
                                       std::pair{qv::DbCellValueMode::Default, std::string_view("default")}};
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::DbTableSort)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::DbTableFilterValue)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::DbTableFilter)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::DbTableFilterExpression)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::DbTablePageRequest)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::DbTablePage)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::DbEditableSource)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::DbCellUpdate)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::DbRowInsertValue)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::DbRowInsert)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::DbRowDelete)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::DbMutationResult)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::DbTableSortDirection)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::DbTableNullsOrder)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::DbTableFilterOperator)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::DbTableFilterValueKind)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::DbCellValueMode)

}  // namespace qv::json
