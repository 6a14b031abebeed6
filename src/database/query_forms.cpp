#include "database/query_forms.h"

#include "database/query_forms_json.h"
#include "json/declared_forms.h"
#include "json/json.h"

namespace qv {

Json to_json(const DbSqlClassification& classification) { return json::encode(classification); }

Json to_json(DbQueryResult result) { return json::encode(std::move(result)); }

Json to_json(const DbCellValueChunk& chunk) { return json::encode(chunk); }

Json to_json(const DbScriptStatement& statement) { return json::encode(statement); }

Json to_json(const DbScriptPlan& plan) { return json::encode(plan); }

Json to_json(const DbTransactionSession& session) { return json::encode(session); }

Json to_json(const DbScriptProgress& progress) { return json::encode(progress); }

Json to_json(const DbScriptResult& result) { return json::encode(result); }

Json execution_outcome_json(std::string_view execution_id, DbExecutionStatus status,
                            std::optional<DbQueryResult> result) {
  return json::encode(DbExecutionOutcome{std::string(execution_id), status, std::move(result)});
}

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

struct QueryResultForm;
struct ExecutionOutcomeForm;

template <>
struct JsonForm<qv::DbQueryResult> {
  using Form = QueryResultForm;
  static constexpr std::string_view name = "DbQueryResult";
  static constexpr auto fields = std::tuple{
      Field{"columns", &DbQueryResult::columns},
      Field{"columnTypes", &DbQueryResult::column_types},
      Field{"rows", &DbQueryResult::rows},
      Field{"cellHandles", &DbQueryResult::cell_handles},
      Field{"truncated", &DbQueryResult::truncated},
      Field{"affectedRows", &DbQueryResult::affected_rows},
      Field{"elapsedMs", &DbQueryResult::elapsed_ms},
  };
};

template <>
struct JsonForm<qv::DbExecutionStatus> {
  using Form = Enum<qv::DbExecutionStatus, JsonForm>;
  static constexpr std::string_view name = "DbExecutionStatus";
  static constexpr std::array variants{
      std::pair{DbExecutionStatus::Succeeded, std::string_view("succeeded")},
      std::pair{DbExecutionStatus::Canceled, std::string_view("canceled")},
  };
};

template <>
struct JsonForm<qv::DbExecutionOutcome> {
  using Form = ExecutionOutcomeForm;
  static constexpr std::string_view name = "DbExecutionOutcome";
  static constexpr auto fields = std::tuple{
      Field{"executionId", &DbExecutionOutcome::execution_id},
      Field{"status", &DbExecutionOutcome::status},
      Field{"result", &DbExecutionOutcome::result},
  };
};

// The cells move into the JSON: a result's texts can run to many megabytes,
// and the sequence form copies what it writes.
Json rows_json(std::vector<DbCellRow>& rows) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(rows.size());
  for (DbCellRow& row : rows) {
    Json cells = Json::array();
    cells.get_ref<Json::array_t&>().reserve(row.size());
    for (auto& cell : row) cells.push_back(cell ? Json(std::move(*cell)) : Json(nullptr));
    out.push_back(std::move(cells));
  }
  rows.clear();
  return out;
}

// The fields as the table lists them, then "editableSource", always null:
// whether a result can be edited in place is told by its own command. A
// result given up has its cells moved into their places instead of copied.
struct QueryResultForm {
  using Fields = Record<DbQueryResult, JsonForm<DbQueryResult>>;
  static std::string expected() { return Fields::expected(); }
  static DbQueryResult decode(const Node& node) { return Fields::decode(node); }
  static Json encode(const DbQueryResult& result) {
    Json out = with_room();
    detail::encode_fields(out, JsonForm<DbQueryResult>::fields, result);
    return finish(std::move(out));
  }
  static Json encode(DbQueryResult&& result) {
    Json rows = rows_json(result.rows);
    Json handles = rows_json(result.cell_handles);
    Json out = with_room();
    detail::encode_fields(out, JsonForm<DbQueryResult>::fields, std::move(result));
    out["rows"] = std::move(rows);
    out["cellHandles"] = std::move(handles);
    return finish(std::move(out));
  }

 private:
  // Every member's place is made before the first is written: an object's
  // members cannot move when its storage grows (their keys are constant), so
  // growing it afterwards would copy every row.
  static Json with_room() {
    Json out = Json::object();
    out.get_ref<Json::object_t&>().reserve(std::tuple_size_v<decltype(JsonForm<DbQueryResult>::fields)> + 1);
    return out;
  }
  static Json finish(Json out) {
    detail::append_member(out, "editableSource", Json(nullptr));
    return out;
  }
};

// A result given up moves into the answer, as the result form moves its
// cells; the optional form alone would copy it.
struct ExecutionOutcomeForm {
  using Fields = Record<DbExecutionOutcome, JsonForm<DbExecutionOutcome>>;
  static std::string expected() { return Fields::expected(); }
  static DbExecutionOutcome decode(const Node& node) { return Fields::decode(node); }
  static Json encode(const DbExecutionOutcome& outcome) { return Fields::encode(outcome); }
  static Json encode(DbExecutionOutcome&& outcome) {
    Json result = outcome.result ? json::encode(std::move(*outcome.result)) : Json(nullptr);
    outcome.result.reset();
    Json out = Fields::encode(std::move(outcome));
    out["result"] = std::move(result);
    return out;
  }
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::DbQueryResult)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::DbExecutionStatus)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::DbExecutionOutcome)

}  // namespace qv::json
