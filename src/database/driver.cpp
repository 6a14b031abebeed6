#include "database/driver.h"

namespace qv {

void DbDriverConnection::begin() { query_text("BEGIN")->next(); }
void DbDriverConnection::commit() { query_text("COMMIT")->next(); }
void DbDriverConnection::rollback() { query_text("ROLLBACK")->next(); }
void DbDriverConnection::reset_session(DbDeadline /*deadline*/) {
  throw DbError(DbErrorCase::Other, "this engine's sessions are not reset");
}

namespace {

// A pipeline of two statements read as a pair.
class PipelinedPair final : public DbReadPair {
 public:
  PipelinedPair(std::unique_ptr<DbPipeline> pipeline, const CancellationToken* cancel)
      : pipeline_(std::move(pipeline)), cancel_(cancel), first_(&pipeline_->next(cancel)) {}

  DbRows& first() override { return *first_; }
  DbRows& second() override {
    if (!second_) {
      if (second_asked_) throw DbError(DbErrorCase::Other, "the second statement's rows were already read");
      second_asked_ = true;
      second_ = &pipeline_->next(cancel_);
    }
    return *second_;
  }

 private:
  std::unique_ptr<DbPipeline> pipeline_;
  const CancellationToken* cancel_;
  DbRows* first_;
  DbRows* second_ = nullptr;
  bool second_asked_ = false;
};

}  // namespace

std::unique_ptr<DbReadPair> DbDriverConnection::query_pair(std::string_view first,
                                                           std::span<const DbParam> first_params,
                                                           std::string_view second,
                                                           std::span<const DbParam> second_params,
                                                           const CancellationToken* cancel) {
  const DbPipelined then[] = {{second, second_params}};
  std::unique_ptr<DbPipeline> pipeline = query_pipeline(first, first_params, then, false);
  if (!pipeline) return nullptr;
  return std::make_unique<PipelinedPair>(std::move(pipeline), cancel);
}

std::unique_ptr<DbConnector> make_connector(DbConnectSettings settings) {
  switch (settings.engine) {
    case DbEngine::Postgres: return make_postgres_connector(std::move(settings));
    case DbEngine::Mysql: return make_mysql_connector(std::move(settings));
    case DbEngine::Sqlite: return make_sqlite_connector(std::move(settings));
  }
  throw DbError(DbErrorCase::Configuration, "unknown engine");
}

std::optional<std::string> query_first_text(DbDriverConnection& connection, std::string_view sql) {
  std::unique_ptr<DbRows> rows = connection.query(sql, {});
  if (!rows->next() || rows->columns().empty()) return std::nullopt;
  std::optional<std::string> text = rows->get_text(0);
  while (rows->next()) {
  }
  return text;
}

std::uint64_t execute_statement(DbDriverConnection& connection, std::string_view sql,
                                std::span<const DbParam> params) {
  std::unique_ptr<DbRows> rows = connection.query(sql, params);
  while (rows->next()) {
  }
  return rows->affected_rows();
}

}  // namespace qv
