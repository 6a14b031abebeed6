#include "database/query.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>

#include "database/cells/row_decoding.h"
#include "database/errors.h"
#include "database/function_names.h"
#include "database/metadata_queue.h"
#include "database/sql/functions.h"
#include "errors/app_error.h"
#include "runtime/deadline.h"
#include "runtime/task_pool.h"
#include "runtime/timer.h"
#include "text/unicode.h"

namespace qv {

const std::string_view kDbLifecycleRefusal =
    "Use os controles de transação para iniciar, confirmar ou reverter. O editor não executa comandos de lifecycle "
    "como SQL bruto.";

const std::string_view kDbReadOnlyRefusal =
    "Esta conexão está em modo somente-leitura. Desative o modo na edição da conexão para executar comandos de "
    "escrita.";

const std::string_view kDbUncertainReadOnlyRefusal =
    "Esta conexão está em modo somente-leitura e este SQL não pode ser lido com certeza como o servidor o lerá. "
    "Reescreva-o sem a forma incomum (UESCAPE, texto ou $ colado a um número, tabulação vertical) para executar.";

namespace {

using Clock = std::chrono::steady_clock;

// Reads that moved at least this many bytes of values hand the freed heap
// back when they end.
constexpr std::uint64_t kDbLargeReadBytes = 16u << 20;

// A read's statement: prepared where the engine can, else (MySQL's
// statements that cannot be prepared) through the text protocol. The user's
// text is never kept prepared: its names are looked up anew on every run, so
// a table created since in a schema searched first is the one read.
std::unique_ptr<DbRows> start_read(DbDriverConnection& connection, std::string_view sql, const CancellationToken& stop,
                                   bool& text_protocol) {
  try {
    return connection.query(sql, {}, &stop);
  } catch (const DbError& failure) {
    const bool unpreparable = connection.engine() == DbEngine::Mysql && failure.server && failure.server->code == "1295";
    if (!unpreparable) throw;
  }
  text_protocol = true;
  return connection.query_text(sql, &stop);
}

void run_plain(DbDriverConnection& connection, std::string_view sql, const CancellationToken* stop) {
  std::unique_ptr<DbRows> rows = connection.query_text(sql, stop);
  while (rows->next()) {
  }
}

// Puts the leased connection in the read-only state for one read.
void begin_read_only(DbDriverConnection& connection, const CancellationToken& stop) {
  switch (connection.engine()) {
    case DbEngine::Postgres:
      run_plain(connection, "BEGIN READ ONLY", &stop);
      break;
    case DbEngine::Mysql:
      run_plain(connection, "START TRANSACTION READ ONLY", &stop);
      break;
    case DbEngine::Sqlite:
      run_plain(connection, "PRAGMA query_only = ON", &stop);
      break;
  }
}

// Takes the connection out of the read-only state before it goes back to the
// pool; one that cannot be brought back (a stop that did not settle, a lost
// connection, a failed ROLLBACK) is closed instead of lent to the next user.
void end_read_only(PooledConnection& lease) {
  DbDriverConnection& connection = *lease;
  try {
    if (!connection.settle_cancels(deadline_after(kDbCancelSettle.get())) || connection.is_broken()) {
      lease.mark_to_close();
      return;
    }
    // A ROLLBACK that went in the read's pipeline ended the transaction.
    const bool ended = connection.engine() != DbEngine::Sqlite && connection.transaction_state() == DbTransactionState::Idle;
    if (!ended) {
      run_plain(connection, connection.engine() == DbEngine::Sqlite ? "PRAGMA query_only = OFF" : "ROLLBACK", nullptr);
    }
  } catch (...) {
    lease.mark_to_close();
  }
  if (connection.is_broken()) lease.mark_to_close();
}

// A statement that is not a plain read may have changed the settings that
// decide how its session reads SQL, whatever its first word (EXECUTE of a
// prepared SET, CALL, a function): they are read again from the server. A
// plain read is checked against what the server reported of its own accord.
// A connection that no longer reads as its profile does is closed instead of
// lent to the next statement.
void reread_session_reading(PooledConnection& lease, const SqlDialect& read_by, const CancellationToken& stop,
                            bool plain_read = false) {
  DbDriverConnection& connection = *lease;
  if (plain_read) {
    if (connection.sql_dialect() != read_by) lease.mark_to_close();
    return;
  }
  try {
    if (stop.is_cancelled() || !connection.settle_cancels(deadline_after(kDbCancelSettle.get())) ||
        connection.is_broken()) {
      lease.mark_to_close();
      return;
    }
    connection.reload_sql_dialect(deadline_after(kDbCancelSettle.get()));
    if (connection.is_broken() || connection.sql_dialect() != read_by) lease.mark_to_close();
  } catch (...) {
    lease.mark_to_close();
  }
}

DbQueryResult fetch_read(const DbConnectionKey& key, const DbPreparedStatement& statement, DatabaseManager& manager,
                         std::uint64_t row_limit, const CancellationToken& stop, DbReadGuard read_guard) {
  const DbConnection& connection = statement.connection;
  std::optional<PooledConnection> lease;
  // Declared after the lease: it is drained while the connection is held.
  std::unique_ptr<DbPipeline> sent;
  bool begun = false;
  bool functions_checked = false;
  if (statement.lent && statement.lent->lease) {
    // The connection the catalog was read on when the statement was
    // classified.
    lease = std::move(statement.lent->lease);
    statement.lent->lease.reset();
    sent = std::move(statement.lent->pipeline);
    begun = statement.lent->begun;
    functions_checked = statement.lent->functions_checked;
    if (std::optional<DbError> refused = std::exchange(statement.lent->refused, std::nullopt)) {
      lease.reset();
      throw map_database_error(*refused);
    }
  } else {
    // Catalog reads of the connection give way while this read waits.
    InteractiveMark waiting = raise_interactive_mark(manager, key);
    const auto size_before = static_cast<std::uint32_t>(connection.pool->size());
    const Clock::time_point acquire_start = Clock::now();
    try {
      lease.emplace(connection.pool->acquire(&stop));
    } catch (const DbError& failure) {
      if (stop.is_cancelled()) throw DbQueryCanceled();
      throw map_database_error(failure);
    }
    waiting.lower();
    record_db_pool_metrics(*manager.performance, connection, elapsed_ms(acquire_start), size_before,
                           static_cast<std::uint32_t>(connection.pool->size()));
  }
  if (changes_session_state(statement.lexed)) lease->mark_to_close();
  require_statement_reading(statement, **lease);
  if (!functions_checked) refuse_denied_functions_now(denied_function_words(statement), **lease);
  // A read-only PostgreSQL or MySQL profile runs every read in a read-only
  // transaction that is rolled back: its session refuses writes to tables,
  // and the rollback also takes back what a function changed that the
  // session lets through (PostgreSQL creates large objects in a read-only
  // transaction). SQLite's read-only connection is left alone: the end of
  // the guard would switch its query_only, the same switch, back off.
  const bool read_only_profile = statement.connection.read_only;
  const bool wanted = read_only_profile ? statement.connection.engine != DbEngine::Sqlite
                                       : read_guard == DbReadGuard::ReadOnlyTransaction;
  // A read sent behind the catalog's gate already runs in its read-only
  // transaction.
  const bool guarded = statement.classification.reads_only && (wanted || sent);
  if (begun && !guarded) end_read_only(*lease);
  if (guarded && !begun) {
    try {
      begin_read_only(**lease, stop);
    } catch (const DbError& failure) {
      end_read_only(*lease);
      if (stop.is_cancelled()) throw DbQueryCanceled();
      throw map_database_error(failure);
    }
  }
  const bool plain_read = statement.classification.reads_only;
  // A read-only profile's pool resets the session before the connection is
  // lent again, and the reset rolls the transaction back in its round trip.
  const bool ended_by_reset = read_only_profile && statement.connection.engine != DbEngine::Sqlite;
  const bool ends_here = guarded && !ended_by_reset;
  std::optional<DbStreamedRows> streamed;
  try {
    streamed.emplace(read_rows(manager, key, **lease, statement.sql, row_limit, stop, std::move(sent)));
  } catch (...) {
    if (ends_here) end_read_only(*lease);
    reread_session_reading(*lease, statement.connection.sql_dialect, stop, plain_read);
    throw;
  }
  if (ends_here) end_read_only(*lease);
  // A read that ended whole, with its session reset behind it in its
  // pipeline: the pool's reset is not needed when that one answered in full.
  // A read cut short, stopped or failed leaves it to the pool's.
  if (ended_by_reset && !streamed->truncated && !stop.is_cancelled()) {
    try {
      if ((*lease)->finish_pipelined_reset(deadline_after(kDbCancelSettle.get()))) lease->mark_session_unchanged();
    } catch (const DbError&) {
      lease->mark_to_close();
    }
  }
  reread_session_reading(*lease, statement.connection.sql_dialect, stop, plain_read);
  lease.reset();
  return decode_fetched_rows(manager, key, std::move(*streamed));
}

DbQueryResult fetch_write(const DbPreparedStatement& statement, const CancellationToken& stop) {
  std::vector<std::string_view> pieces;
  if (statement.lexed.has_multiple_statements) {
    pieces = statement.lexed.statements;
  } else {
    pieces.push_back(statement.sql);
  }
  std::optional<PooledConnection> lease;
  try {
    lease.emplace(statement.connection.pool->acquire(&stop));
  } catch (const DbError& failure) {
    if (stop.is_cancelled()) throw DbQueryCanceled();
    throw map_database_error(failure);
  }
  if (changes_session_state(statement.lexed)) lease->mark_to_close();
  require_statement_reading(statement, **lease);
  refuse_denied_functions_now(denied_function_words(statement), **lease);
  std::optional<DbQueryResult> result;
  try {
    result = run_writes(**lease, pieces, stop, statement.lexed.has_multiple_statements);
  } catch (...) {
    reread_session_reading(*lease, statement.connection.sql_dialect, stop);
    throw;
  }
  reread_session_reading(*lease, statement.connection.sql_dialect, stop);
  return std::move(*result);
}

}  // namespace

DbNamedFunctions read_functions_for_statement(DbPreparedStatement& statement, const SqlFunctionWords& words) {
  auto lent = std::make_shared<DbLentRead>();
  lent->lease.emplace(statement.connection.pool->acquire());
  // The look-up, and on PostgreSQL the read's first steps that go in its
  // round trip, end by a statement's limit as the read does: at the limit
  // the server is asked to stop, and a server that is not done within the
  // stop's grace is given up, however its bytes keep coming.
  const CancellationToken stop;
  TimeLimit limit(stop, kDbQueryTimeLimit.get(), CancelOn::TaskPool);
  const CancelRegistration stopping = stop.on_cancel([connection = &**lent->lease] { connection->cancel(); });
  const bool denials = statement.connection.read_only && statement.connection.engine == DbEngine::Postgres;
  const bool plain_read = statement.classification.reads_only && statement.classification.fetches_rows;
  if (plain_read && statement.connection.engine == DbEngine::Postgres) {
    // The read itself goes in the catalog read's round trip, in its
    // read-only transaction, and the server keeps it from running when a
    // word names a function that asks (on a read-only profile, any volatile
    // one too but the harmless readers). The transaction ends in the same
    // round trip (a read that fails or is cut short leaves it to the
    // ROLLBACK after it, or to a read-only profile's session reset). On a
    // read-only profile the session reset follows, after the pipeline's
    // end, so that it runs whatever the gate and the read did; it begins
    // with the ROLLBACK. The read runs on a session that reads its text as
    // it was read, or not at all.
    if ((*lent->lease)->sql_dialect() == statement.connection.sql_dialect) {
      const std::string_view verb = statement.classification.statement;
      const bool query = verb == "select" || verb == "values" || verb == "table";
      // Beside the functions its words name, the server may run what the
      // relations, types and operators its text names use.
      SqlObjectNames names;
      add_sql_object_names(statement.lexed, names);
      DbGatedRead gated = read_behind_function_gate(**lent->lease, words, names, statement.connection.read_only,
                                                    statement.sql, query, !denials, denials);
      if (gated.passed) {
        lent->pipeline = std::move(gated.pipeline);
        lent->begun = true;
        lent->functions_checked = denials;
        statement.lent = std::move(lent);
        return {};
      }
      if (gated.read_refused) {
        // Nothing ran: the server's word on the text answers the read.
        gated.pipeline.reset();
        lent->refused = std::move(gated.read_refused);
        lent->functions_checked = true;
        statement.lent = std::move(lent);
        return {};
      }
      gated.pipeline.reset();
      if (gated.foreign_statement) lent->lease->mark_to_close();
    }
    // Nothing of the statement ran on it: the read, which runs nowhere but
    // behind the gate, asks.
    DbNamedFunctions named;
    named.outside_built_ins = true;
    return named;
  }
  const DbNamedFunctions named = read_named_functions(**lent->lease, words);
  if (plain_read && !named.outside_built_ins) {
    // The read runs on the connection its names were looked up on.
    lent->functions_checked = denials;
    statement.lent = std::move(lent);
  } else {
    // Nothing of the statement ran on it.
    lent->lease->mark_session_unchanged();
  }
  return named;
}

SqlFunctionWords denied_function_words(const DbPreparedStatement& statement) {
  SqlFunctionWords words;
  if (!statement.connection.read_only || statement.connection.engine != DbEngine::Postgres) return words;
  add_sql_function_words(statement.lexed, SqlDialect::Engine::Postgres, words);
  return words;
}

void refuse_denied_functions_now(const SqlFunctionWords& words, DbDriverConnection& connection) {
  if (words.empty()) return;
  DbNamedFunctions named;
  try {
    named = read_named_functions(connection, words);
  } catch (const DbError&) {
    // What the words name is unknown: nothing runs.
    throw validation_error(kDbReadOnlyRefusal);
  }
  if (named.volatile_denied) throw validation_error(kDbReadOnlyRefusal);
}

void require_statement_reading(const DbPreparedStatement& statement, const DbDriverConnection& connection) {
  require_sql_dialect(statement.connection.sql_dialect, connection);
}

void require_sql_dialect(const SqlDialect& read_by, const DbDriverConnection& connection) {
  if (connection.sql_dialect() != read_by) {
    throw validation_error(
        "As configurações do servidor que decidem como o SQL é lido mudaram nesta conexão. Conecte o perfil "
        "novamente antes de executar.");
  }
}

namespace {

void release_heap_later(DatabaseManager& manager) {
  DbHeapRelease& release = manager.heap_release;
  const std::uint64_t ticket = release.heaps->end();
  const auto after = [&](std::chrono::milliseconds wait) {
    return timer().schedule(deadline_after(wait), [heaps = release.heaps, ticket] {
      // Giving pages back walks every heap: not on the timer's thread.
      task_pool().spawn([heaps, ticket] { heaps->release_if_idle(ticket); });
    });
  };
  TimerHandle soon = after(kDbHeapReleaseDelay.get());
  TimerHandle later = after(kDbHeapReleaseRetry.get());
  // Releases still waiting are replaced: the later read's answer comes later.
  std::lock_guard lock(release.mutex);
  release.soon = std::move(soon);
  release.later = std::move(later);
}

}  // namespace

DbPgTypeCatalog load_postgres_types(DbDriverConnection& connection, const std::vector<DbResultColumn>& columns) {
  DbPgTypeCatalog out;
  const std::vector<std::uint32_t> oids = unnamed_postgres_types(columns);
  if (oids.empty()) return out;
  // A stop asked of the read must reach the server before the lookup goes
  // out, or it could stop the lookup instead.
  if (!connection.settle_cancels(deadline_after(kDbCancelSettle.get()))) return out;
  std::string list = "{";
  for (std::size_t i = 0; i < oids.size(); ++i) list += (i ? "," : "") + std::to_string(oids[i]);
  list += "}";
  const DbParam params[] = {list};
  try {
    // Types, operators and the table by their pg_catalog names: a bare name
    // goes through the session's search_path, where the owner's may come first.
    auto rows = connection.query_cached(
        "SELECT oid::pg_catalog.int8, typname::pg_catalog.text, typtype OPERATOR(pg_catalog.=) 'e' FROM "
        "pg_catalog.pg_type WHERE oid OPERATOR(pg_catalog.=) ANY ($1::pg_catalog.oid[])",
        params);
    while (rows->next()) {
      out[static_cast<std::uint32_t>(*rows->get_i64(0))] = DbPgTypeInfo{*rows->get_text(1), *rows->get_text(2) == "t"};
    }
  } catch (const DbError&) {
  }
  return out;
}

DbStreamedRows read_rows(DatabaseManager& manager, const DbConnectionKey& key, DbDriverConnection& connection,
                         std::string_view sql, std::uint64_t row_limit, const CancellationToken& stop,
                         std::unique_ptr<DbPipeline> sent) {
  const DbEngine engine = connection.engine();
  const DbRowDecoder& decoder = row_decoder(engine);
  DbStreamedRows streamed{{}, engine, false};
  DbFetchedRows& fetched = streamed.fetched;
  try {
    const Clock::time_point query_start = Clock::now();
    if (stop.is_cancelled()) throw DbQueryCanceled();
    std::unique_ptr<DbRows> started;
    DbRows* rows = nullptr;
    if (sent) {
      rows = &sent->next(&stop);
    } else {
      started = start_read(connection, sql, stop, fetched.text_protocol);
      rows = started.get();
    }
    fetched.columns = rows->columns();
    while (rows->next()) {
      if (stop.is_cancelled()) throw DbQueryCanceled();
      if (fetched.rows.empty()) {
        manager.performance->record("db.first_row", elapsed_ms(query_start), 0, 1, engine == DbEngine::Sqlite ? 0 : 1);
      }
      if (fetched.rows.size() == row_limit) {
        // The one row past the limit tells that more exist; the statement
        // is stopped on the server rather than read to its end.
        streamed.truncated = true;
        rows->stop();
        break;
      }
      fetched.rows.push_back(decoder.capture(*rows, fetched, manager.cell_values, key));
    }
    // A pipeline ends with what followed the read (its ROLLBACK).
    started.reset();
    sent.reset();
    if (engine == DbEngine::Postgres) fetched.pg_types = load_postgres_types(connection, fetched.columns);
  } catch (const DbError& failure) {
    if (stop.is_cancelled()) throw DbQueryCanceled();
    throw map_database_error(failure);
  }
  return streamed;
}

DbQueryResult decode_fetched_rows(DatabaseManager& manager, const DbConnectionKey& key, DbStreamedRows streamed) {
  const DbEngine engine = streamed.engine;
  const DbRowDecoder& decoder = row_decoder(engine);
  const bool truncated = streamed.truncated;
  DbFetchedRows& fetched = streamed.fetched;
  const Clock::time_point decode_start = Clock::now();
  std::vector<DbResultColumn> columns = fetched.columns;
  DbPgTypeCatalog types = fetched.pg_types;
  const bool large = fetched.value_bytes >= kDbLargeReadBytes;
  DbQueryResult result = decoder.decode(manager.cell_values, key, std::move(fetched), truncated);
  manager.cell_values.settle_digests();
  // The copies a large read went through are freed by now, its cells once
  // the answer has gone out: their pages go back to the system then
  // instead of staying with the process.
  if (large) release_heap_later(manager);
  manager.performance->record("db.serialize", elapsed_ms(decode_start), result.rows.size(), result.columns.size(), 0);
  if (result.columns.empty()) {
    // No row came: the names and types are those the statement described.
    result.columns = column_names(engine, columns);
    result.column_types = decoder.column_type_names(columns, types);
  }
  return result;
}

DbQueryResult run_writes(DbDriverConnection& connection, std::span<const std::string_view> pieces,
                         const CancellationToken& stop, bool batch) {
  DbQueryResult result;
  std::uint64_t affected = 0;
  bool any_done = false;
  for (const std::string_view piece : pieces) {
    // A piece of only comments is not a statement; servers refuse it.
    if (batch && !has_sql_words(tokenize_sql(piece, connection.sql_dialect()))) continue;
    if (stop.is_cancelled()) break;
    try {
      std::unique_ptr<DbRows> rows = connection.query_text(piece, &stop);
      while (rows->next()) {
      }
      const std::uint64_t count = rows->affected_rows();
      affected = count > std::numeric_limits<std::uint64_t>::max() - affected ? std::numeric_limits<std::uint64_t>::max()
                                                                               : affected + count;
      any_done = true;
    } catch (const DbError& failure) {
      if (!stop.is_cancelled()) throw map_database_error(failure);
      break;
    }
  }
  // Changes the server made are reported even when a stop came after them.
  if (stop.is_cancelled() && !any_done) throw DbQueryCanceled();
  result.affected_rows = affected;
  return result;
}

std::uint64_t effective_row_limit(std::uint64_t max_rows) {
  return max_rows == 0 ? 1 : std::min(max_rows, kDbMaxResultRows);
}

bool has_sql_words(const LexedSql& lexed) {
  for (const SqlToken& token : lexed.tokens) {
    if (!token.quoted) return true;
  }
  return false;
}

bool changes_session_state(const LexedSql& lexed) {
  for (const auto& tokens : lexed.statement_tokens) {
    const std::string_view verb = tokens.front().text;
    if (verb == "use" || verb == "set" || verb == "reset" || verb == "discard" || verb == "pragma") return true;
    for (const SqlToken& token : tokens) {
      if (token.text == "set_config") return true;
    }
  }
  return false;
}

bool calls_denied_function(const DbConnection& connection, const LexedSql& lexed) {
  return connection.read_only && connection.denied_functions &&
         sql_calls_function_in(lexed, *connection.denied_functions);
}

DbPreparedStatement prepare_database_statement(DatabaseManager& manager, const DbConnectionKey& key, std::string_view sql,
                                               bool confirmed, std::string_view lifecycle_message) {
  const std::string_view trimmed = text::trim_white_space(sql);
  if (trimmed.empty()) throw validation_error("Escreva uma consulta para executar.");
  // The text is read as the connection's server reads it; a key without a
  // connection still gets the refusals that come before the lookup.
  std::optional<DbConnection> found = find_connected_database(manager, key);
  const SqlDialect dialect = found ? found->sql_dialect : SqlDialect::generic();
  const Clock::time_point classify_start = Clock::now();
  LexedSql lexed = tokenize_sql(trimmed, dialect);
  if (!has_sql_words(lexed)) throw validation_error("Escreva uma instrução SQL válida.");
  DbSqlClassification classification = classify_for_execution(lexed);
  std::optional<DbSqlClassification> bodies_run_classification;
  if (dialect.engine == SqlDialect::Engine::Mysql && lexed.has_executable_comment) {
    // The server decides whether the comment bodies run: the text must pass
    // read both ways, and runs as cut with the bodies read as SQL.
    LexedSql bodies_run = tokenize_sql(trimmed, dialect, SqlCommentBodies::Executable);
    bodies_run_classification = classify_for_execution(bodies_run);
    lexed = std::move(bodies_run);
  }
  manager.performance->record("db.query.classify", elapsed_ms(classify_start), 0, 1, 0);
  if (is_transaction_control_verb(classification.statement)) throw validation_error(lifecycle_message);
  if (bodies_run_classification) {
    if (is_transaction_control_verb(bodies_run_classification->statement)) throw validation_error(lifecycle_message);
    classification = classify_either_reading(*bodies_run_classification, classification);
  }
  if (!found) {
    // Connected meanwhile: read again with that connection's reading.
    require_connected_database(manager, key);
    return prepare_database_statement(manager, key, sql, confirmed, lifecycle_message);
  }
  DbConnection connection = std::move(*found);
  if (connection.read_only && classification.uncertain) throw validation_error(kDbUncertainReadOnlyRefusal);
  if (connection.read_only && (!classification.reads_only || calls_denied_function(connection, lexed))) {
    throw validation_error(kDbReadOnlyRefusal);
  }
  if (classification.dangerous && !confirmed) {
    throw validation_error(
        "Este comando altera ou apaga todas as linhas da tabela (sem WHERE). Confirme a execução na interface.");
  }
  return DbPreparedStatement{std::string(trimmed), std::move(lexed), std::move(classification), std::move(connection)};
}

DbQueryResult fetch_query_result(const DbConnectionKey& key, const DbPreparedStatement& statement,
                                 DatabaseManager& manager, std::uint64_t row_limit, const CancellationToken& stop,
                                 DbReadGuard read_guard) {
  if (statement.classification.fetches_rows) return fetch_read(key, statement, manager, row_limit, stop, read_guard);
  return fetch_write(statement, stop);
}

DbQueryResult execute_database_query(DatabaseManager& manager, const DbConnectionKey& key, std::string_view sql,
                                     std::uint64_t max_rows, bool confirmed, const CancellationToken* cancel,
                                     DbReadGuard read_guard) {
  const DbPreparedStatement statement = prepare_database_statement(manager, key, sql, confirmed, kDbLifecycleRefusal);
  return run_prepared_database_query(manager, key, statement, max_rows, cancel, read_guard);
}

DbQueryResult run_prepared_database_query(DatabaseManager& manager, const DbConnectionKey& key,
                                          const DbPreparedStatement& statement, std::uint64_t max_rows,
                                          const CancellationToken* cancel, DbReadGuard read_guard) {
  const std::uint64_t row_limit = effective_row_limit(max_rows);

  const Clock::time_point fetch_start = Clock::now();
  const CancellationToken stop = cancel ? cancel->child() : CancellationToken();
  const Clock::time_point server_start = Clock::now();
  std::optional<DbQueryResult> result;
  bool timed_out = false;
  {
    TimeLimit limit(stop, kDbQueryTimeLimit.get(), CancelOn::TaskPool);
    try {
      result = fetch_query_result(key, statement, manager, row_limit, stop, read_guard);
    } catch (const DbQueryCanceled&) {
      if (!limit.passed()) throw;
      timed_out = true;
    } catch (const AppError&) {
      manager.performance->record("db.query.server", elapsed_ms(server_start), 0, 1, 1);
      throw;
    }
    timed_out = timed_out || (limit.passed() && statement.classification.fetches_rows);
  }
  if (timed_out) throw timeout_error();
  // A read the user cancelled is not shown, even when it came in just now.
  if (cancel && cancel->is_cancelled() && statement.classification.fetches_rows) throw DbQueryCanceled();
  manager.performance->record("db.query.server", elapsed_ms(server_start), 0, 1, 1);
  manager.performance->record("db.fetch.page", elapsed_ms(fetch_start), result->rows.size(), result->columns.size(), 0);
  result->elapsed_ms = elapsed_ms(fetch_start);
  return std::move(*result);
}

}  // namespace qv
