// The codecs of the statement records the commands answer with, for the
// files that encode them: every key written, in its fixed order, absent values
// as null.
#pragma once

#include "database/cell_values.h"
#include "database/manager.h"
#include "database/script/sql_script.h"
#include "database/script_runner.h"
#include "database/sql/classify.h"
#include "errors/app_error_json.h"
#include "json/decode.h"

// Written without `fetchesRows`: how a statement is run is the back end's own
// choice.
template <>
struct qv::json::Codec<qv::DbSqlClassification> : qv::json::Record<qv::DbSqlClassification> {
  static constexpr std::string_view name = "DbSqlClassification";
  static constexpr auto fields = std::tuple{
      Field{"readsOnly", &DbSqlClassification::reads_only},
      Field{"dangerous", &DbSqlClassification::dangerous},
      Field{"statement", &DbSqlClassification::statement},
  };
};

template <>
struct qv::json::Codec<qv::DbCellValueChunk> : qv::json::Record<qv::DbCellValueChunk> {
  static constexpr std::string_view name = "DbCellValueChunk";
  static constexpr auto fields = std::tuple{
      Field{"data", &DbCellValueChunk::data},
      Field{"encoding", &DbCellValueChunk::encoding},
      Field{"binary", &DbCellValueChunk::binary},
      Field{"totalSize", &DbCellValueChunk::total_size},
      Field{"nextOffset", &DbCellValueChunk::next_offset},
      Field{"complete", &DbCellValueChunk::complete},
      Field{"sha256", &DbCellValueChunk::sha256},
  };
};

template <>
struct qv::json::Codec<qv::DbScriptStatement> : qv::json::Record<qv::DbScriptStatement> {
  static constexpr std::string_view name = "DbScriptStatement";
  static constexpr auto fields = std::tuple{
      Field{"index", &DbScriptStatement::index},
      Field{"startOffset", &DbScriptStatement::start_offset},
      Field{"endOffset", &DbScriptStatement::end_offset},
      Field{"startLine", &DbScriptStatement::start_line},
      Field{"startColumn", &DbScriptStatement::start_column},
      Field{"endLine", &DbScriptStatement::end_line},
      Field{"endColumn", &DbScriptStatement::end_column},
      Field{"classification", &DbScriptStatement::classification},
  };
};

template <>
struct qv::json::Codec<qv::DbScriptPlan> : qv::json::Record<qv::DbScriptPlan> {
  static constexpr std::string_view name = "DbScriptPlan";
  static constexpr auto fields = std::tuple{
      Field{"statementCount", &DbScriptPlan::statement_count},
      Field{"readsOnly", &DbScriptPlan::reads_only},
      Field{"hasWrites", &DbScriptPlan::has_writes},
      Field{"dangerous", &DbScriptPlan::dangerous},
      Field{"transactionControl", &DbScriptPlan::transaction_control},
      Field{"parseMs", &DbScriptPlan::parse_ms},
      Field{"classifyMs", &DbScriptPlan::classify_ms},
      Field{"statements", &DbScriptPlan::statements},
  };
};

template <>
struct qv::json::Codec<qv::DbTransactionStatus> : qv::json::Enum<qv::DbTransactionStatus> {
  static constexpr std::string_view name = "DbTransactionStatus";
  static constexpr std::array variants{
      std::pair{DbTransactionStatus::Active, std::string_view("active")},
      std::pair{DbTransactionStatus::Failed, std::string_view("failed")},
  };
};

template <>
struct qv::json::Codec<qv::DbTransactionSession> : qv::json::Record<qv::DbTransactionSession> {
  static constexpr std::string_view name = "DbTransactionSession";
  static constexpr auto fields = std::tuple{
      Field{"transactionId", &DbTransactionSession::transaction_id},
      Field{"status", &DbTransactionSession::status},
      Field{"database", &DbTransactionSession::database},
      Field{"startedAt", &DbTransactionSession::started_at},
  };
};

template <>
struct qv::json::Codec<qv::DbScriptStatementStatus> : qv::json::Enum<qv::DbScriptStatementStatus> {
  static constexpr std::string_view name = "DbScriptStatementStatus";
  static constexpr std::array variants{
      std::pair{DbScriptStatementStatus::Running, std::string_view("running")},
      std::pair{DbScriptStatementStatus::Passed, std::string_view("passed")},
      std::pair{DbScriptStatementStatus::Failed, std::string_view("failed")},
      std::pair{DbScriptStatementStatus::Skipped, std::string_view("skipped")},
      std::pair{DbScriptStatementStatus::Canceled, std::string_view("canceled")},
  };
};

template <>
struct qv::json::Codec<qv::DbScriptRunStatus> : qv::json::Enum<qv::DbScriptRunStatus> {
  static constexpr std::string_view name = "DbScriptRunStatus";
  static constexpr std::array variants{
      std::pair{DbScriptRunStatus::Succeeded, std::string_view("succeeded")},
      std::pair{DbScriptRunStatus::Failed, std::string_view("failed")},
      std::pair{DbScriptRunStatus::Canceled, std::string_view("canceled")},
  };
};

template <>
struct qv::json::Codec<qv::DbScriptProgress> : qv::json::Record<qv::DbScriptProgress> {
  static constexpr std::string_view name = "DbScriptProgress";
  static constexpr auto fields = std::tuple{
      Field{"executionId", &DbScriptProgress::execution_id},
      Field{"statementIndex", &DbScriptProgress::statement_index},
      Field{"statementCount", &DbScriptProgress::statement_count},
      Field{"status", &DbScriptProgress::status},
  };
};

// Written only, as the error it may carry.
template <>
struct qv::json::Codec<qv::DbScriptStatementResult> : qv::json::Record<qv::DbScriptStatementResult> {
  static constexpr std::string_view name = "DbScriptStatementResult";
  static constexpr auto fields = std::tuple{
      Field{"plan", &DbScriptStatementResult::plan},
      Field{"status", &DbScriptStatementResult::status},
      Field{"result", &DbScriptStatementResult::result},
      Field{"error", &DbScriptStatementResult::error},
      Field{"elapsedMs", &DbScriptStatementResult::elapsed_ms},
  };
};

template <>
struct qv::json::Codec<qv::DbScriptResult> : qv::json::Record<qv::DbScriptResult> {
  static constexpr std::string_view name = "DbScriptResult";
  static constexpr auto fields = std::tuple{
      Field{"executionId", &DbScriptResult::execution_id},
      Field{"status", &DbScriptResult::status},
      Field{"plan", &DbScriptResult::plan},
      Field{"statements", &DbScriptResult::statements},
      Field{"transaction", &DbScriptResult::transaction},
      Field{"elapsedMs", &DbScriptResult::elapsed_ms},
  };
};
