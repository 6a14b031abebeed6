#include "database/query_forms.h"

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

Json to_json(const DbSqlClassification& classification) {
  Json out = Json::object();
  out["readsOnly"] = classification.reads_only;
  out["dangerous"] = classification.dangerous;
  out["statement"] = classification.statement;
  return out;
}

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

Json to_json(const DbScriptStatement& statement) {
  Json out = Json::object();
  out["index"] = statement.index;
  out["startOffset"] = statement.start_offset;
  out["endOffset"] = statement.end_offset;
  out["startLine"] = statement.start_line;
  out["startColumn"] = statement.start_column;
  out["endLine"] = statement.end_line;
  out["endColumn"] = statement.end_column;
  out["classification"] = to_json(statement.classification);
  return out;
}

Json to_json(const DbScriptPlan& plan) {
  Json out = Json::object();
  out["statementCount"] = plan.statement_count;
  out["readsOnly"] = plan.reads_only;
  out["hasWrites"] = plan.has_writes;
  out["dangerous"] = plan.dangerous;
  out["transactionControl"] = plan.transaction_control;
  out["parseMs"] = plan.parse_ms;
  out["classifyMs"] = plan.classify_ms;
  Json statements = Json::array();
  for (const DbScriptStatement& statement : plan.statements) statements.push_back(to_json(statement));
  out["statements"] = std::move(statements);
  return out;
}

Json to_json(const DbTransactionSession& session) {
  Json out = Json::object();
  out["transactionId"] = session.transaction_id;
  out["status"] = session.status == DbTransactionStatus::Active ? "active" : "failed";
  out["database"] = session.database;
  out["startedAt"] = session.started_at;
  return out;
}

namespace {

std::string_view status_word(DbScriptStatementStatus status) {
  switch (status) {
    case DbScriptStatementStatus::Running: return "running";
    case DbScriptStatementStatus::Passed: return "passed";
    case DbScriptStatementStatus::Failed: return "failed";
    case DbScriptStatementStatus::Skipped: return "skipped";
    case DbScriptStatementStatus::Canceled: return "canceled";
  }
  return "failed";
}

std::string_view status_word(DbScriptRunStatus status) {
  switch (status) {
    case DbScriptRunStatus::Succeeded: return "succeeded";
    case DbScriptRunStatus::Failed: return "failed";
    case DbScriptRunStatus::Canceled: return "canceled";
  }
  return "failed";
}

}  // namespace

Json to_json(const DbScriptProgress& progress) {
  Json out = Json::object();
  out["executionId"] = progress.execution_id;
  out["statementIndex"] = progress.statement_index;
  out["statementCount"] = progress.statement_count;
  out["status"] = status_word(progress.status);
  return out;
}

Json to_json(const DbScriptResult& result) {
  Json out = Json::object();
  out["executionId"] = result.execution_id;
  out["status"] = status_word(result.status);
  out["plan"] = to_json(result.plan);
  Json statements = Json::array();
  for (const DbScriptStatementResult& entry : result.statements) {
    Json item = Json::object();
    item["plan"] = to_json(entry.plan);
    item["status"] = status_word(entry.status);
    item["result"] = entry.result ? to_json(*entry.result) : Json(nullptr);
    item["error"] = entry.error ? to_json(*entry.error) : Json(nullptr);
    item["elapsedMs"] = entry.elapsed_ms;
    statements.push_back(std::move(item));
  }
  out["statements"] = std::move(statements);
  out["transaction"] = result.transaction ? to_json(*result.transaction) : Json(nullptr);
  out["elapsedMs"] = result.elapsed_ms;
  return out;
}

Json execution_outcome_json(std::string_view execution_id, DbExecutionStatus status,
                            std::optional<DbQueryResult> result) {
  Json out = Json::object();
  out["executionId"] = std::string(execution_id);
  out["status"] = status == DbExecutionStatus::Succeeded ? "succeeded" : "canceled";
  out["result"] = result ? to_json(std::move(*result)) : Json(nullptr);
  return out;
}

}  // namespace qv
