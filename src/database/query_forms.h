// The JSON forms of the statement records the commands answer with: every
// key written, in its fixed order, absent values as null, lists as arrays.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "database/cell_values.h"
#include "database/query_result.h"
#include "database/script/sql_script.h"
#include "database/script_runner.h"
#include "database/sql/classify.h"
#include "json/codec_fwd.h"
#include "json/json_fwd.h"

namespace qv {

enum class DbExecutionStatus { Succeeded, Canceled };

// The answer of db_execute: status and result; a canceled one has none.
struct DbExecutionOutcome {
  std::string execution_id;
  DbExecutionStatus status = DbExecutionStatus::Succeeded;
  std::optional<DbQueryResult> result;
};

Json to_json(const DbSqlClassification& classification);
// Takes the result by value: its cell texts move into the JSON.
Json to_json(DbQueryResult result);
Json to_json(const DbCellValueChunk& chunk);
Json to_json(const DbScriptStatement& statement);
Json to_json(const DbScriptPlan& plan);
Json to_json(const DbTransactionSession& session);
Json to_json(const DbScriptProgress& progress);
Json to_json(const DbScriptResult& result);
Json execution_outcome_json(std::string_view execution_id, DbExecutionStatus status,
                            std::optional<DbQueryResult> result);

}  // namespace qv

template <>
struct qv::json::Codec<qv::DbExecutionStatus> : qv::json::Declared<qv::DbExecutionStatus> {};
QV_JSON_DECLARED(qv::DbExecutionStatus)

template <>
struct qv::json::Codec<qv::DbExecutionOutcome> : qv::json::Declared<qv::DbExecutionOutcome> {};
QV_JSON_DECLARED(qv::DbExecutionOutcome)
