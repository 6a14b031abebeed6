// Running a prepared SQL script on one connection of the window's pool:
// guards before anything is sent, then the statements one after the other
// with a progress event each, stopped by the first failure or a
// cancellation. A transaction the script leaves open continues as a
// transaction session; otherwise the connection is closed, never reused.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/manager.h"
#include "database/script/sql_script.h"

namespace qv {

enum class DbScriptStatementStatus { Running, Passed, Failed, Skipped, Canceled };
enum class DbScriptRunStatus { Succeeded, Failed, Canceled };

struct DbScriptProgress {
  std::string execution_id;
  std::uint64_t statement_index = 0;
  std::uint64_t statement_count = 0;
  DbScriptStatementStatus status = DbScriptStatementStatus::Running;
};

struct DbScriptStatementResult {
  DbScriptStatement plan;
  DbScriptStatementStatus status = DbScriptStatementStatus::Skipped;
  std::optional<DbQueryResult> result;
  std::optional<AppError> error;
  std::uint64_t elapsed_ms = 0;
};

struct DbScriptResult {
  std::string execution_id;
  DbScriptRunStatus status = DbScriptRunStatus::Succeeded;
  DbScriptPlan plan;
  std::vector<DbScriptStatementResult> statements;
  std::optional<DbTransactionSession> transaction;
  std::uint64_t elapsed_ms = 0;
};

// Told of each statement as it starts; a failure to deliver is the sink's.
using DbScriptProgressSink = std::function<void(const DbScriptProgress&)>;

inline constexpr std::uint64_t kDbScriptDefaultRows = 5000;

// One whole run. Throws AppError when a guard refuses the script or when a
// transaction it leaves open cannot be kept; every other outcome, failed
// and canceled statements included, is the result.
DbScriptResult run_sql_script(const std::shared_ptr<DatabaseManager>& manager, const DbConnectionKey& connection_key,
                              const std::string& execution_id, const std::string& sql, std::uint64_t max_rows,
                              bool confirmed, const DbScriptProgressSink& progress);

}  // namespace qv
