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

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Some `update` or `delete` has no `where` after it at its own depth.
bool changes_without_where(std::span<const SqlToken> tokens) {
  // Depths at which a `where` stands later in the statement, walking back.
  std::vector<bool> where_after;
  for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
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
      if (it->depth == 0 && one_of(it->text, kWithVerbs)) {
        out.statement = it->text;
        break;
      }
    }
  }
  bool keyword_write = false;
  bool has_select = false;
  bool has_into = false;
  bool destructive = false;
  for (const SqlToken& token : tokens) {
    keyword_write = keyword_write || one_of(token.text, kWriteKeywords);
    has_select = has_select || token.text == "select";
    has_into = has_into || token.text == "into";
    destructive = destructive || token.text == "drop" || token.text == "truncate";
  }
  const bool select_into = has_select && has_into;
  const bool writes = keyword_write || select_into;
  if (out.statement == "pragma") {
    out.reads_only = !has_equals;
  } else if (one_of(out.statement, kReadVerbs)) {
    out.reads_only = !writes;
  }
  out.dangerous = select_into || destructive || changes_without_where(tokens);
  return out;
}

std::vector<DbSqlClassification> classify_statement_list(const LexedSql& lexed) {
  std::vector<DbSqlClassification> out;
  out.reserve(lexed.statement_tokens.size());
  for (const auto& tokens : lexed.statement_tokens) out.push_back(classify_sql_statement(tokens, lexed.has_equals));
  return out;
}

DbSqlClassification classify_sql_statements(std::string_view sql) {
  const std::vector<DbSqlClassification> each = classify_statement_list(tokenize_sql(sql));
  if (each.empty()) return classify_sql_statement({}, false);
  DbSqlClassification out = each.front();
  for (const DbSqlClassification& one : each) {
    out.reads_only = out.reads_only && one.reads_only;
    out.dangerous = out.dangerous || one.dangerous;
  }
  return out;
}

DbSqlClassification classify_for_execution(const LexedSql& lexed) {
  if (!lexed.has_multiple_statements) return classify_sql_statement(lexed.tokens, lexed.has_equals);
  DbSqlClassification out{"batch", false, false};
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
  return out;
}

bool is_transaction_control_verb(std::string_view verb) { return one_of(verb, kTransactionVerbs); }

}  // namespace qv
