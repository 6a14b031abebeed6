#include "database/sql/classify.h"

#include <algorithm>
#include <array>

#include "errors/app_error.h"

namespace qv {
namespace {

using namespace std::string_view_literals;

constexpr std::array kWriteKeywords = {
    "do"sv,     "set"sv,     "drop"sv,    "copy"sv,    "call"sv,    "load"sv,    "merge"sv,
    "alter"sv,  "grant"sv,   "reset"sv,   "insert"sv,  "update"sv,  "delete"sv,  "create"sv,
    "revoke"sv, "vacuum"sv,  "attach"sv,  "detach"sv,  "listen"sv,  "notify"sv,  "replace"sv,
    "reindex"sv, "comment"sv, "cluster"sv, "refresh"sv, "truncate"sv, "unlisten"sv,
};
constexpr std::array kReadVerbs = {"show"sv, "desc"sv, "table"sv, "select"sv, "values"sv, "explain"sv, "describe"sv};
constexpr std::array kWithVerbs = {"merge"sv, "replace"sv, "select"sv, "insert"sv, "update"sv, "delete"sv};
constexpr std::array kBatchVerbs = {"insert"sv, "update"sv, "delete"sv};
constexpr std::array kTransactionVerbs = {"begin"sv, "start"sv, "commit"sv, "release"sv, "rollback"sv, "savepoint"sv};

// Functions that change something although a SELECT calls them, most of
// them even in a read-only transaction: large objects, signals to other
// sessions, the server's configuration, WAL and replication, statistics,
// files (adminpack, MariaDB's LOAD_FILE), SQL sent over a connection of its
// own (dblink), notifications, sequences and the session's settings and
// locks (also MariaDB's named locks), which outlive the statement on a
// pooled connection; waits on a replica's progress; and queries handed over
// as text (query_to_xml, ts_stat and ts_rewrite run their argument, the
// cursor_to_xml family fetches from a cursor), whose words no reading can
// see.
// The dangerous ones destroy or overwrite what they reach, or end other
// sessions' work. Sorted by name.
struct ChangingFunction {
  std::string_view name;
  bool dangerous;
};
constexpr std::array kChangingFunctions = {
    ChangingFunction{"cursor_to_xml"sv, false},
    ChangingFunction{"cursor_to_xmlschema"sv, false},
    ChangingFunction{"dblink"sv, false},
    ChangingFunction{"dblink_exec"sv, false},
    ChangingFunction{"dblink_send_query"sv, false},
    ChangingFunction{"get_lock"sv, false},
    ChangingFunction{"lo_creat"sv, false},
    ChangingFunction{"lo_create"sv, false},
    ChangingFunction{"lo_export"sv, true},
    ChangingFunction{"lo_from_bytea"sv, false},
    ChangingFunction{"lo_import"sv, false},
    ChangingFunction{"lo_open"sv, false},
    ChangingFunction{"lo_put"sv, false},
    ChangingFunction{"lo_truncate"sv, true},
    ChangingFunction{"lo_truncate64"sv, true},
    ChangingFunction{"lo_unlink"sv, true},
    ChangingFunction{"load_file"sv, false},
    ChangingFunction{"lowrite"sv, false},
    ChangingFunction{"master_gtid_wait"sv, false},
    ChangingFunction{"master_pos_wait"sv, false},
    ChangingFunction{"nextval"sv, false},
    ChangingFunction{"pg_advisory_lock"sv, false},
    ChangingFunction{"pg_advisory_lock_shared"sv, false},
    ChangingFunction{"pg_advisory_unlock"sv, false},
    ChangingFunction{"pg_advisory_unlock_all"sv, false},
    ChangingFunction{"pg_advisory_unlock_shared"sv, false},
    ChangingFunction{"pg_advisory_xact_lock"sv, false},
    ChangingFunction{"pg_advisory_xact_lock_shared"sv, false},
    ChangingFunction{"pg_backup_start"sv, false},
    ChangingFunction{"pg_backup_stop"sv, false},
    ChangingFunction{"pg_cancel_backend"sv, false},
    ChangingFunction{"pg_create_logical_replication_slot"sv, false},
    ChangingFunction{"pg_create_physical_replication_slot"sv, false},
    ChangingFunction{"pg_create_restore_point"sv, false},
    ChangingFunction{"pg_drop_replication_slot"sv, true},
    ChangingFunction{"pg_file_rename"sv, true},
    ChangingFunction{"pg_file_sync"sv, false},
    ChangingFunction{"pg_file_unlink"sv, true},
    ChangingFunction{"pg_file_write"sv, true},
    ChangingFunction{"pg_log_backend_memory_contexts"sv, false},
    ChangingFunction{"pg_logical_emit_message"sv, false},
    ChangingFunction{"pg_notify"sv, false},
    ChangingFunction{"pg_promote"sv, true},
    ChangingFunction{"pg_reload_conf"sv, false},
    ChangingFunction{"pg_replication_slot_advance"sv, false},
    ChangingFunction{"pg_rotate_logfile"sv, false},
    ChangingFunction{"pg_start_backup"sv, false},
    ChangingFunction{"pg_stat_reset"sv, false},
    ChangingFunction{"pg_stat_reset_shared"sv, false},
    ChangingFunction{"pg_stat_reset_single_function_counters"sv, false},
    ChangingFunction{"pg_stat_reset_single_table_counters"sv, false},
    ChangingFunction{"pg_stat_reset_slru"sv, false},
    ChangingFunction{"pg_stat_statements_reset"sv, false},
    ChangingFunction{"pg_stop_backup"sv, false},
    ChangingFunction{"pg_switch_wal"sv, false},
    ChangingFunction{"pg_terminate_backend"sv, true},
    ChangingFunction{"pg_try_advisory_lock"sv, false},
    ChangingFunction{"pg_try_advisory_lock_shared"sv, false},
    ChangingFunction{"pg_try_advisory_xact_lock"sv, false},
    ChangingFunction{"pg_try_advisory_xact_lock_shared"sv, false},
    ChangingFunction{"query_to_xml"sv, false},
    ChangingFunction{"query_to_xml_and_xmlschema"sv, false},
    ChangingFunction{"query_to_xmlschema"sv, false},
    ChangingFunction{"release_all_locks"sv, false},
    ChangingFunction{"release_lock"sv, false},
    ChangingFunction{"set_config"sv, false},
    ChangingFunction{"setval"sv, false},
    ChangingFunction{"source_pos_wait"sv, false},
    ChangingFunction{"ts_rewrite"sv, false},
    ChangingFunction{"ts_stat"sv, false},
};
static_assert(std::is_sorted(kChangingFunctions.begin(), kChangingFunctions.end(),
                             [](const ChangingFunction& a, const ChangingFunction& b) { return a.name < b.name; }));

const ChangingFunction* changing_function(std::string_view word) {
  const auto found = std::lower_bound(kChangingFunctions.begin(), kChangingFunctions.end(), word,
                                      [](const ChangingFunction& entry, std::string_view key) { return entry.name < key; });
  return found != kChangingFunctions.end() && found->name == word ? &*found : nullptr;
}

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// replace(...) past the statement's first word is the string function;
// MySQL's and SQLite's REPLACE statement starts with the word (or follows a
// WITH clause) and is never followed by `(`.
bool is_replace_function(const SqlToken& token, std::span<const SqlToken> tokens) {
  return token.call && token.text == "replace" && &token != &tokens.front();
}

// Some `update` or `delete` has no `where` after it at its own depth.
bool changes_without_where(std::span<const SqlToken> tokens) {
  // Depths at which a `where` stands later in the statement, walking back.
  std::vector<bool> where_after;
  for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
    if (it->quoted) continue;
    if (it->text == "where") {
      if (where_after.size() <= it->depth) where_after.resize(it->depth + 1, false);
      where_after[it->depth] = true;
    } else if (it->text == "update" || it->text == "delete") {
      if (it->depth >= where_after.size() || !where_after[it->depth]) return true;
    }
  }
  return false;
}

}  // namespace

