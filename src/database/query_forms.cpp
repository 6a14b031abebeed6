#include "database/query_forms.h"

#include "json/json.h"

namespace qv {
namespace {

Json rows_json(const std::vector<DbCellRow>& rows) {
  Json out = Json::array();
  for (const DbCellRow& row : rows) {
    Json cells = Json::array();
    for (const auto& cell : row) cells.push_back(cell ? Json(*cell) : Json(nullptr));
    out.push_back(std::move(cells));
  }
  return out;
}

}  // namespace

Json to_json(const DbSqlClassification& classification) {
  Json out = Json::object();
  out["readsOnly"] = classification.reads_only;
  out["dangerous"] = classification.dangerous;
  out["statement"] = classification.statement;
  return out;
}

Json to_json(const DbQueryResult& result) {
  Json out = Json::object();
  out["columns"] = result.columns;
  out["columnTypes"] = result.column_types;
  out["rows"] = rows_json(result.rows);
  out["cellHandles"] = rows_json(result.cell_handles);
  out["truncated"] = result.truncated;
  out["affectedRows"] = result.affected_rows ? Json(*result.affected_rows) : Json(nullptr);
  out["elapsedMs"] = result.elapsed_ms;
  // Whether a result can be edited in place is told by its own command.
  out["editableSource"] = nullptr;
  return out;
}

Json to_json(const DbCellValueChunk& chunk) {
  Json out = Json::object();
  out["data"] = chunk.data;
  out["encoding"] = chunk.encoding;
  out["binary"] = chunk.binary;
  out["totalSize"] = chunk.total_size;
  out["nextOffset"] = chunk.next_offset;
  out["complete"] = chunk.complete;
  out["sha256"] = chunk.sha256;
  return out;
}

Json execution_outcome_json(std::string_view execution_id, DbExecutionStatus status,
                            const std::optional<DbQueryResult>& result) {
  Json out = Json::object();
  out["executionId"] = std::string(execution_id);
  out["status"] = status == DbExecutionStatus::Succeeded ? "succeeded" : "canceled";
  out["result"] = result ? to_json(*result) : Json(nullptr);
  return out;
}

}  // namespace qv
