#include "database/query_forms.h"

#include "database/query_forms_json.h"
#include "json/json.h"

namespace qv {
namespace {

// The cells move into the JSON: a result's texts can run to many megabytes.
Json rows_json(std::vector<DbCellRow>& rows) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(rows.size());
  for (DbCellRow& row : rows) {
    Json cells = Json::array();
    cells.get_ref<Json::array_t&>().reserve(row.size());
    for (auto& cell : row) cells.push_back(cell ? Json(std::move(*cell)) : Json(nullptr));
    out.push_back(std::move(cells));
  }
  return out;
}

}  // namespace

Json to_json(const DbSqlClassification& classification) { return json::encode(classification); }

Json to_json(DbQueryResult result) {
  Json out = Json::object();
  out["columns"] = std::move(result.columns);
  out["columnTypes"] = std::move(result.column_types);
  out["rows"] = rows_json(result.rows);
  out["cellHandles"] = rows_json(result.cell_handles);
  out["truncated"] = result.truncated;
  out["affectedRows"] = result.affected_rows ? Json(*result.affected_rows) : Json(nullptr);
  out["elapsedMs"] = result.elapsed_ms;
  // Whether a result can be edited in place is told by its own command.
  out["editableSource"] = nullptr;
  return out;
}

Json to_json(const DbCellValueChunk& chunk) { return json::encode(chunk); }

Json to_json(const DbScriptStatement& statement) { return json::encode(statement); }

Json to_json(const DbScriptPlan& plan) { return json::encode(plan); }

Json to_json(const DbTransactionSession& session) { return json::encode(session); }

Json to_json(const DbScriptProgress& progress) { return json::encode(progress); }

Json to_json(const DbScriptResult& result) { return json::encode(result); }

Json execution_outcome_json(std::string_view execution_id, DbExecutionStatus status,
                            std::optional<DbQueryResult> result) {
  Json out = Json::object();
  out["executionId"] = std::string(execution_id);
  out["status"] = status == DbExecutionStatus::Succeeded ? "succeeded" : "canceled";
  out["result"] = result ? to_json(std::move(*result)) : Json(nullptr);
  return out;
}

}  // namespace qv

qv::Json qv::json::Codec<qv::DbScriptStatementResult>::encode(const DbScriptStatementResult& entry) {
  Json out = Json::object();
  out["plan"] = json::encode(entry.plan);
  out["status"] = json::encode(entry.status);
  out["result"] = entry.result ? to_json(*entry.result) : Json(nullptr);
  out["error"] = entry.error ? to_json(*entry.error) : Json(nullptr);
  out["elapsedMs"] = entry.elapsed_ms;
  return out;
}