DbSqlClassification classify_sql_statement(std::span<const SqlToken> tokens, bool has_equals) {
  DbSqlClassification out;
  if (tokens.empty()) return out;
  out.statement = tokens.front().text;
  if (out.statement == "with") {
    for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
      if (!it->quoted && it->depth == 0 && one_of(it->text, kWithVerbs) && !is_replace_function(*it, tokens)) {
        out.statement = it->text;
        break;
      }
    }
  }
  bool keyword_write = false;
  bool function_write = false;
  bool has_select = false;
  bool has_into = false;
  bool destructive = false;
  for (const SqlToken& token : tokens) {
    // A quoted name is never a keyword, but names a function all the same.
    if (const ChangingFunction* function = changing_function(token.text)) {
      function_write = true;
      destructive = destructive || function->dangerous;
    }
    if (token.quoted) continue;
    keyword_write = keyword_write || (one_of(token.text, kWriteKeywords) && !is_replace_function(token, tokens));
    has_select = has_select || token.text == "select";
    has_into = has_into || token.text == "into";
    destructive = destructive || token.text == "drop" || token.text == "truncate";
  }
  // MySQL writes server files from a row source's INTO OUTFILE or DUMPFILE
  // clause, also after a bare VALUES or TABLE statement.
  const bool row_source = has_select || out.statement == "values" || out.statement == "table";
  const bool select_into = row_source && has_into;
  const bool writes = keyword_write || select_into;
  if (out.statement == "pragma") {
    out.reads_only = !has_equals;
    out.fetches_rows = out.reads_only;
  } else if (one_of(out.statement, kReadVerbs)) {
    out.reads_only = !writes && !function_write;
    out.fetches_rows = !writes;
  }
  out.dangerous = select_into || destructive || changes_without_where(tokens);
  return out;
}

