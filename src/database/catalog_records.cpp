// The key tables of the catalog records, compiled once.
#include "database/catalog_records.h"

#include <string_view>
#include <tuple>

#include "json/declared_forms.h"
#include "json/json.h"

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<DbSchemaObject> {
  using T = DbSchemaObject;
  using Form = Record<T, JsonForm>;
  static constexpr std::string_view name = "DbSchemaObject";
  static constexpr auto fields = std::tuple{Field{"schema", &T::schema}, Field{"name", &T::name}, Field{"kind", &T::kind}};
};

template <>
struct JsonForm<DbColumn> {
  using T = DbColumn;
  using Form = Record<T, JsonForm>;
  static constexpr std::string_view name = "DbColumn";
  static constexpr auto fields =
      std::tuple{Field{"name", &T::name}, Field{"dataType", &T::data_type}, Field{"nullable", &T::nullable},
                 Field{"default", &T::default_value}, Field{"allowedValues", &T::allowed_values}};
};

template <>
struct JsonForm<DbConstraint> {
  using T = DbConstraint;
  using Form = Record<T, JsonForm>;
  static constexpr std::string_view name = "DbConstraint";
  static constexpr auto fields = std::tuple{Field{"name", &T::name}, Field{"kind", &T::kind},
                                            Field{"columns", &T::columns}, Field{"reference", &T::reference}};
};

template <>
struct JsonForm<DbIndex> {
  using T = DbIndex;
  using Form = Record<T, JsonForm>;
  static constexpr std::string_view name = "DbIndex";
  static constexpr auto fields = std::tuple{Field{"name", &T::name}, Field{"unique", &T::unique},
                                            Field{"columns", &T::columns}, Field{"definition", &T::definition}};
};

template <>
struct JsonForm<DbTableDetails> {
  using T = DbTableDetails;
  using Form = Record<T, JsonForm>;
  static constexpr std::string_view name = "DbTableDetails";
  static constexpr auto fields = std::tuple{Field{"columns", &T::columns}, Field{"constraints", &T::constraints},
                                            Field{"indexes", &T::indexes}};
};

template <>
struct JsonForm<DbTableDdl> {
  using T = DbTableDdl;
  using Form = Record<T, JsonForm>;
  static constexpr std::string_view name = "DbTableDdl";
  static constexpr auto fields = std::tuple{Field{"sql", &T::sql}, Field{"warnings", &T::warnings}};
};

template <>
struct JsonForm<DbCompletionObject> {
  using T = DbCompletionObject;
  using Form = Record<T, JsonForm>;
  static constexpr std::string_view name = "DbCompletionObject";
  static constexpr auto fields =
      std::tuple{Field{"schema", &T::schema}, Field{"name", &T::name}, Field{"kind", &T::kind},
                 Field{"qualifiedName", &T::qualified_name}, Field{"columns", &T::columns}};
};

template <>
struct JsonForm<DbCompletionCatalog> {
  using T = DbCompletionCatalog;
  using Form = Record<T, JsonForm>;
  static constexpr std::string_view name = "DbCompletionCatalog";
  static constexpr auto fields =
      std::tuple{Field{"engine", &T::engine},   Field{"database", &T::database},
                 Field{"schema", &T::schema},   Field{"identifierQuote", &T::identifier_quote},
                 Field{"schemas", &T::schemas}, Field{"objects", &T::objects},
                 Field{"routines", &T::routines}};
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::DbSchemaObject)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::DbColumn)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::DbConstraint)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::DbIndex)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::DbTableDetails)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::DbTableDdl)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::DbCompletionObject)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::DbCompletionCatalog)

}  // namespace qv::json
