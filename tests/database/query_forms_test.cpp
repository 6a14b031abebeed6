// The statement records as the commands answer with them: every key, in its
// order, absent values as null.
#include <gtest/gtest.h>

#include <string>

#include "database/query_forms.h"
#include "errors/app_error.h"
#include "json/json.h"
#include "json/write.h"

namespace qv {
// Named, not anonymous: the suite is built with the others in one unit.
namespace query_forms_test {

struct FormCase {
  std::string what;
  Json produced;
  std::string expected;
};

DbSqlClassification classification(std::string statement, bool reads_only, bool dangerous) {
  DbSqlClassification out;
  out.statement = std::move(statement);
  out.reads_only = reads_only;
  out.dangerous = dangerous;
  out.fetches_rows = true;  // never written
  return out;
}

DbScriptStatement statement(std::uint64_t index) {
  DbScriptStatement out;
  out.index = index;
  out.start_offset = 10;
  out.end_offset = 18;
  out.start_line = 2;
  out.start_column = 1;
  out.end_line = 2;
  out.end_column = 9;
  out.classification = classification("delete", false, true);
  return out;
}

DbScriptPlan plan() {
  DbScriptPlan out;
  out.statement_count = 1;
  out.reads_only = false;
  out.has_writes = true;
  out.dangerous = true;
  out.transaction_control = 2;
  out.parse_ms = 3;
  out.classify_ms = 4;
  out.statements = {statement(1)};
  return out;
}

DbQueryResult result() {
  DbQueryResult out;
  out.columns = {"a", "b"};
  out.column_types = {"int4", "text"};
  out.rows = {{std::string("1"), std::nullopt}};
  out.cell_handles = {{std::nullopt, std::string("h1")}};
  out.truncated = true;
  out.elapsed_ms = 5;
  return out;
}

DbTransactionSession session(DbTransactionStatus status) {
  DbTransactionSession out;
  out.transaction_id = "t1";
  out.database = "shop";
  out.started_at = "2026-01-02T03:04:05.000+00:00";
  out.status = status;
  return out;
}

constexpr const char* kStatementJson =
    R"({"index":1,"startOffset":10,"endOffset":18,"startLine":2,"startColumn":1,"endLine":2,"endColumn":9,)"
    R"("classification":{"readsOnly":false,"dangerous":true,"statement":"delete"}})";
const std::string kPlanJson =
    std::string(R"({"statementCount":1,"readsOnly":false,"hasWrites":true,"dangerous":true,"transactionControl":2,)"
                R"("parseMs":3,"classifyMs":4,"statements":[)") +
    kStatementJson + "]}";
constexpr const char* kResultJson =
    R"({"columns":["a","b"],"columnTypes":["int4","text"],"rows":[["1",null]],"cellHandles":[[null,"h1"]],)"
    R"("truncated":true,"affectedRows":null,"elapsedMs":5,"editableSource":null})";

TEST(QueryForms, EveryKeyInItsOrderAndAbsentValuesAsNull) {
  DbCellValueChunk chunk;
  chunk.data = "QUJD";
  chunk.encoding = "base64";
  chunk.binary = true;
  chunk.total_size = 3;
  chunk.next_offset = 3;
  chunk.complete = true;
  chunk.sha256 = "ab";

  DbScriptProgress progress;
  progress.execution_id = "e1";
  progress.statement_index = 2;
  progress.statement_count = 3;
  progress.status = DbScriptStatementStatus::Canceled;

  DbScriptResult bare;
  bare.execution_id = "e2";
  bare.status = DbScriptRunStatus::Canceled;
  bare.elapsed_ms = 9;

  DbScriptResult full;
  full.execution_id = "e3";
  full.status = DbScriptRunStatus::Failed;
  full.plan = plan();
  DbScriptStatementResult passed;
  passed.plan = statement(1);
  passed.status = DbScriptStatementStatus::Passed;
  passed.result = result();
  passed.elapsed_ms = 6;
  DbScriptStatementResult failed;
  failed.plan = statement(1);
  failed.status = DbScriptStatementStatus::Failed;
  failed.error = validation_error("falhou");
  DbScriptStatementResult skipped;
  skipped.plan = statement(1);
  full.statements = {passed, failed, skipped};
  full.transaction = session(DbTransactionStatus::Failed);
  full.elapsed_ms = 7;

  DbQueryResult written = result();
  written.affected_rows = 4;

  const FormCase cases[] = {
      {"classification", to_json(classification("select", true, false)),
       R"({"readsOnly":true,"dangerous":false,"statement":"select"})"},
      {"chunk", to_json(chunk),
       R"({"data":"QUJD","encoding":"base64","binary":true,"totalSize":3,"nextOffset":3,"complete":true,)"
       R"("sha256":"ab"})"},
      {"statement", to_json(statement(1)), kStatementJson},
      {"plan", to_json(plan()), kPlanJson},
      {"empty plan", to_json(DbScriptPlan{}),
       R"({"statementCount":0,"readsOnly":true,"hasWrites":false,"dangerous":false,"transactionControl":0,)"
       R"("parseMs":0,"classifyMs":0,"statements":[]})"},
      {"active session", to_json(session(DbTransactionStatus::Active)),
       R"({"transactionId":"t1","status":"active","database":"shop","startedAt":"2026-01-02T03:04:05.000+00:00"})"},
      {"failed session", to_json(session(DbTransactionStatus::Failed)),
       R"({"transactionId":"t1","status":"failed","database":"shop","startedAt":"2026-01-02T03:04:05.000+00:00"})"},
      {"progress", to_json(progress), R"({"executionId":"e1","statementIndex":2,"statementCount":3,"status":"canceled"})"},
      {"query result", to_json(result()), kResultJson},
      {"write result", to_json(written),
       R"({"columns":["a","b"],"columnTypes":["int4","text"],"rows":[["1",null]],"cellHandles":[[null,"h1"]],)"
       R"("truncated":true,"affectedRows":4,"elapsedMs":5,"editableSource":null})"},
      {"bare script result", to_json(bare),
       R"({"executionId":"e2","status":"canceled","plan":{"statementCount":0,"readsOnly":true,"hasWrites":false,)"
       R"("dangerous":false,"transactionControl":0,"parseMs":0,"classifyMs":0,"statements":[]},"statements":[],)"
       R"("transaction":null,"elapsedMs":9})"},
      {"script result", to_json(full),
       std::string(R"({"executionId":"e3","status":"failed","plan":)") + kPlanJson + R"(,"statements":[{"plan":)" +
           kStatementJson + R"(,"status":"passed","result":)" + kResultJson +
           R"(,"error":null,"elapsedMs":6},{"plan":)" + kStatementJson +
           R"(,"status":"failed","result":null,"error":{"kind":"validation","message":"falhou","suggestion":null},)"
           R"("elapsedMs":0},{"plan":)" +
           kStatementJson +
           R"(,"status":"skipped","result":null,"error":null,"elapsedMs":0}],"transaction":{"transactionId":"t1",)"
           R"("status":"failed","database":"shop","startedAt":"2026-01-02T03:04:05.000+00:00"},"elapsedMs":7})"},
      {"succeeded execution", execution_outcome_json("e4", DbExecutionStatus::Succeeded, result()),
       std::string(R"({"executionId":"e4","status":"succeeded","result":)") + kResultJson + "}"},
      {"canceled execution", execution_outcome_json("e5", DbExecutionStatus::Canceled, std::nullopt),
       R"({"executionId":"e5","status":"canceled","result":null})"},
  };
  for (const FormCase& c : cases) EXPECT_EQ(json::write_compact(c.produced), c.expected) << c.what;
}

}  // namespace query_forms_test
}  // namespace qv