void apply_reading_certainty(DbSqlClassification& classification, const LexedSql& lexed) {
  if (!lexed.uncertain) return;
  classification.uncertain = true;
  classification.reads_only = false;
}

std::vector<DbSqlClassification> classify_statement_list(const LexedSql& lexed) {
  std::vector<DbSqlClassification> out;
  out.reserve(lexed.statement_tokens.size());
  for (const auto& tokens : lexed.statement_tokens) {
    out.push_back(classify_sql_statement(tokens, lexed.has_equals));
    apply_reading_certainty(out.back(), lexed);
  }
  return out;
}

namespace {

DbSqlClassification summed_up(const LexedSql& lexed) {
  const std::vector<DbSqlClassification> each = classify_statement_list(lexed);
  if (each.empty()) {
    DbSqlClassification none = classify_sql_statement({}, false);
    apply_reading_certainty(none, lexed);
    return none;
  }
  DbSqlClassification out = each.front();
  for (const DbSqlClassification& one : each) {
    out.reads_only = out.reads_only && one.reads_only;
    out.dangerous = out.dangerous || one.dangerous;
    out.fetches_rows = out.fetches_rows && one.fetches_rows;
  }
  return out;
}

}  // namespace

DbSqlClassification classify_sql_statements(std::string_view sql) { return summed_up(tokenize_sql(sql)); }

DbSqlClassification classify_sql_statements(std::string_view sql, const SqlDialect& dialect) {
  const LexedSql skipped = tokenize_sql(sql, dialect);
  const DbSqlClassification out = summed_up(skipped);
  if (dialect.engine != SqlDialect::Engine::Mysql || !skipped.has_executable_comment) return out;
  return classify_either_reading(summed_up(tokenize_sql(sql, dialect, SqlCommentBodies::Executable)), out);
}

DbSqlClassification classify_for_execution(const LexedSql& lexed) {
  if (!lexed.has_multiple_statements) {
    DbSqlClassification one = classify_sql_statement(lexed.tokens, lexed.has_equals);
    apply_reading_certainty(one, lexed);
    return one;
  }
  DbSqlClassification out{"batch", false, false, false, false};
  apply_reading_certainty(out, lexed);
  for (const DbSqlClassification& one : classify_statement_list(lexed)) {
    if (!one_of(one.statement, kBatchVerbs)) {
      throw validation_error(
          "Lotes aceitam somente instruções INSERT, UPDATE e DELETE. Selecione consultas de leitura, DDL ou comandos "
          "de transação separadamente.");
    }
    out.dangerous = out.dangerous || one.dangerous;
  }
  return out;
}

DbSqlClassification classify_either_reading(const DbSqlClassification& bodies_run,
                                            const DbSqlClassification& bodies_skipped) {
  DbSqlClassification out = bodies_run;
  const bool skipped_reads = bodies_skipped.reads_only || bodies_skipped.statement.empty();
  out.reads_only = bodies_run.reads_only && skipped_reads;
  out.dangerous = bodies_run.dangerous || bodies_skipped.dangerous;
  out.uncertain = bodies_run.uncertain || bodies_skipped.uncertain;
  if (out.uncertain) out.reads_only = false;
  out.fetches_rows = bodies_run.fetches_rows && (bodies_skipped.fetches_rows || bodies_skipped.statement.empty());
  return out;
}

bool is_transaction_control_verb(std::string_view verb) { return one_of(verb, kTransactionVerbs); }

}  // namespace qv
